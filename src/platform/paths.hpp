// Per-user folders of the system.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// Where programs keep the user's settings ($XDG_CONFIG_HOME, ~/.config by
// default); none when it cannot be determined.
std::optional<std::filesystem::path> user_config_folder();

// Where programs keep the user's non-essential files: $XDG_CACHE_HOME when it
// is an absolute path, else .cache in the home folder ($HOME, or the user
// database's entry when HOME is not an absolute path). Read afresh at each
// call; none when there is no home folder either. Nothing is created.
std::optional<std::filesystem::path> user_cache_folder();

}  // namespace platform
