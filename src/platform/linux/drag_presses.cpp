#include "platform/linux/drag_presses.hpp"

#include <cstdlib>

namespace platform {

DragRegionPresses::Action DragRegionPresses::on_press(Point where, std::int64_t now_ms,
                                                      std::int64_t double_click_ms,
                                                      int double_click_distance) {
  const bool second =
      last_ && now_ms - last_->at_ms <= double_click_ms &&
      std::abs(where.x - last_->where.x) + std::abs(where.y - last_->where.y) <= double_click_distance;
  if (second) {
    last_.reset();
    return Action::toggle_maximized;
  }
  last_ = Press{where, now_ms};
  return Action::move;
}

}  // namespace platform
