#include "updater/install.hpp"
#include "platform/thread.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/shell.hpp"
#include "platform/fatal.hpp"
#include "platform/process.hpp"
#include "updater/download.hpp"
#include "updater/update_status.hpp"

namespace drav_desktop_lib {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view main_label = "main";
constexpr std::string_view not_verified_message = "the installer is not the file that was verified";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

void publish_start_failure(platform::AppHandle app, const std::optional<std::string>& version,
                           const std::string& reason) {
  app.state<Shell>().installation_under_way.store(false);
  publish_update_status(app, installer_start_failure(version, reason));
  spawn_error_close(app);
}

FileIdentity identity_of(const struct stat& info) {
  return FileIdentity{.device = info.st_dev, .inode = info.st_ino};
}

// The rules for the installer's own entry, as lstat or fstat gives it.
std::expected<void, std::string> check_installer_entry(const struct stat& info,
                                                       const FileIdentity& verified) {
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("the installer is not a regular file"));
  if (info.st_uid != ::geteuid())
    return std::unexpected(std::string("the installer belongs to another user"));
  if (identity_of(info) != verified) return std::unexpected(std::string(not_verified_message));
  return {};
}

// Adds the owner's execute bit through a descriptor of the file, checked
// once more as opened, so that the mode of no other file changes.
std::expected<void, std::string> make_executable(const fs::path& program, const FileIdentity& verified) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::expected<void, std::string> result{};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result = std::unexpected(errno_text(errno));
  } else {
    result = check_installer_entry(info, verified);
    if (result && ::fchmod(fd, (info.st_mode & 07777) | S_IXUSR) != 0)
      result = std::unexpected(errno_text(errno));
  }
  ::close(fd);
  return result;
}

}  // namespace

std::vector<std::string> installer_command(const fs::path& installer) {
  return {installer.string(), "/S", "/R", "/UPDATE"};
}

std::expected<void, std::string> check_installer_file(const VerifiedInstaller& installer,
                                                      const fs::path& folder) {
  // Whoever may change the folder may change the program we are about to run.
  if (auto checked = check_update_folder(folder); !checked) return checked;

  struct stat info {};
  if (::lstat(installer.path.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("the installer is not a regular file"));

  std::error_code error;
  const fs::path real_folder = fs::canonical(folder, error);
  if (error) return std::unexpected(error.message());
  const fs::path real_parent = fs::canonical(fs::absolute(installer.path, error).parent_path(), error);
  if (error) return std::unexpected(error.message());
  if (real_parent != real_folder)
    return std::unexpected(std::string("the installer is not in the update folder"));
  return check_installer_entry(info, installer.identity);
}

std::expected<void, std::string> start_installer(const VerifiedInstaller& installer, const fs::path& folder) {
  if (auto checked = check_installer_file(installer, folder); !checked) return checked;
  // An absolute path: the platform searches PATH only for bare names.
  std::error_code error;
  const fs::path program = fs::absolute(installer.path, error);
  if (error) return std::unexpected(error.message());

  if (auto executable = make_executable(program, installer.identity); !executable) return executable;
  if (auto started = platform::start_program(installer_command(program)); !started)
    return std::unexpected(started.error().message());
  return {};
}

UpdateStatus installer_start_failure(const std::optional<std::string>& version, std::string_view reason) {
  return UpdateStatus{.state = update_state::error,
                      .version = version,
                      .message = "Couldn't start the installer (" + std::string(reason) + ")."};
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
  options.resizable = false;
  options.maximizable = false;
  options.centered = true;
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
  if (shell.installation_under_way.exchange(true)) return;
  const std::optional<std::string> version = shell.status.with([](UpdateStatus& s) { return s.version; });

  show_updater_window(app);
  push_to_updater(app, page_only_status(update_state::installing, version));
  platform::start_thread("drav-installer", [app, installer = std::move(*installer), version] {
    run_installer(app, installer, version);
  });
}

void run_installer(platform::AppHandle app, fs::path installer, std::optional<std::string> version) {
  std::this_thread::sleep_for(900ms);
  push_to_updater(app, page_only_status(update_state::restarting, version));
  std::this_thread::sleep_for(600ms);
  const auto folder = update_folder(app.context().config.identifier);
  const std::optional<VerifiedInstaller> verified = recorded_installer(installer);
  std::expected<void, std::string> started{};
  if (!folder)
    started = std::unexpected(folder.error());
  else if (!verified)
    started = std::unexpected(std::string(not_verified_message));
  else
    started = start_installer(*verified, *folder);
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
