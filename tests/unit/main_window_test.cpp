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
  const NavigationStart by_page{};              // the page, a frame of any origin, the engine
  const NavigationStart by_top{false, true};    // announced by the window's own document
  const NavigationStart by_shell{true, false};  // the shell's own navigate
  using enum NavigationVerdict;
  const std::tuple<const char*, std::optional<std::string>, NavigationStart, NavigationVerdict> cases[] = {
      {"drav-app://local/connect.html", server, by_shell, allow},
      {"drav-app://local/connect.html", std::nullopt, by_shell, allow},
      {"drav-app://elsewhere/x", server, by_shell, allow},
      // The shell and the window's own document open the local pages; a
      // frame of another origin does not, with or without a query.
      {"drav-app://local/connect.html", server, by_page, refuse_and_open_outside},
      {"drav-app://local/connect.html?error=unreachable&server=x", server, by_page, refuse_and_open_outside},
      {"drav-app://local/connect.html?error=unreachable&server=x", server, by_top, allow},
      {"http://local/connect.html", server, by_shell, refuse_and_open_outside},
      {"https://local:9999/x", server, by_page, refuse_and_open_outside},
      // An about: page takes its starter's origin: not another origin's.
      {"about:blank", server, by_top, allow},
      {"about:blank", server, by_shell, allow},
      {"about:blank", server, by_page, refuse_and_open_outside},
      {"about:srcdoc", server, by_page, refuse_and_open_outside},
      {"data:text/html,hi", server, by_page, allow},
      {"https://chat.example.com/channels/@me", server, by_page, allow},
      {"https://chat.example.com:443/x?y#z", server, by_page, allow},
      {"https://CHAT.example.com/x", server, by_page, allow},
      {"http://chat.example.com/x", server, by_page, refuse_and_open_outside},
      {"https://chat.example.com:8443/x", server, by_shell, refuse_and_open_outside},
      {"https://other.example.com/", server, by_top, refuse_and_open_outside},
      {"mailto:someone@example.com", server, by_page, refuse_and_open_outside},
      {"foo:bar", server, by_page, refuse_and_open_outside},
      {"https://chat.example.com/", std::nullopt, by_page, refuse_and_open_outside},
  };
  for (const auto& [address, origin, start, verdict] : cases) {
    auto target = url::parse(address);
    ASSERT_TRUE(target) << address;
    EXPECT_EQ(classify_navigation(*target, origin, start), verdict)
        << address << " by_shell " << start.by_shell << " by_top_document " << start.by_top_document;
  }
}

TEST(PopupNavigationGuard, LoadsAboutPagesAndItsOpenersOriginOnly) {
  const std::string opener = "https://chat.example.com";
  using enum NavigationVerdict;
  const std::tuple<const char*, std::string, NavigationVerdict> cases[] = {
      {"about:blank", opener, allow},
      {"https://chat.example.com/oauth?x=1", opener, allow},
      {"https://embed.example.com/", opener, refuse_and_open_outside},
      {"http://chat.example.com/", opener, refuse_and_open_outside},
      {"drav-app://local/connect.html", opener, refuse_and_open_outside},
      {"data:text/html,hi", opener, refuse_and_open_outside},
      {"mailto:a@example.com", opener, refuse_and_open_outside},
      // An opener without an origin of its own trusts no address.
      {"https://chat.example.com/", "null", refuse_and_open_outside},
  };
  for (const auto& [address, from, verdict] : cases) {
    auto target = url::parse(address);
    ASSERT_TRUE(target) << address;
    EXPECT_EQ(classify_popup_navigation(*target, from), verdict) << address << " from " << from;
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
  EXPECT_EQ(new_window_guard({*blank, false, false, {}}), platform::NewWindowResponse::allow);
  auto other = url::parse("foo:bar");  // dropped before any opener runs
  ASSERT_TRUE(other);
  int asked = 0;
  const platform::Navigation request{*other, false, false, [&asked] { return ++asked, true; }};
  EXPECT_EQ(new_window_guard(request), platform::NewWindowResponse::deny);
  EXPECT_EQ(asked, 0) << "an address no opener takes used up the user's activation";
}

TEST(PermissionGuard, GrantsFiveKindsToTheServersPagesOnly) {
  using enum platform::PermissionState;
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
  const std::optional<std::string> other_pages[] = {"https://other.example.com/", "http://chat.example.com/",
                                                    "drav-app://local/connect.html", std::nullopt};
  for (auto kind : granted) {
    EXPECT_EQ(permission_verdict(server, server_page, server, kind), allow) << int(kind);
    for (const auto& page : other_pages)
      EXPECT_EQ(permission_verdict(server, page, page, kind), default_)
          << int(kind) << " " << page.value_or("none");
    EXPECT_EQ(permission_verdict(std::nullopt, server_page, server, kind), default_) << int(kind);
    EXPECT_EQ(permission_verdict(server, server_page, std::nullopt, kind), default_) << int(kind);
  }
  for (auto kind : asked)
    EXPECT_EQ(permission_verdict(server, server_page, server, kind), default_) << int(kind);
}

TEST(PermissionGuard, AFrameOfAnotherOriginGetsDelegatedMediaAndNeverNotifications) {
  using enum platform::PermissionState;
  const std::optional<std::string> server = "https://chat.example.com";
  const std::optional<std::string> server_page = "https://chat.example.com/channels/@me";
  const std::optional<std::string> frame = "https://embed.example.com";
  // The engine lets a frame ask for the camera or the microphone only where
  // the page delegated them with allow=.
  EXPECT_EQ(permission_verdict(server, server_page, frame, PermissionKind::camera), allow);
  EXPECT_EQ(permission_verdict(server, server_page, frame, PermissionKind::microphone), allow);
  EXPECT_EQ(permission_verdict(server, server_page, frame, PermissionKind::notifications), deny);
  EXPECT_EQ(permission_verdict(server, server_page, "http://chat.example.com", PermissionKind::notifications),
            deny);
  EXPECT_EQ(permission_verdict(server, server_page, frame, PermissionKind::geolocation), default_);
  // The same frame in a page of another origin is that page's business.
  EXPECT_EQ(permission_verdict(server, "https://other.example.com/", frame, PermissionKind::camera),
            default_);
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
