// Windows with a web view: building, lookup by label and operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/app.hpp"
#include "url/url.hpp"

namespace platform {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct LogicalSize {
  int width = 0, height = 0;
};

// What a window opens: an external address, or a local page path
// ("connect.html") served on the local asset origin.
struct ExternalUrl {
  std::string url;
};
struct LocalPage {
  std::string path;
};
using WindowUrl = std::variant<ExternalUrl, LocalPage>;

enum class NewWindowResponse { allow, deny };

// Permission kinds a page may ask for, numbered as the Windows web view does.
enum class PermissionKind {
  unknown = 0,
  microphone = 1,
  camera = 2,
  geolocation = 3,
  notifications = 4,
  other_sensors = 5,
  clipboard_read = 6,
  multiple_automatic_downloads = 7,
  file_read_write = 8,
  autoplay = 9,
  local_fonts = 10,
  midi_system_exclusive_messages = 11,
  window_management = 12,
};
// default_: the engine's own way, which asks the user.
enum class PermissionState { allow, deny, default_ };

// A top-level navigation of a window, with what the platform knows of who
// started it.
struct Navigation {
  url::Url target;
  // The shell asked for it: the window's first page, Window::navigate, a
  // page renewed after its renderer ended.
  bool by_shell = false;
  // The window's document (or a frame of its origin) announced it before it
  // started; a frame of another origin never does. Announced navigations
  // are those to about: addresses and to the local asset origin only.
  bool by_top_document = false;
  // Takes the user activation (a press or a key in the window's document)
  // that is still fresh: true at most once per activation.
  std::function<bool()> take_user_activation;
};
// true lets the navigation go on.
using NavigationHook = std::function<bool(const Navigation&)>;
// A top-level navigation of a popup that a page of the window opened;
// opener_origin is the origin of the window's page when it opened it.
using PopupNavigationHook = std::function<bool(const url::Url& target, const std::string& opener_origin)>;
// A page's request for a new window, with the user activation it may take.
using NewWindowHook = std::function<NewWindowResponse(const Navigation&)>;
// page_url: the top-level page the request is made for, when known;
// requester: the origin of the frame that asked, when known.
using PermissionHook = std::function<PermissionState(
    const std::optional<std::string>& page_url, const std::optional<std::string>& requester, PermissionKind)>;

// A top-level load that failed because its address could not be reached
// (name not resolved, connection refused or timed out, certificate
// refused): the address it was for.
using UnreachableHook = std::function<void(const std::string& address)>;

struct WindowOptions {
  std::string label;
  WindowUrl url;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool decorations = true;
  // false: the window keeps inner_size; the user cannot resize it.
  bool resizable = true;
  // false: neither the window manager nor a double click on the page's drag
  // region maximises it.
  bool maximizable = true;
  // Placed in the middle of the monitor the pointer is on.
  bool centered = false;
  bool visible = true;
  // Shown as an icon of the taskbar (with visible only).
  bool minimized = false;
  bool transparent = false;
  Rgba background{255, 255, 255, 255};
  std::string initialization_script;  // top frame only, at document start
  std::string browser_args;           // "--disable-gpu" turns hardware acceleration off
  NavigationHook on_navigation;
  // Asked only for a request made with a user activation.
  NewWindowHook on_new_window;
  PopupNavigationHook on_popup_navigation;
  PermissionHook on_permission;
  UnreachableHook on_unreachable;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused };

struct WindowEvent {
  WindowEventKind kind;
  // Only for close_requested: keeps the window open.
  std::function<void()> prevent_close;
};

class Window {
 public:
  Window(AppHandle app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  // Each operation runs on the event-loop thread (waiting for it when called
  // elsewhere) and fails when the window is gone.
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> maximize() const;
  std::expected<void, std::string> unmaximize() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> close() const;
  // The states the window manager carried out, not those asked of it.
  std::expected<bool, std::string> is_maximized() const;
  std::expected<bool, std::string> is_minimized() const;
  std::expected<bool, std::string> is_focused() const;
  std::expected<void, std::string> navigate(const std::string& url) const;
  // Asks for the user's attention (the taskbar entry flashes) until the
  // window next has the focus.
  std::expected<void, std::string> request_user_attention() const;
  // Keeps the window out of screen captures; fails where the system cannot.
  std::expected<void, std::string> set_capture_excluded(bool excluded) const;
  // Posts the script to the page; never waits for it to run.
  std::expected<void, std::string> eval(std::string script) const;
  // Replaces the initialization script for the documents loaded from now on.
  std::expected<void, std::string> set_initialization_script(std::string script) const;
  // The same for a page whose document may call commands: the access tables
  // admit its address, and the script runs only in a document of that
  // address's origin. Other pages get nothing.
  std::expected<void, std::string> eval_in_commanding_page(std::string script) const;
  std::expected<std::string, std::string> url() const;
  // Runs then on the event-loop thread once the window's maximized or
  // minimized state next changes, or after timeout: the window manager
  // carries such requests out in its own time.
  void after_state_change(std::function<void()> then, std::chrono::milliseconds timeout) const;
  // The handler runs on the event-loop thread for this window's events.
  std::expected<void, std::string> on_window_event(std::function<void(const WindowEvent&)> handler) const;

 private:
  AppHandle app_;
  std::string label_;
};

// Must run on the event-loop thread.
std::expected<Window, std::string> build_window(AppHandle app, WindowOptions options);
std::optional<Window> get_window(AppHandle app, const std::string& label);

}  // namespace platform
