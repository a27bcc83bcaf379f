// Events from the shell to the page in the main window.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace drav_desktop_lib {

// The script that hands name and payload to window.__dravEmit, when the page has it.
std::string page_event_script(std::string_view name, const nlohmann::json& payload);

// Callable from any thread; never waits for the page and never fails.
void emit_to_main(platform::AppHandle app, std::string_view name, const nlohmann::json& payload);

}  // namespace drav_desktop_lib
