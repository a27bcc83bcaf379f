// The one web profile of the process: data folders, the local asset scheme
// and the web engine's own notifications.
#pragma once

#include <expected>
#include <string>

#include "platform/linux/app_state.hpp"

namespace platform {

// Made on first use, on the event-loop thread, with the browser arguments of
// the first window (the engine reads them once). Fails when its data folders
// cannot be created.
std::expected<QWebEngineProfile*, std::string> web_profile(AppState& state, const std::string& browser_args);

}  // namespace platform
