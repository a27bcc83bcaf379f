#include "lib/main_window.hpp"

#include <chrono>

#include "lib/server_choice.hpp"
#include "lib/shell.hpp"
#include "platform/context.hpp"
#include "platform/process.hpp"
#include "platform/tray.hpp"

namespace drav_desktop_lib {

MainPageAddress start_url(std::string_view server_url, const std::optional<std::string>& invite_path) {
  if (server_url.empty()) return LocalConnectPage{};
  auto server = url::parse(server_url);
  if (!server) return LocalConnectPage{};
  const std::string path = invite_path.value_or(std::string(default_page_path));
  auto page = url::parse(path, &*server);
  if (!page) return LocalConnectPage{};
  return ExternalPage{page->href()};
}

std::optional<std::string> server_origin(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  std::string origin = parsed->origin();
  if (origin == "null") return std::nullopt;
  return origin;
}

void load_main_page(platform::AppHandle app) {
  Shell& shell = app.state<Shell>();
  const Config settings = settings_snapshot(shell);
  const std::optional<std::string> invite = shell.pending_invite.take();
  if (auto origin = server_origin(settings.serverUrl)) grant_server_capability(app, *origin);
  auto window = platform::get_window(app, std::string(main_window_label));
  if (!window) return;
  const MainPageAddress address = start_url(settings.serverUrl, invite);
  const std::string target = std::holds_alternative<ExternalPage>(address)
                                 ? std::get<ExternalPage>(address).url
                                 : platform::local_page_url(connect_page);
  (void)window->navigate(target);
}

void show_main_window(platform::AppHandle app) {
  auto window = platform::get_window(app, std::string(main_window_label));
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

NavigationVerdict classify_navigation(const url::Url& target, const std::optional<std::string>& server,
                                      NavigationStart start) {
  using enum NavigationVerdict;
  // The local pages and about: pages open for the shell and for the
  // window's own document only: a frame of another origin that sent the
  // window there could hand the connect page a text of its choosing, or own
  // an about: page's document, which takes the origin of its starter.
  if (target.scheme == platform::local_asset_scheme || target.scheme == "about")
    return start.by_shell || start.by_top_document ? allow : refuse_and_open_outside;
  if (target.scheme == "data") return allow;
  if (server && target.origin() == *server) return allow;
  return refuse_and_open_outside;
}

NavigationVerdict classify_popup_navigation(const url::Url& target, const std::string& opener_origin) {
  if (target.scheme == "about") return NavigationVerdict::allow;
  const std::optional<std::string> origin = server_origin(target.href());
  if (origin && *origin == opener_origin) return NavigationVerdict::allow;
  return NavigationVerdict::refuse_and_open_outside;
}

namespace {

// A web address kept out goes to the desktop's opener; one of another scheme
// (mailto:) starts a desktop handler only for the user, once per press or key.
void hand_out(const platform::Navigation& navigation) {
  const url::Url& target = navigation.target;
  const bool web = target.scheme == "http" || target.scheme == "https";
  if (web ||
      (may_open_outside(target) && navigation.take_user_activation && navigation.take_user_activation()))
    open_external(target);
}

}  // namespace

bool navigation_guard(platform::AppHandle app, const platform::Navigation& navigation) {
  const auto server = server_origin(settings_snapshot(app.state<Shell>()).serverUrl);
  const NavigationStart start{navigation.by_shell, navigation.by_top_document};
  if (classify_navigation(navigation.target, server, start) == NavigationVerdict::allow) return true;
  hand_out(navigation);
  return false;
}

// A popup is no document of the shell's: it hands the desktop web addresses only.
bool popup_navigation_guard(const url::Url& target, const std::string& opener_origin) {
  if (classify_popup_navigation(target, opener_origin) == NavigationVerdict::allow) return true;
  if (target.scheme == "http" || target.scheme == "https") open_external(target);
  return false;
}

platform::NewWindowResponse new_window_guard(const platform::Navigation& request) {
  const url::Url& target = request.target;
  if (target.scheme == "about") return platform::NewWindowResponse::allow;
  hand_out(request);
  return platform::NewWindowResponse::deny;
}

namespace {

bool granted_to_server_pages(platform::PermissionKind kind) {
  using enum platform::PermissionKind;
  return kind == microphone || kind == camera || kind == notifications || kind == clipboard_read ||
         kind == autoplay;
}

}  // namespace

platform::PermissionState permission_verdict(const std::optional<std::string>& server,
                                             const std::optional<std::string>& page_url,
                                             const std::optional<std::string>& requester,
                                             platform::PermissionKind kind) {
  using enum platform::PermissionState;
  using platform::PermissionKind;
  const auto page = page_url ? server_origin(*page_url) : std::nullopt;
  if (!server || !page || *server != *page) return default_;
  const auto asking = requester ? server_origin(*requester) : std::nullopt;
  if (!asking) return default_;
  if (*asking == *server) return granted_to_server_pages(kind) ? allow : default_;
  // A frame of another origin in the server's page: the engine lets it ask
  // for the camera or the microphone only where the page delegated them
  // with allow=; notifications are never a frame's.
  if (kind == PermissionKind::camera || kind == PermissionKind::microphone) return allow;
  if (kind == PermissionKind::notifications) return deny;
  return default_;
}

platform::PermissionState permission_guard(platform::AppHandle app,
                                           const std::optional<std::string>& page_url,
                                           const std::optional<std::string>& requester,
                                           platform::PermissionKind kind) {
  const auto server = server_origin(settings_snapshot(app.state<Shell>()).serverUrl);
  return permission_verdict(server, page_url, requester, kind);
}

bool may_open_outside(const url::Url& target) {
  return target.scheme == "http" || target.scheme == "https" || target.scheme == "mailto";
}

void open_external(const url::Url& target) {
  if (!may_open_outside(target)) return;
  platform::spawn_detached({"xdg-open", target.href()});
}

void on_main_window_event(platform::AppHandle app, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::close_requested) return;
  Shell& shell = app.state<Shell>();
  if (shell.quitting.load()) return;
  if (!settings_snapshot(shell).closeToTray) return;
  event.prevent_close();
  auto window = platform::get_window(app, std::string(main_window_label));
  if (!window) return;
  // Hidden with no tray to open it again, the window would be lost to the
  // user: without one it goes to the taskbar instead.
  if (platform::tray_host_present(app))
    (void)window->hide();
  else
    minimise_or_close(app, *window);
}

namespace {

// The longest a window manager takes to minimise a window, on a busy
// machine; one that has not done it by then never will.
constexpr std::chrono::milliseconds minimise_wait{2000};

}  // namespace

// A window manager that cannot minimise (a tiling one) would leave the
// window on the screen, and the application could not be closed at all: it
// closes as with close to tray off.
void minimise_or_close(platform::AppHandle app, const platform::Window& window) {
  (void)window.minimize();
  window.after_state_change(
      [app] {
        auto main = platform::get_window(app, std::string(main_window_label));
        if (!main || main->is_minimized().value_or(true)) return;
        app.state<Shell>().quitting.store(true);
        (void)main->close();
      },
      minimise_wait);
}

void start_minimised_without_tray(platform::WindowOptions& options, bool tray_present) {
  if (options.visible || tray_present) return;
  options.visible = true;
  options.minimized = true;
}

// Where the window manager did not minimise the window it started with, it
// is shown as a window started visible is.
void show_unless_minimised(platform::AppHandle app, const platform::Window& window) {
  window.after_state_change(
      [app] {
        auto main = platform::get_window(app, std::string(main_window_label));
        if (main && !main->is_minimized().value_or(true)) show_main_window(app);
      },
      minimise_wait);
}

std::expected<void, std::string> require_main_window(std::string_view caller_label) {
  if (caller_label == main_window_label) return {};
  return std::unexpected("not allowed");
}

std::string unreachable_server_page(std::string_view server_origin) {
  return platform::local_page_url(connect_page) + "?error=unreachable&server=" +
         url::percent_encode(server_origin, url::EncodeSet::component);
}

// Without this a frameless window shows the engine's error page: no title
// bar, no buttons, and no way to another server but a tray menu, which some
// desktops never show. Loads of other origins are not the shell's to mend.
void on_main_page_unreachable(platform::AppHandle app, const std::string& address) {
  const auto server = server_origin(settings_snapshot(app.state<Shell>()).serverUrl);
  if (!server || server_origin(address) != server) return;
  if (auto window = platform::get_window(app, std::string(main_window_label)))
    (void)window->navigate(unreachable_server_page(*server));
}

}  // namespace drav_desktop_lib
