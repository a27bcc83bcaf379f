// Per-user folders of the system.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// Where programs keep the user's settings ($XDG_CONFIG_HOME, ~/.config by
// default); none when it cannot be determined.
std::optional<std::filesystem::path> user_config_folder();

// The folder for temporary files.
std::filesystem::path temp_folder();

}  // namespace platform
