// Values fixed when the program is built.
#pragma once

#include <string_view>

namespace drav_desktop_lib::build {

// The built-in default chat server: an https origin. Linked per executable,
// so that test builds can point it at a loopback server.
extern const std::string_view default_server;

// Where the update feed "latest.yml" and the installers are published.
extern const std::string_view update_feed;

}  // namespace drav_desktop_lib::build
