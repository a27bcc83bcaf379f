// Choosing the chat server: the connect page's commands, the probe and the
// run-time grant for a chosen server's pages.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "platform/runtime.hpp"

namespace drav_desktop_lib {

inline constexpr std::string_view unreachable_reason =
    "Couldn't reach a DRAV server at that address. Check the address and your connection.";

// "Enter an https:// address, for example" and the example server.
std::string unusable_address_reason();

// The origin a typed address stands for when it may be used: https with any
// host, or plain http on the local machine.
std::optional<std::string> accepted_server_origin(std::string_view input);

// Blocking: true when origin + "/api/instance" answers a JSON object whose
// member name is text.
bool probe_server(const std::string& origin, const HttpOptions& options = {});

// Lets the pages of origin (a chosen server) call the program's commands
// from the main window. A refused grant is reported on standard error as
// well as returned.
std::expected<void, std::string> grant_server_capability(platform::AppHandle app, const std::string& origin);
void reset_server(platform::AppHandle app);

platform::Task<void> change_server(platform::Invoke call);
void connect_info(platform::Invoke& call);
platform::Task<void> connect_set_server(platform::Invoke call);

}  // namespace drav_desktop_lib
