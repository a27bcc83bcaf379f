// The web context shared by every web view of the process.
#pragma once

#include <expected>
#include <string>

#include "platform/linux/app_state.hpp"

namespace platform {

// Made on first use, on the event-loop thread; fails when its data folders
// cannot be created.
std::expected<WebKitWebContext*, std::string> web_context(AppState& state);

}  // namespace platform
