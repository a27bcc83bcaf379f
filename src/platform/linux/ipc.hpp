// The command bridge between a web view's top frame and the command handler.
#pragma once

#include "platform/linux/app_state.hpp"

namespace platform {

// Adds the bridge's page script to content (before any other script) and
// listens for its messages on behalf of the window record.label.
void connect_command_bridge(AppState& state, const std::string& label, WebKitUserContentManager* content);

// Forgets the page state of a window whose main frame committed a new load.
void reset_page_state(WindowRecord& record);

}  // namespace platform
