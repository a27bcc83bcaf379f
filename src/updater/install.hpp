// Ending an update: the updater window, the start of the verified installer
// and the page command that asks for it.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "platform/runtime.hpp"
#include "platform/window.hpp"
#include "updater/download.hpp"
#include "updater/update_status.hpp"

namespace drav_desktop_lib {

inline constexpr std::string_view updater_window_label = "updater";
inline constexpr std::string_view updater_page = "updater.html";

// The installer's command line: its path, then "/S", "/R", "/UPDATE".
std::vector<std::string> installer_command(const std::filesystem::path& installer);

// Why installer must not be started, or nothing when it may: folder must
// pass check_update_folder, and installer, as it stands (a link is refused),
// must be a regular file owned by this user whose folder is folder itself
// (links resolved) and which is still the very file that was verified (the
// same device and inode).
std::expected<void, std::string> check_installer_file(const VerifiedInstaller& installer,
                                                      const std::filesystem::path& folder);

// Checks installer against folder, makes it executable for its owner and
// starts that file itself (never through a shell) detached with
// installer_command. The error is the system's text, the exec's included
// ("Exec format error" for a file of no executable format), or the check's
// reason.
std::expected<void, std::string> start_installer(const VerifiedInstaller& installer,
                                                 const std::filesystem::path& folder);

// The "error" status of a start that failed for reason:
// "Couldn't start the installer (<reason>)."
UpdateStatus installer_start_failure(const std::optional<std::string>& version, std::string_view reason);

// {"state": state, "version": version or null}: the page-only statuses
// "installing" and "restarting".
nlohmann::json page_only_status(std::string_view state, const std::optional<std::string>& version);

// The script run in the updater window at each page load: once the page has
// loaded it hands status to window.dravUpdate.
std::string updater_page_hook(const nlohmann::json& status);

// The updater window's parameters, with status as the value its page gets
// when it has loaded.
platform::WindowOptions updater_window_options(const nlohmann::json& status);

// Creates the updater window and hides the main window, or shows and focuses
// the existing updater window. Never fails towards the caller. Any thread.
void show_updater_window(platform::AppHandle app);

// Starts the installation when a verified installer is recorded: shows the
// updater window, pushes "installing" and leaves the rest to the installer
// thread (one that cannot be started is fatal). Does nothing without an
// installer or while an installation is already under way. Any thread.
void install_update(platform::AppHandle app);

// The body of the installer thread: "restarting", then the start of the
// installer the download verified at that path, from the update folder, and
// the exit with code 0; or "error" and the error close.
void run_installer(platform::AppHandle app, std::filesystem::path installer,
                   std::optional<std::string> version);

// Command "restart_to_update": installs when the stored state is "ready";
// answers null in every case.
platform::Task<void> restart_to_update(platform::Invoke call);

}  // namespace drav_desktop_lib
