// What the page may share: the monitors and the other programs' windows, and the tests a
// window must pass to be listed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/grab.hpp"
#include "capture/target.hpp"

namespace drav_desktop_lib {

// One monitor: its full rectangle in root-window pixels, and whether it is the primary one.
struct MonitorEntry {
  ScreenRect rect;
  bool primary = false;
  friend bool operator==(const MonitorEntry&, const MonitorEntry&) = default;
};

// The monitors in the order the window system reports them, read afresh at each call; an
// entry's position is its index in "screen:" ids. Empty when the display cannot be reached.
// Blocking.
std::vector<MonitorEntry> list_monitors();

// One entry of the list the page chooses from; the members in the order of the answer's keys.
struct CaptureSource {
  std::string id;                    // "screen:<index>" or "window:<signed 64-bit handle>"
  std::string kind;                  // "screen" or "window"
  std::string name;                  // "Screen <index + 1>", or the window's title
  std::string app;                   // the window's executable stem; empty for screens
  std::optional<std::string> thumb;  // a JPEG data URL, none when it could not be made
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  friend bool operator==(const CaptureSource&, const CaptureSource&) = default;
};

inline constexpr std::uint32_t default_thumb_width = 320;

// The side of the square box thumbnails are scaled to fit: the width asked for, kept
// within 80..640.
std::uint32_t thumbnail_box(std::uint32_t thumb_width);

std::string screen_source_id(std::size_t index);
// The handle's bits as a signed 64-bit number: a handle with its top bit set reads negative.
std::string window_source_id(WindowHandle handle);

// Every monitor, then every window of another program that passes the window tests, top-most
// first, each with a thumbnail in a thumbnail_box(thumb_width) square. Nothing fails the
// listing: what cannot be read is left out, or listed without a thumbnail. Blocking.
std::vector<CaptureSource> list_capture_sources(std::uint32_t thumb_width);

// --- the window tests, over what the window system recorded for a window ----------------------

// A text property as stored: its bytes, and how they are encoded.
struct TextProperty {
  enum class Encoding { latin1, utf8 };
  std::string bytes;
  Encoding encoding = Encoding::latin1;
};

// What the window system says of one top-level client window. Atom lists hold the names of
// the atoms this shell knows, in the property's order, and an empty name for any other atom.
// A property that is absent or cannot be read is none (or an empty list).
struct WindowProperties {
  bool viewable = false;                         // the window and its ancestors are mapped
  std::optional<std::uint32_t> wm_state;         // WM_STATE's state: 1 normal, 3 iconic
  std::vector<std::string> net_wm_state;         // _NET_WM_STATE
  std::optional<std::uint32_t> desktop;          // _NET_WM_DESKTOP; 0xFFFFFFFF: every desktop
  std::optional<std::uint32_t> current_desktop;  // the root's _NET_CURRENT_DESKTOP
  std::optional<std::uint32_t> transient_for;    // WM_TRANSIENT_FOR
  std::vector<std::string> window_type;          // _NET_WM_WINDOW_TYPE, in preference order
  std::optional<std::string> net_wm_name;        // _NET_WM_NAME's bytes (meant as UTF-8)
  std::optional<TextProperty> wm_name;           // WM_NAME
  std::optional<std::uint32_t> client_pid;       // the process of the client that made it
  std::optional<std::uint32_t> net_wm_pid;       // _NET_WM_PID, as the client states it
  std::optional<ScreenRect> bounds;              // window_bounds
  std::optional<std::string> executable;         // the path of the process's executable
};

struct TopLevelWindow {
  WindowHandle handle = 0;
  WindowProperties properties;
};

// The tests in the order they are applied; the first one a window fails leaves it out.
enum class WindowTest {
  visible,          // mapped by its client: WM_STATE normal or iconic, or viewable
  not_minimised,    // neither WM_STATE iconic nor _NET_WM_STATE_HIDDEN
  not_cloaked,      // on the current desktop or on every desktop
  not_owned,        // no WM_TRANSIENT_FOR
  not_tool,         // a normal window type and not left off the taskbar
  has_title,        // a title of at least one character
  other_process,    // not one of this process's own windows
  large_enough,     // visible frame of at least 64 x 48
  not_system_host,  // its executable is not one of the excluded system hosts
};

// A window that passed every test, as it is listed.
struct KeptWindow {
  WindowHandle handle = 0;
  std::string title;
  std::string app;
  ScreenRect bounds;
  friend bool operator==(const KeptWindow&, const KeptWindow&) = default;
};

std::expected<KeptWindow, WindowTest> apply_window_tests(const TopLevelWindow& window, std::uint32_t own_pid);

// _NET_WM_NAME when the window has one, else WM_NAME; ill-formed UTF-8 reads as U+FFFD.
std::string window_title(const WindowProperties& properties);

// The last component of a path up to its last "." (a leading "." does not count); empty
// when the path ends in a separator. The kernel's " (deleted)" mark of a replaced file is
// not part of the name.
std::string executable_stem(std::string_view path);

// --- from the window system -------------------------------------------------------------------

// The top-level client windows, top-most first, with their recorded properties: the window
// manager's client list, or with no window manager the root's viewable children. Empty when
// the display cannot be reached. Bounds are read with `capture`. Blocking.
std::vector<TopLevelWindow> list_top_level_windows(GdiCapture& capture);

// This process's id, as the window tests compare it.
std::uint32_t own_process_id();

}  // namespace drav_desktop_lib
