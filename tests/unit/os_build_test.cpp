#include "platform/build_number.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace platform {
namespace {

// The registry's buffer as a successful read leaves it: the text, its
// terminating zero, and the size it reports, in bytes.
std::uint32_t read_back(std::u16string_view text) {
  std::array<char16_t, build_number_buffer_units> buffer{};
  std::copy(text.begin(), text.end(), buffer.begin());
  return build_number_from_registry_text(buffer, (text.size() + 1) * 2);
}

TEST(BuildNumberText, Table) {
  const std::pair<std::u16string, std::uint32_t> cases[] = {
      {u"22621", 22621},
      {u"26100", 26100},
      {u"  22631\t", 22631},
      {u"\u00A022621\u3000\u2028", 22621},  // Unicode white space, not just ASCII
      {u"\r\n19045\n", 19045},
      {u"+22000", 22000},
      {u"0022621", 22621},
      {u"4294967295", 4294967295u},
      {u"4294967296", 0},
      {u"99999999999999999999", 0},
      {u"", 0},
      {u"   ", 0},
      {u"+", 0},
      {u"++22621", 0},
      {u"-22621", 0},
      {u"22621a", 0},
      {u"22 621", 0},
      {u"22621.1", 0},
      {u"\uFF12\uFF12\uFF16\uFF12\uFF11", 0},            // full-width digits
      {u"\u200B22621", 0},                               // a zero-width space is not white space
      {std::u16string(u"22621") + char16_t(0xD800), 0},  // a lone surrogate reads as U+FFFD
      {std::u16string(1, char16_t(0xDC00)) + u"22621", 0},
      {std::u16string(30, u' ') + u"7", 7},  // 31 units, the most the buffer holds
  };
  for (const auto& [text, build] : cases) {
    EXPECT_EQ(read_back(text), build) << std::string(text.begin(), text.end());
  }
}

TEST(BuildNumberText, OnlyTheReportedUnitsCount) {
  std::array<char16_t, build_number_buffer_units> buffer{};
  const std::u16string_view filled = u"22621 9";
  std::copy(filled.begin(), filled.end(), buffer.begin());
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {12, 22621},                     // five units and the zero
      {13, 22621},                     // an odd size: its last byte is no unit
      {16, 0},                         // "22621 9"
      {4, 2},      {2, 0},             // only the zero
      {1, 0},      {0, 0}, {1000, 0},  // more than the buffer: the units it has, "22621 9" and zeros
  };
  for (const auto& [bytes, build] : cases)
    EXPECT_EQ(build_number_from_registry_text(buffer, bytes), build) << bytes;
}

}  // namespace
}  // namespace platform
