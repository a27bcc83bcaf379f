#include "lib/shell.hpp"

#include "platform/paths.hpp"

namespace drav_desktop_lib {

std::filesystem::path settings_file_path(std::string_view identifier) {
  auto folder = platform::user_config_folder();
  if (!folder) return "config.json";
  return *folder / std::string(identifier) / "config.json";
}

Config settings_snapshot(Shell& shell) { return shell.settings.copy(); }

void save_settings(Shell& shell) { write_settings_file(shell.config_path, settings_snapshot(shell)); }

}  // namespace drav_desktop_lib
