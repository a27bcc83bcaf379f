// Connects a window's navigation, new-window and permission hooks to its web view.
#pragma once

#include "platform/linux/app_state.hpp"

namespace platform {

void connect_web_view_hooks(AppState& state, WindowRecord& record);

}  // namespace platform
