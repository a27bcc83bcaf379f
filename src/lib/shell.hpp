// The one shell state of the process, shared by every handler.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/config.hpp"
#include "lib/guarded.hpp"
#include "updater/update_status.hpp"

namespace drav_desktop_lib {

// Each guarded field is locked on its own, never two at once, and never
// while a file is written, a window is asked for something or an event is
// published.
struct Shell {
  std::filesystem::path config_path;
  Guarded<Config> settings;
  Guarded<UpdateStatus> status;
  Guarded<std::optional<UpdateInfo>> pending_update;
  Guarded<std::optional<std::filesystem::path>> downloaded_installer;
  Guarded<std::optional<std::string>> pending_invite;
  bool hardware_acceleration_at_start = true;
  std::atomic<bool> quitting{false};
  std::atomic<bool> install_when_downloaded{false};

  Shell(std::filesystem::path path, Config config)
      : config_path(std::move(path)),
        settings(std::move(config)),
        hardware_acceleration_at_start(settings.copy().hardwareAcceleration) {}
};

// $XDG_CONFIG_HOME/<identifier>/config.json, or a bare "config.json" when
// the folder cannot be determined.
std::filesystem::path settings_file_path(std::string_view identifier);

Config settings_snapshot(Shell& shell);

// Writes the current settings; failures are ignored.
void save_settings(Shell& shell);

}  // namespace drav_desktop_lib
