// Invite links (drav: and korvo: URLs naming an invite code) and the second
// launch, whose arguments may carry one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace drav_desktop_lib {

// "/invite/" and the code of an invite link; none for any other text.
std::optional<std::string> parse_invite_link(std::string_view text);

// Makes invite_path the pending invite, opens it at once when the main window
// shows a server, and brings the window forward.
void open_invite(platform::AppHandle app, std::string invite_path);

// The single-instance plugin's callback: shows the main window and opens an
// invite link among the arguments. The working folder is not used.
void on_second_instance(platform::AppHandle app, std::vector<std::string> args, std::string cwd);

// The listener of the URL-scheme plugin's links; payload is a JSON array of URLs.
void on_deep_link_urls(platform::AppHandle app, const std::string& payload);

}  // namespace drav_desktop_lib
