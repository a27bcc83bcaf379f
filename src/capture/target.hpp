// What a capture grabs: a screen rectangle or one window.
#pragma once

#include <cstdint>
#include <memory>

namespace drav_desktop_lib {

// A window as the platform names it: an X window id on Linux, an HWND's bits on Windows.
using WindowHandle = std::uint64_t;

// Left and top inclusive, right and bottom exclusive, in root-window (virtual-screen) pixels.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct ScreenCastGrant;

struct CaptureTarget {
  bool is_window = false;  // true: `window`; false: `screen`
  ScreenRect screen;
  WindowHandle window = 0;
  // What the desktop granted in place of a grab (screen_cast.hpp), where the desktop decides.
  std::shared_ptr<ScreenCastGrant> grant;
};

}  // namespace drav_desktop_lib
