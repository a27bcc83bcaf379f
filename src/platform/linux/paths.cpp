#include "platform/paths.hpp"

#include <glib.h>

namespace platform {

std::optional<std::filesystem::path> user_config_folder() {
  const char* folder = g_get_user_config_dir();
  if (!folder || !*folder) return std::nullopt;
  return std::filesystem::path(folder);
}

std::filesystem::path temp_folder() { return std::filesystem::path(g_get_tmp_dir()); }

}  // namespace platform
