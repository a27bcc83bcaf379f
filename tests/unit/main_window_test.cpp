#include "lib/main_window.hpp"

#include <gtest/gtest.h>

namespace drav_desktop_lib {
namespace {

using platform::PermissionKind;

struct StartUrlCase {
  const char* server;
  std::optional<std::string> invite;
  std::optional<std::string> expected;  // none: the connect page
};

TEST(StartUrl, JoinsTheServerWithTheInviteOrTheDefaultPath) {
  const StartUrlCase cases[] = {
      {"https://chat.example.com", std::nullopt, "https://chat.example.com/channels/@me"},
      {"https://chat.example.com/some/path?q=1#frag", std::nullopt, "https://chat.example.com/channels/@me"},
      {"http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080/channels/@me"},
      {"https://chat.example.com:443", std::nullopt, "https://chat.example.com/channels/@me"},
      {"https://chat.example.com", "/invite/abc", "https://chat.example.com/invite/abc"},
      {"https://chat.example.com/x?y#z", "/invite/a-B-9", "https://chat.example.com/invite/a-B-9"},
      {"HTTPS://Chat.Example.COM", std::nullopt, "https://chat.example.com/channels/@me"},
      {"", std::nullopt, std::nullopt},
      {"", "/invite/abc", std::nullopt},
      {" ", std::nullopt, std::nullopt},
      {"chat.example.com", std::nullopt, std::nullopt},
      {"not a url", "/invite/abc", std::nullopt},
  };
  for (const auto& c : cases) {
    const MainPageAddress got = start_url(c.server, c.invite);
    if (c.expected)
      EXPECT_EQ(got, MainPageAddress(ExternalPage{*c.expected})) << c.server;
    else
      EXPECT_EQ(got, MainPageAddress(LocalConnectPage{})) << c.server;
  }
}

TEST(ServerOrigin, IsTheAsciiSerialisationOrNothing) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://chat.example.com/channels/@me", "https://chat.example.com"},
      {"https://chat.example.com:443/", "https://chat.example.com"},
      {"https://chat.example.com:8443/", "https://chat.example.com:8443"},
      {"http://LOCALHOST:3000/x", "http://localhost:3000"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example"},
      {"file:///etc/passwd", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"about:blank", std::nullopt},
      {"drav://invite/abc", std::nullopt},
      {"", std::nullopt},
      {"chat.example.com", std::nullopt},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(server_origin(address), expected) << address;
}

TEST(NavigationGuard, AllowsLocalAboutDataAndTheServersOriginOnly) {
  const std::optional<std::string> server = "https://chat.example.com";
  using enum NavigationVerdict;
  const std::tuple<const char*, std::optional<std::string>, NavigationVerdict> cases[] = {
      {"drav-app://local/connect.html", server, allow},
      {"drav-app://elsewhere/x", server, allow},
      {"http://local/connect.html", server, refuse_and_open_outside},
      {"https://local:9999/x", server, refuse_and_open_outside},
      {"about:blank", server, allow},
      {"data:text/html,hi", server, allow},
      {"https://chat.example.com/channels/@me", server, allow},
      {"https://chat.example.com:443/x?y#z", server, allow},
      {"https://CHAT.example.com/x", server, allow},
      {"http://chat.example.com/x", server, refuse_and_open_outside},
      {"https://chat.example.com:8443/x", server, refuse_and_open_outside},
      {"https://other.example.com/", server, refuse_and_open_outside},
      {"mailto:someone@example.com", server, refuse_and_open_outside},
      {"foo:bar", server, refuse_and_open_outside},
      {"https://chat.example.com/", std::nullopt, refuse_and_open_outside},
      {"drav-app://local/connect.html", std::nullopt, allow},
  };
  for (const auto& [address, origin, verdict] : cases) {
    auto target = url::parse(address);
    ASSERT_TRUE(target) << address;
    EXPECT_EQ(classify_navigation(*target, origin), verdict) << address;
  }
}

TEST(OpenExternal, HandsOnlyWebAndMailAddressesOutside) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/", true}, {"HTTP://example.com/", true},
      {"mailto:a@example.com", true}, {"ftp://example.com/", false},
      {"file:///etc/passwd", false},  {"javascript:alert(1)", false},
      {"drav://invite/abc", false},   {"foo:bar", false},
  };
  for (const auto& [address, expected] : cases) {
    auto target = url::parse(address);
    ASSERT_TRUE(target) << address;
    EXPECT_EQ(may_open_outside(*target), expected) << address;
  }
}

