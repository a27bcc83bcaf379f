#include "lib/invite.hpp"

#include <gtest/gtest.h>

namespace drav_desktop_lib {
namespace {

TEST(InviteLink, AcceptsBothFormsOfBothSchemes) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"drav://invite/abc", "/invite/abc"},
      {"drav:invite/abc", "/invite/abc"},
      {"korvo://invite/a-B-9", "/invite/a-B-9"},
      {"korvo:invite/a-B-9", "/invite/a-B-9"},
      {"DRAV://invite/abc", "/invite/abc"},
      {"Korvo:invite/XyZ", "/invite/XyZ"},
      {"drav://invite/abc?x=1#y", "/invite/abc"},
      {"drav:invite/abc?x=1#y", "/invite/abc"},
      {"drav://invite/12345678901234567890123456789012", "/invite/12345678901234567890123456789012"},
      {"drav://invite/ab", std::nullopt},
      {"drav://invite/123456789012345678901234567890123", std::nullopt},
      {"drav://invite/a_b", std::nullopt},
      {"drav://invite/a.b", std::nullopt},
      {"drav://invite/a%41b", std::nullopt},
      {"drav://invite/abc/", std::nullopt},
      {"drav://invite/abc/def", std::nullopt},
      {"drav://INVITE/abc", std::nullopt},
      {"drav:///invite/abc", std::nullopt},
      {"drav://invite", std::nullopt},
      {"drav://invite/", std::nullopt},
      {"https://invite/abc", std::nullopt},
      {"http:invite/abc", std::nullopt},
      {"dravx://invite/abc", std::nullopt},
      {"invite/abc", std::nullopt},
      {"", std::nullopt},
      {"drav://user@invite/abc", "/invite/abc"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_invite_link(text), expected) << text;
}

}  // namespace
}  // namespace drav_desktop_lib
