#include "updater/install.hpp"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/shell.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "updater/download.hpp"
#include "updater/update_status.hpp"

namespace drav_desktop_lib {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view main_label = "main";

// Set by the first install_update that finds an installer, so that a second
// request within the 1.5 s before the exit starts no second installer. Only
// a failed start clears it, since a successful one ends the process.
std::atomic<bool> installation_under_way{false};

std::string error_text(const std::error_code& error) { return error.message(); }

std::string start_failure_message(const std::string& reason) {
  return "Couldn't start the installer (" + reason + ").";
}

void publish_start_failure(platform::AppHandle app, const std::optional<std::string>& version,
                           const std::string& reason) {
  installation_under_way.store(false);
  publish_update_status(
      app, UpdateStatus{
               .state = update_state::error, .version = version, .message = start_failure_message(reason)});
  spawn_error_close(app);
}

}  // namespace

fs::path update_folder() { return platform::temp_folder() / download_folder_name; }

std::vector<std::string> installer_command(const fs::path& installer) {
  return {installer.string(), "/S", "/R", "/UPDATE"};
}

std::expected<void, std::string> check_installer_file(const fs::path& installer, const fs::path& folder) {
  std::error_code error;
  // The folder is checked as it stands (a link is refused): whoever may
  // change it may change the program we are about to run.
  const fs::file_status folder_status = fs::symlink_status(folder, error);
  if (error) return std::unexpected(error_text(error));
  if (!fs::is_directory(folder_status)) return std::unexpected("the update folder is not a folder");
  if ((folder_status.permissions() & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none)
    return std::unexpected("the update folder can be changed by other users");

  const fs::file_status file_status = fs::symlink_status(installer, error);
  if (error) return std::unexpected(error_text(error));
  if (!fs::is_regular_file(file_status)) return std::unexpected("the installer is not a regular file");

  const fs::path real_folder = fs::canonical(folder, error);
  if (error) return std::unexpected(error_text(error));
  const fs::path real_parent = fs::canonical(fs::absolute(installer, error).parent_path(), error);
  if (error) return std::unexpected(error_text(error));
  if (real_parent != real_folder) return std::unexpected("the installer is not in the update folder");
  return {};
}

std::expected<void, std::string> start_installer(const fs::path& installer, const fs::path& folder) {
  if (auto checked = check_installer_file(installer, folder); !checked) return checked;
  // An absolute path: the platform searches PATH only for bare names.
  std::error_code error;
  const fs::path program = fs::absolute(installer, error);
  if (error) return std::unexpected(error_text(error));
  fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add | fs::perm_options::nofollow, error);
  if (error) return std::unexpected(error_text(error));
  // The platform gives no reason for a refused start.
  if (!platform::spawn_detached(installer_command(program)))
    return std::unexpected("the system could not run it");
  return {};
}

json page_only_status(std::string_view state, const std::optional<std::string>& version) {
  json value = json::object();
  value["state"] = state;
  value["version"] = version ? json(*version) : json(nullptr);
  return value;
}

std::string updater_page_hook(const json& status) {
  // Runs at document start of every load of the page, so a reload gets the
  // same value again. "load" comes after the page's own script has defined
  // window.dravUpdate.
  return "addEventListener(\"load\",function(){" + updater_script(status) + "});";
}

platform::WindowOptions updater_window_options(const json& status) {
  platform::WindowOptions options;
  options.label = std::string(updater_window_label);
  options.url = platform::LocalPage{std::string(updater_page)};
  options.title = "Updating DRAV";
  options.inner_size = {300, 340};
  options.decorations = false;
  options.background = {14, 18, 32, 255};
  options.initialization_script = updater_page_hook(status);
  return options;
}

void show_updater_window(platform::AppHandle app) {
  // On the event-loop thread, so that the test for an existing window and the
  // creation cannot interleave with another caller's.
  app.run_on_main_wait([app] {
    if (auto existing = platform::get_window(app, std::string(updater_window_label))) {
      (void)existing->show();
      (void)existing->set_focus();
      return;
    }
    const UpdateStatus status = app.state<Shell>().status.copy();
    auto built = platform::build_window(app, updater_window_options(update_status_json(status)));
    if (!built) return;
    if (auto main = platform::get_window(app, std::string(main_label))) (void)main->hide();
  });
}

void install_update(platform::AppHandle app) {
  Shell& shell = app.state<Shell>();
  std::optional<fs::path> installer = shell.downloaded_installer.copy();
  if (!installer) return;
  if (installation_under_way.exchange(true)) return;
  const std::optional<std::string> version = shell.status.with([](UpdateStatus& s) { return s.version; });

  show_updater_window(app);
  push_to_updater(app, page_only_status(update_state::installing, version));
  try {
    std::thread(run_installer, app, std::move(*installer), version).detach();
  } catch (const std::system_error& error) {
    publish_start_failure(app, version, error.what());
  }
}

void run_installer(platform::AppHandle app, fs::path installer, std::optional<std::string> version) {
  std::this_thread::sleep_for(900ms);
  push_to_updater(app, page_only_status(update_state::restarting, version));
  std::this_thread::sleep_for(600ms);
  const auto started = start_installer(installer, update_folder());
  if (!started) {
    publish_start_failure(app, version, started.error());
    return;
  }
  // Before the exit, so that the main window's close handler lets it go.
  app.state<Shell>().quitting.store(true);
  app.exit(0);
}

platform::Task<void> restart_to_update(platform::Invoke call) {
  const platform::AppHandle app = call.app;
  const bool ready =
      app.state<Shell>().status.with([](UpdateStatus& s) { return s.state == update_state::ready; });
  // install_update waits for the event-loop thread to make the window, so it
  // runs on the blocking pool rather than holding a worker.
  if (ready) co_await platform::blocking(install_update, app);
  call.responder.resolve(nullptr);
}

}  // namespace drav_desktop_lib
