// The program's command permission tables: its manifest, its two packaged
// capabilities, and the capability granted at run time to a chosen server.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/acl.hpp"

namespace drav_desktop_lib {

// The program's 23 page commands.
std::span<const std::string_view> app_commands();

// "allow-" / "deny-" + command with "_" made "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The manifest "__app-acl__": an allow- and a deny- permission per command.
platform::Manifest app_manifest();

// The capabilities "local-pages" and "main-window". main-window's remote
// patterns are the built-in default server's origin + "/*", then
// "http://localhost:*/*". Fatal when the default server has no origin.
platform::Capability local_pages_capability();
platform::Capability main_window_capability();

// The packaged tables: the program's manifest, the platform's "core:app"
// manifest and both capabilities, resolved. Fatal when they do not resolve.
platform::AccessTables build_access_tables();

// "server-" + origin, each character that is not an ASCII letter or digit made "-".
std::string server_capability_identifier(std::string_view origin);

// The capability that lets pages of origin call the program's commands from
// the main window: main-window's permissions, for local pages and origin + "/*"
// (pattern syntax in the host escaped, so the pattern never reaches beyond
// origin). None when origin is not the serialisation of an origin.
std::optional<platform::Capability> server_capability(std::string_view origin);

}  // namespace drav_desktop_lib
