// Telling a double click on a page's drag region from the start of a move.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Presses of the primary button on a window's drag regions, in order. A
// press soon after the previous one and close to it is the second of a
// double click; every other press starts a move.
class DragRegionPresses {
 public:
  enum class Action { move, toggle_maximized };
  struct Point {
    int x = 0, y = 0;
  };

  // now_ms: a monotonic clock; distance: along x and y together.
  Action on_press(Point where, std::int64_t now_ms, std::int64_t double_click_ms, int double_click_distance);

 private:
  struct Press {
    Point where;
    std::int64_t at_ms;
  };
  std::optional<Press> last_;  // none after a double click: a third press starts over
};

}  // namespace platform
