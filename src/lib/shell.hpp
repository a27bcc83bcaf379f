// The one shell state of the process, shared by every handler.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "lib/coalescing_job.hpp"
#include "lib/config.hpp"
#include "lib/guarded.hpp"
#include "updater/update_status.hpp"

namespace drav_desktop_lib {

// Each guarded field is locked on its own, never two at once, and never
// while a file is written, a window is asked for something or an event is
// published. The one exception is save_lock (see save_settings), which is
// held across a write and takes the settings lock inside it for the snapshot.
struct Shell {
  std::filesystem::path config_path;
  Guarded<Config> settings;
  // Held across a write's snapshot and the write, so that the write that
  // ends last also took the later snapshot.
  std::mutex save_lock;
  // Under save_lock: the settings file was unreadable or invalid at start,
  // and is to be kept as config.json.bad before a save replaces it.
  bool keep_bad_file = false;
  Guarded<UpdateStatus> status;
  Guarded<std::optional<UpdateInfo>> pending_update;
  Guarded<std::optional<std::filesystem::path>> downloaded_installer;
  Guarded<std::optional<std::string>> pending_invite;
  bool hardware_acceleration_at_start = true;
  std::atomic<bool> quitting{false};
  std::atomic<bool> install_when_downloaded{false};
  // Set by the first install request that finds an installer, so that a
  // second one in the moments before the exit starts no second installer.
  // Only a failed start clears it, since a successful one ends the process.
  std::atomic<bool> installation_under_way{false};
  // Writes the settings off the caller's thread. Last, so that it is the
  // first to go and waits for a write that still reads the fields above.
  CoalescingJob settings_writer;

  // config is what was read from path at start, file_state how the file
  // read. Removes the temporaries that saves cut short by a crash left
  // beside it.
  Shell(std::filesystem::path path, Config config, SettingsFileState file_state = SettingsFileState::missing);
};

// $XDG_CONFIG_HOME/<identifier>/config.json, or a bare "config.json" when
// the folder cannot be determined.
std::filesystem::path settings_file_path(std::string_view identifier);

Config settings_snapshot(Shell& shell);

// Asks for the current settings to be written and returns at once; the
// write runs on a thread of its own, and the saves asked for while it runs
// make one more write, of the settings as they are then. Failures are
// ignored. A file that was unreadable or invalid at start is first moved
// aside to config.json.bad; when that fails nothing is written, and the next
// save tries again.
void save_settings(Shell& shell);

// How long the process, as it ends, waits for the last saves to reach the disk.
inline constexpr std::chrono::milliseconds settings_flush_limit{3000};

// Waits at most timeout until the saves asked for before this call are
// written (or have failed). False when the time ran out first.
bool flush_settings(Shell& shell, std::chrono::milliseconds timeout = settings_flush_limit);

}  // namespace drav_desktop_lib
