// The capture source list: the window tests over recorded properties, the ids and the
// thumbnails. The window system is reached only through list_monitors,
// list_top_level_windows and the grabs.
#include "capture/sources.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "capture/image.hpp"
#include "capture/screen_cast.hpp"
#include "url/utf8.hpp"

namespace drav_desktop_lib {
namespace {

// thumbnail_box clamps the requested width into this range, so 50 becomes 80, 1000 becomes 640,
// and 200 stays 200.
constexpr std::uint32_t thumbnail_box_min = 80;
constexpr std::uint32_t thumbnail_box_max = 640;
constexpr std::uint8_t thumbnail_quality = 70;
// A window narrower than 64 or shorter than 48 fails the large_enough test.
constexpr std::int64_t least_width = 64;
constexpr std::int64_t least_height = 48;
// A desktop number of this value is read as "on every desktop", so such a window is never counted
// as cloaked.
constexpr std::uint32_t every_desktop = 0xFFFFFFFF;
constexpr std::uint32_t normal_state = 1;
constexpr std::uint32_t iconic_state = 3;

// System hosts whose windows are not things a user shares.
constexpr std::array<std::string_view, 5> excluded_executables = {
    "searchhost", "textinputhost", "shellexperiencehost", "applicationframehost", "startmenuexperiencehost"};

// Window types that are not a program's main or dialog windows.
constexpr std::array<std::string_view, 12> tool_window_types = {
    "_NET_WM_WINDOW_TYPE_DOCK",          "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",          "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",  "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_COMBO",   "_NET_WM_WINDOW_TYPE_DND"};
// A normal or dialog type ends the scan in is_tool_window as "not a tool window", even if a tool
// type comes later in the list.
constexpr std::array<std::string_view, 2> listed_window_types = {"_NET_WM_WINDOW_TYPE_NORMAL",
                                                                 "_NET_WM_WINDOW_TYPE_DIALOG"};

// A linear search comparing each element with `name` as a string_view. It serves the fixed arrays
// here and the property lists alike.
template <typename List>
bool contains(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Latin-1 bytes equal their code points, so each byte from 0x80 up becomes two UTF-8 bytes. For
// example, 0xE9 becomes 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      text.push_back(byte);
    } else {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

bool is_minimised(const WindowProperties& p) {
  return p.wm_state == iconic_state || contains(p.net_wm_state, "_NET_WM_STATE_HIDDEN");
}

// On another desktop than the current one; unknown desktops count as the current one.
bool is_cloaked(const WindowProperties& p) {
  // Either number missing counts as the current desktop. So does the every-desktop value. Desktop
  // 2 while desktop 0 is current is cloaked.
  if (!p.desktop || !p.current_desktop || *p.desktop == every_desktop) return false;
  return *p.desktop != *p.current_desktop;
}

// The first type the shell knows decides, as a window manager reads the list; no known type
// is a normal window.
bool is_tool_window(const WindowProperties& p) {
  // Skip-taskbar decides before any window type is looked at.
  if (contains(p.net_wm_state, "_NET_WM_STATE_SKIP_TASKBAR")) return true;
  for (const std::string& type : p.window_type) {
    if (contains(tool_window_types, type)) return true;
    if (contains(listed_window_types, type)) return false;
  }
  return false;
}

// Only ASCII letters are lowered, so "SearchHost" matches "searchhost".
bool is_excluded_executable(std::string_view app) {
  std::string lowered(app);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return contains(excluded_executables, lowered);
}

// The grab leaves the cursor out, box is passed to scale_into as both limits, and the JPEG is
// encoded at quality 70. A failed grab or encode gives no thumbnail, but the source is still
// listed.
std::optional<std::string> thumbnail(GdiCapture& capture, const CaptureTarget& target, std::uint32_t box) {
  const auto grabbed = grab_view(capture, target, /*with_cursor=*/false);
  if (!grabbed) return std::nullopt;
  BgraImage scaled;
  scale_into(*grabbed, box, box, scaled);
  const auto jpeg = encode_jpeg(scaled.bytes, scaled.width, scaled.height, thumbnail_quality);
  if (!jpeg) return std::nullopt;
  return jpeg_data_url(*jpeg);
}

// The difference is taken in 64 bits: left = -2147483648 with right = 2147483647 gives 4294967295
// without overflowing int32.
std::uint32_t side(std::int32_t from, std::int32_t to) {
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(to) - from);
}

// The id counts from 0 and the name from 1, so index 0 is "screen:0", named "Screen 1".
CaptureSource screen_source(std::size_t index, const MonitorEntry& monitor,
                            std::optional<std::string> thumb) {
  return {.id = screen_source_id(index),
          .kind = "screen",
          .name = "Screen " + std::to_string(index + 1),
          .app = {},
          .thumb = std::move(thumb),
          .width = side(monitor.rect.left, monitor.rect.right),
          .height = side(monitor.rect.top, monitor.rect.bottom),
          .primary = monitor.primary};
}

CaptureSource window_source(KeptWindow window, std::optional<std::string> thumb) {
  return {.id = window_source_id(window.handle),
          .kind = "window",
          .name = std::move(window.title),
          .app = std::move(window.app),
          .thumb = std::move(thumb),
          .width = side(window.bounds.left, window.bounds.right),
          .height = side(window.bounds.top, window.bounds.bottom),
          .primary = false};
}

}  // namespace

std::uint32_t thumbnail_box(std::uint32_t thumb_width) {
  return std::clamp(thumb_width, thumbnail_box_min, thumbnail_box_max);
}

std::string screen_source_id(std::size_t index) { return "screen:" + std::to_string(index); }

// The handle is widened to a signed 64-bit value before printing, so the id is its decimal form.
std::string window_source_id(WindowHandle handle) {
  return "window:" + std::to_string(static_cast<std::int64_t>(handle));
}

// _NET_WM_NAME is preferred and read as UTF-8 with bad bytes replaced. WM_NAME follows its own
// encoding. With neither, the title is empty, which apply_window_tests rejects as has_title.
std::string window_title(const WindowProperties& properties) {
  if (properties.net_wm_name) return url::utf8_lossy(*properties.net_wm_name);
  if (!properties.wm_name) return {};
  const TextProperty& name = *properties.wm_name;
  return name.encoding == TextProperty::Encoding::utf8 ? url::utf8_lossy(name.bytes)
                                                       : latin1_to_utf8(name.bytes);
}

// The " (deleted)" mark, the directory and the last extension are dropped, but a leading dot is
// kept. "/usr/bin/foo.bin (deleted)" gives "foo", "/opt/a.b.c" gives "a.b", and ".hidden" stays
// ".hidden".
std::string executable_stem(std::string_view path) {
  constexpr std::string_view deleted_mark = " (deleted)";
  if (path.ends_with(deleted_mark)) path.remove_suffix(deleted_mark.size());
  const std::size_t slash = path.rfind('/');
  const std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(component);
  return std::string(component.substr(0, dot));
}

// The tests run in a fixed order and the first that fails is the one reported. The cheap property
// checks come before the title is built.
std::expected<KeptWindow, WindowTest> apply_window_tests(const TopLevelWindow& window,
                                                         std::uint32_t own_pid) {
  const WindowProperties& p = window.properties;
  const bool mapped_by_client = p.wm_state == normal_state || p.wm_state == iconic_state || p.viewable;
  if (!mapped_by_client) return std::unexpected(WindowTest::visible);
  // A window in WM_STATE iconic passes the mapped test above, so a minimised window is reported as
  // not_minimised rather than visible.
  if (is_minimised(p)) return std::unexpected(WindowTest::not_minimised);
  if (is_cloaked(p)) return std::unexpected(WindowTest::not_cloaked);
  if (p.transient_for) return std::unexpected(WindowTest::not_owned);
  if (is_tool_window(p)) return std::unexpected(WindowTest::not_tool);
  KeptWindow kept{.handle = window.handle, .title = window_title(p), .app = {}, .bounds = {}};
  if (kept.title.empty()) return std::unexpected(WindowTest::has_title);
  // client_pid is preferred to _NET_WM_PID. With neither, pid is empty, never equals own_pid, and
  // the window stays.
  const std::optional<std::uint32_t> pid = p.client_pid ? p.client_pid : p.net_wm_pid;
  if (pid == own_pid) return std::unexpected(WindowTest::other_process);
  // With no known bounds, the size cannot be checked, so this reports large_enough too.
  if (!p.bounds) return std::unexpected(WindowTest::large_enough);
  kept.bounds = *p.bounds;
  if (std::int64_t{kept.bounds.right} - kept.bounds.left < least_width ||
      std::int64_t{kept.bounds.bottom} - kept.bounds.top < least_height)
    return std::unexpected(WindowTest::large_enough);
  // Without an executable, app stays empty, and an empty name is not on the excluded list.
  if (p.executable) kept.app = executable_stem(*p.executable);
  if (is_excluded_executable(kept.app)) return std::unexpected(WindowTest::not_system_host);
  return kept;
}

// Screens come first in monitor order, then windows in the order list_top_level_windows gives. One
// capture object serves every thumbnail grab.
std::vector<CaptureSource> list_capture_sources(std::uint32_t thumb_width) {
  const std::uint32_t box = thumbnail_box(thumb_width);
  const GdiCaptureHandle capture = make_gdi_capture();
  std::vector<CaptureSource> sources;

  const std::vector<MonitorEntry> monitors = list_monitors();
  // Where the desktop grants screens, a grab shows none of them: no thumbnail then.
  const bool screens_grabbed = !screens_need_a_grant();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const CaptureTarget target{.is_window = false, .screen = monitors[i].rect, .window = 0, .grant = {}};
    auto thumb = screens_grabbed ? thumbnail(*capture, target, box) : std::nullopt;
    sources.push_back(screen_source(i, monitors[i], std::move(thumb)));
  }

  const std::uint32_t own_pid = own_process_id();
  std::vector<KeptWindow> kept;
  for (const TopLevelWindow& window : list_top_level_windows(*capture))
    if (auto passed = apply_window_tests(window, own_pid)) kept.push_back(std::move(*passed));
  // Thumbnails only once the whole list is filtered: only for the windows listed.
  for (KeptWindow& window : kept) {
    const CaptureTarget target{.is_window = true, .screen = {}, .window = window.handle, .grant = {}};
    // Each window grab is separate; a window closed since the listing simply gets no thumbnail.
    auto thumb = thumbnail(*capture, target, box);
    sources.push_back(window_source(std::move(window), std::move(thumb)));
  }
  return sources;
}

}  // namespace drav_desktop_lib
