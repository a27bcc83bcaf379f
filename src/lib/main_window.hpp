// What the main window shows, and the guards around its web view.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/app.hpp"
#include "platform/window.hpp"
#include "url/url.hpp"

namespace drav_desktop_lib {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view default_page_path = "/channels/@me";
inline constexpr std::string_view connect_page = "connect.html";

// The main window's address: the chat server's page, or the local connect page.
struct ExternalPage {
  std::string url;
  bool operator==(const ExternalPage&) const = default;
};
struct LocalConnectPage {
  bool operator==(const LocalConnectPage&) const = default;
};
using MainPageAddress = std::variant<ExternalPage, LocalConnectPage>;

MainPageAddress start_url(std::string_view server_url, const std::optional<std::string>& invite_path);

// The ASCII serialisation of the address's origin; none for an opaque origin
// or an address that does not parse.
std::optional<std::string> server_origin(std::string_view address);

// Takes the pending invite, grants the server's origin and navigates "main".
void load_main_page(platform::AppHandle app);
// Unminimizes, shows and focuses "main", ignoring every failure.
void show_main_window(platform::AppHandle app);

// Who started a top-level navigation of the main window.
struct NavigationStart {
  bool by_shell = false;
  bool by_top_document = false;
};

// The guards' decisions, given the chosen server's origin.
enum class NavigationVerdict { allow, refuse_and_open_outside };
NavigationVerdict classify_navigation(const url::Url& target, const std::optional<std::string>& server,
                                      NavigationStart start);
// A popup's navigation: about: pages and its opener's origin load in it.
NavigationVerdict classify_popup_navigation(const url::Url& target, const std::string& opener_origin);
// The permission state of a request of the frame of origin requester in
// the top-level page page_url.
platform::PermissionState permission_verdict(const std::optional<std::string>& server,
                                             const std::optional<std::string>& page_url,
                                             const std::optional<std::string>& requester,
                                             platform::PermissionKind kind);
// Only http, https and mailto addresses leave for the desktop's opener.
bool may_open_outside(const url::Url& target);

// An http or https address kept out goes to the desktop's opener; an address
// of another scheme only when a user activation is taken for it.
bool navigation_guard(platform::AppHandle app, const platform::Navigation& navigation);
bool popup_navigation_guard(const url::Url& target, const std::string& opener_origin);
platform::NewWindowResponse new_window_guard(const platform::Navigation& request);
platform::PermissionState permission_guard(platform::AppHandle app,
                                           const std::optional<std::string>& page_url,
                                           const std::optional<std::string>& requester,
                                           platform::PermissionKind kind);

// Hands http, https and mailto addresses to the desktop's opener.
void open_external(const url::Url& target);

// A close request hides the window when close to tray is on; with no tray to
// bring it back from, it minimises it, and where the window manager cannot
// minimise, lets it close.
void on_main_window_event(platform::AppHandle app, const platform::WindowEvent& event);
void minimise_or_close(platform::AppHandle app, const platform::Window& window);

// A window that was to start hidden starts minimised when no tray would show,
// and shown where the window manager does not minimise it.
void start_minimised_without_tray(platform::WindowOptions& options, bool tray_present);
void show_unless_minimised(platform::AppHandle app, const platform::Window& window);

std::expected<void, std::string> require_main_window(std::string_view caller_label);

// The connect page telling that the server at this origin could not be reached.
std::string unreachable_server_page(std::string_view server_origin);
// A load of the chosen server's page that could not reach it shows the
// connect page with the reason, in place of the engine's error page.
void on_main_page_unreachable(platform::AppHandle app, const std::string& address);

}  // namespace drav_desktop_lib
