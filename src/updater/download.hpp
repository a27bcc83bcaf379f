// The installer download: fetches the file the feed names into the update
// folder in the user's own cache folder, digests it while writing, and
// accepts it only when its SHA-512 matches the published one; then hands over
// to the installation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "lib/guarded.hpp"
#include "lib/http.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "platform/runtime.hpp"
#include "updater/update_status.hpp"

namespace drav_desktop_lib {

struct Shell;

inline constexpr std::string_view download_folder_name = "DRAV-update";
inline constexpr std::string_view digest_mismatch_message =
    "The download didn't match the published update, so it wasn't installed.";
inline constexpr std::chrono::milliseconds progress_interval{250};
inline constexpr std::chrono::milliseconds error_close_delay{4500};

// SHA-512 over bytes fed in pieces, given as standard padded Base64
// (88 characters, the last two "=").
class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;

  void update(std::span<const std::byte> bytes);
  // Ends the digest; call once.
  std::string finish_base64();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha512_base64(std::span<const std::byte> bytes);

// Whether bytes are what the feed published: the Base64 text of their
// SHA-512 equals expected_sha512 byte for byte (no trimming, no decoding,
// so hexadecimal or unpadded forms never match).
bool matches_published_digest(std::span<const std::byte> bytes, std::string_view expected_sha512);

// The folder an installer waits in from its download to its start:
// <the user's cache folder>/<identifier>/DRAV-update. The one place that
// names it; the error when the system gives no cache folder.
std::expected<std::filesystem::path, std::string> update_folder(std::string_view identifier);

// Where one download writes.
struct DownloadFiles {
  std::filesystem::path folder;   // the update folder
  std::filesystem::path target;   // folder / the installer's name
  std::filesystem::path partial;  // the same name with ".part" in place of ".exe"

  bool operator==(const DownloadFiles&) const = default;
};

// The files for the feed's path, which comes from outside: it must be a bare
// file name ending in ".exe" (any case) with no "/", "\", "..", or control
// character, so it cannot name anything outside the update folder. None for
// any other path.
std::optional<DownloadFiles> download_files(const std::filesystem::path& folder, std::string_view feed_path);

// Whether folder may hold an installer, or why not: as it stands (a link is
// refused) it must be a folder owned by this process's user that no one else
// may enter, read or change. Whoever could change it could change the
// program that is started from it, with this user's rights.
std::expected<void, std::string> check_update_folder(const std::filesystem::path& folder);

// Creates the update folder's parents as needed and the folder itself with
// mode 0700, then gives check_update_folder's answer: a folder that was
// already there is used only as it is, never repaired. The error is the
// operating system's text or the check's reason.
std::expected<void, std::string> prepare_download_folder(const std::filesystem::path& folder);

// Which file a path named at some moment: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// An installer whose digest was checked, as it was put in place.
struct VerifiedInstaller {
  std::filesystem::path path;
  FileIdentity identity;

  bool operator==(const VerifiedInstaller&) const = default;
};

// The last installer a download verified in this process, kept for the
// installation, which starts it only while its path still names that file.
void record_verified_installer(VerifiedInstaller installer);
std::optional<VerifiedInstaller> recorded_installer(const std::filesystem::path& path);

// The message of a body longer than the size the feed announced.
std::string oversized_download_message(std::uint64_t announced_size);

// The download's progress in percent: the whole part of received * 100 /
// total, at most 99 (100 is published only once the file is in place).
std::uint32_t download_percent(std::uint64_t received, std::uint64_t total);

// None for a success, the operating system's text for a failure.
std::optional<std::string> io_error_text(const std::error_code& result);

// What a download needs besides the shell state.
struct DownloadSettings {
  std::string feed_location;
  std::string identifier;  // the application's, naming its folder in the cache
  HttpOptions http{};      // a redirect from https to http is refused whatever this says
  std::chrono::milliseconds progress_interval = drav_desktop_lib::progress_interval;
};

// Where a download reaches out of the updater's state: publication, the
// updater window, the installation and the error-close step.
struct DownloadActions {
  std::function<void(UpdateStatus)> publish;
  std::function<void()> show_updater_window;
  std::function<void()> install_update;
  std::function<void()> spawn_error_close;
  // Runs the download of the given update on a thread of its own.
  std::function<void(UpdateInfo)> start_download;
};

// Starts a download when the state allows it: in "ready" installs instead;
// in "available" or "error" with an update pending, publishes "downloading"
// at 0 %, shows the updater window and starts the download thread; otherwise
// does nothing. Testing the state and claiming "downloading" is one step
// under the status lock, so two starts at once give one download. Gives the
// stored status afterwards (before any work, when nothing was started).
UpdateStatus start_update_download(Shell& shell, const DownloadActions& actions);

// The same with the platform's windows and a detached download thread.
// Event-loop thread (tray) or a runtime worker (command).
UpdateStatus start_update_download(platform::AppHandle app);

// One download from request to "ready" (then the installation, when this is
// the end that finds install_when_downloaded set) or to "error" (then the
// error-close step). Blocking; everything it has to say is published.
//
// The partial file is made with the first piece of the body, a stale one
// removed first, and opened so that it cannot be anything but a new file of
// our own (never a link's target). A body longer than the feed's size (when
// the feed gives one that is not 0) stops the download and leaves no file.
void run_update_download(Shell& shell, const UpdateInfo& update, const DownloadSettings& settings,
                         const DownloadActions& actions);

// The body of the download thread, with the built-in feed location and the
// application's identifier.
void run_update_download(platform::AppHandle app, UpdateInfo update);

// Publishes {"downloading", version, 100}.
void publish_download_complete(const std::function<void(UpdateStatus)>& publish, const std::string& version);

// Waits, then closes the updater and brings the main window back when the
// stored state is still exactly "error"; does nothing otherwise.
void close_updater_after_error(Guarded<UpdateStatus>& status, const std::function<void()>& wait,
                               const std::function<void()>& close_updater_and_show_main);

// The body of the error-close thread: 4.5 s, then the step above with the
// windows "updater" (closed when it exists) and "main" (shown).
void close_updater_after_error(platform::AppHandle app);

// Starts close_updater_after_error on a detached thread. Any thread.
void spawn_error_close(platform::AppHandle app);

// Command "download_update": start_update_download's status as answer text.
platform::Task<void> download_update(platform::Invoke call);

}  // namespace drav_desktop_lib
