// Launch at login: an XDG autostart entry that starts this executable with
// the launch arguments given when the plugin was made.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace platform {

Plugin autostart_plugin(std::vector<std::string> launch_args);

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop
std::filesystem::path autostart_entry_path(AppHandle app);

std::expected<bool, std::string> autostart_is_enabled(AppHandle app);
std::expected<void, std::string> autostart_enable(AppHandle app);
std::expected<void, std::string> autostart_disable(AppHandle app);

// Whether an autostart entry's text starts the program: the desktop disables
// an entry with Hidden=true or X-GNOME-Autostart-enabled=false in its
// [Desktop Entry] group.
bool autostart_entry_enabled(std::string_view text);

// One argument quoted as desktop entries' Exec keys want it.
std::string quote_exec_argument(std::string_view argument);

// The whole entry text for the executable and arguments.
std::string autostart_entry(std::string_view name, std::string_view executable,
                            const std::vector<std::string>& args);

}  // namespace platform
