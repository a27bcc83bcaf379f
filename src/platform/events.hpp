// The application's own named events, for plugins to tell the program
// something. Pages never see them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace platform {

using EventHandler = std::function<void(const std::string& payload)>;

// Handlers run on the event-loop thread for the rest of the process's life.
void listen(AppHandle app, std::string_view event, EventHandler handler);

// Calls the event's handlers at once, in the order they were added. Must run
// on the event-loop thread.
void emit_event(AppHandle app, std::string_view event, const std::string& payload);

}  // namespace platform
