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

namespace drav_desktop_lib {

inline constexpr std::string_view updater_window_label = "updater";
inline constexpr std::string_view updater_page = "updater.html";

// The folder the download leaves the installer in: the temporary folder's
// "DRAV-update".
std::filesystem::path update_folder();

// The installer's command line: its path, then "/S", "/R", "/UPDATE".
std::vector<std::string> installer_command(const std::filesystem::path& installer);

// Why installer must not be started, or nothing when it may: it has to be a
// regular file (not a link) whose folder is folder itself (links resolved),
// and folder must be a real folder that no other user can write to.
std::expected<void, std::string> check_installer_file(const std::filesystem::path& installer,
                                                      const std::filesystem::path& folder);

// Checks installer against folder, makes it executable for its owner and
// starts it detached with installer_command. The error is the system's text.
std::expected<void, std::string> start_installer(const std::filesystem::path& installer,
                                                 const std::filesystem::path& folder);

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
// thread. Does nothing without an installer or while an installation is
// already under way. Any thread.
void install_update(platform::AppHandle app);

// The body of the installer thread: "restarting", then the installer start
// and the exit with code 0, or "error" and the error close.
void run_installer(platform::AppHandle app, std::filesystem::path installer,
                   std::optional<std::string> version);

// Command "restart_to_update": installs when the stored state is "ready";
// answers null in every case.
platform::Task<void> restart_to_update(platform::Invoke call);

}  // namespace drav_desktop_lib
