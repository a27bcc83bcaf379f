// What the page may share: the monitors and the other programs' windows.
#pragma once

#include <cstdint>
#include <vector>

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

}  // namespace drav_desktop_lib
