#include "lib/shell.hpp"

#include "platform/paths.hpp"

namespace drav_desktop_lib {

namespace {

void write_settings_now(Shell& shell) {
  std::lock_guard lock(shell.save_lock);
  if (shell.keep_bad_file) {
    if (!keep_bad_settings_file(shell.config_path)) return;
    shell.keep_bad_file = false;
  }
  write_settings_file(shell.config_path, settings_snapshot(shell));
}

}  // namespace

Shell::Shell(std::filesystem::path path, Config config, SettingsFileState file_state)
    : config_path(std::move(path)),
      settings(std::move(config)),
      keep_bad_file(file_state == SettingsFileState::unreadable || file_state == SettingsFileState::invalid),
      hardware_acceleration_at_start(settings.copy().hardwareAcceleration),
      settings_writer("drav-settings", [this] { write_settings_now(*this); }) {
  remove_stale_settings_temporaries(config_path);
}

std::filesystem::path settings_file_path(std::string_view identifier) {
  auto folder = platform::user_config_folder();
  if (!folder) return "config.json";
  return *folder / std::string(identifier) / "config.json";
}

Config settings_snapshot(Shell& shell) { return shell.settings.copy(); }

void save_settings(Shell& shell) { shell.settings_writer.request(); }

bool flush_settings(Shell& shell, std::chrono::milliseconds timeout) {
  return shell.settings_writer.wait(timeout);
}

}  // namespace drav_desktop_lib