TEST(NewWindowGuard, LetsOnlyAboutAddressesOpenAPopup) {
  // Only about: is tested: other schemes would start the desktop's opener.
  auto blank = url::parse("about:blank");
  ASSERT_TRUE(blank);
  EXPECT_EQ(new_window_guard(*blank), platform::NewWindowResponse::allow);
  auto other = url::parse("foo:bar");  // dropped before any opener runs
  ASSERT_TRUE(other);
  EXPECT_EQ(new_window_guard(*other), platform::NewWindowResponse::deny);
}

TEST(PermissionGuard, GrantsFiveKindsToTheServersPagesOnly) {
  const std::optional<std::string> server = "https://chat.example.com";
  const std::optional<std::string> server_page = "https://chat.example.com/channels/@me";
  const PermissionKind granted[] = {PermissionKind::microphone, PermissionKind::camera,
                                    PermissionKind::notifications, PermissionKind::clipboard_read,
                                    PermissionKind::autoplay};
  const PermissionKind asked[] = {PermissionKind::unknown,
                                  PermissionKind::geolocation,
                                  PermissionKind::other_sensors,
                                  PermissionKind::multiple_automatic_downloads,
                                  PermissionKind::file_read_write,
                                  PermissionKind::local_fonts,
                                  PermissionKind::midi_system_exclusive_messages,
                                  PermissionKind::window_management,
                                  static_cast<PermissionKind>(99)};
  for (auto kind : granted) {
    EXPECT_TRUE(grants_without_asking(server, server_page, kind)) << int(kind);
    EXPECT_FALSE(grants_without_asking(server, "https://other.example.com/", kind)) << int(kind);
    EXPECT_FALSE(grants_without_asking(server, "http://chat.example.com/", kind)) << int(kind);
    EXPECT_FALSE(grants_without_asking(server, "drav-app://local/connect.html", kind)) << int(kind);
    EXPECT_FALSE(grants_without_asking(server, std::nullopt, kind)) << int(kind);
    EXPECT_FALSE(grants_without_asking(std::nullopt, server_page, kind)) << int(kind);
  }
  for (auto kind : asked) EXPECT_FALSE(grants_without_asking(server, server_page, kind)) << int(kind);
}

TEST(UnreachableServerPage, IsTheConnectPageWithTheReasonAndTheServerAsOneQueryValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://chat.example.com", "https%3A%2F%2Fchat.example.com"},
      {"http://127.0.0.1:8080", "http%3A%2F%2F127.0.0.1%3A8080"},
      {"https://[::1]:8443", "https%3A%2F%2F%5B%3A%3A1%5D%3A8443"},
  };
  for (const auto& [origin, value] : cases)
    EXPECT_EQ(unreachable_server_page(origin),
              std::string("drav-app://local/connect.html?error=unreachable&server=") + value);
}

TEST(RequireMainWindow, AdmitsExactlyTheLabelMain) {
  EXPECT_TRUE(require_main_window("main"));
  for (const char* label : {"Main", "main ", " main", "MAIN", "updater", "", "mai"}) {
    auto refused = require_main_window(label);
    ASSERT_FALSE(refused) << label;
    EXPECT_EQ(refused.error(), "not allowed");
  }
}

}  // namespace
}  // namespace drav_desktop_lib
