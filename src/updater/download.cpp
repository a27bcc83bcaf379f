#include "updater/download.hpp"
#include "platform/thread.hpp"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <source_location>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/build_settings.hpp"
#include "lib/main_window.hpp"
#include "lib/shell.hpp"
#include "platform/fatal.hpp"
#include "platform/paths.hpp"
#include "platform/window.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"

namespace drav_desktop_lib {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- digest ----

struct Sha512::Ctx {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> md{g_checksum_new(G_CHECKSUM_SHA512),
                                                            &g_checksum_free};
};

Sha512::Sha512() : ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->md) platform::fatal("the SHA-512 digest could not be set up");
}

Sha512::~Sha512() = default;

void Sha512::update(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  g_checksum_update(ctx_->md.get(), reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
}

std::string Sha512::finish_base64() {
  constexpr gsize sha512_size = 64;
  std::array<guchar, sha512_size> digest{};
  gsize length = digest.size();
  g_checksum_get_digest(ctx_->md.get(), digest.data(), &length);
  if (length != sha512_size) platform::fatal("SHA-512 final failed");
  std::unique_ptr<gchar, decltype(&g_free)> text{g_base64_encode(digest.data(), length), &g_free};
  return std::string(text.get());
}

std::string sha512_base64(std::span<const std::byte> bytes) {
  Sha512 digest;
  digest.update(bytes);
  return digest.finish_base64();
}

bool matches_published_digest(std::span<const std::byte> bytes, std::string_view expected_sha512) {
  return sha512_base64(bytes) == expected_sha512;
}

// ---- files ----

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::expected<fs::path, std::string> update_folder(std::string_view identifier) {
  std::optional<fs::path> cache = platform::user_cache_folder();
  if (!cache) return std::unexpected(std::string("the user's cache folder could not be determined"));
  return *cache / std::string(identifier) / download_folder_name;
}

std::optional<DownloadFiles> download_files(const fs::path& folder, std::string_view feed_path) {
  // is_installer_name refuses separators, "..", control characters and
  // anything not ending in ".exe", so the name is its own last component.
  if (!is_installer_name(feed_path)) return std::nullopt;
  const std::string name(feed_path);
  const fs::path as_path(name);
  if (as_path.filename() != as_path) return std::nullopt;
  DownloadFiles files;
  files.folder = folder;
  files.target = files.folder / name;
  // The last four characters are ".exe" in whatever case the feed wrote.
  files.partial = files.folder / (name.substr(0, name.size() - 4) + ".part");
  return files;
}

std::expected<void, std::string> check_update_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string("the update folder is not a folder"));
  if (info.st_uid != ::geteuid())
    return std::unexpected(std::string("the update folder belongs to another user"));
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return std::unexpected(std::string("the update folder is open to other users"));
  return {};
}

std::expected<void, std::string> prepare_download_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // Exactly 0700, whatever the umask took away. The parent is the user's
    // own, so the name still is the folder just made.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  } else if (errno != EEXIST) {
    return std::unexpected(errno_text(errno));
  }
  return check_update_folder(folder);
}

namespace {

Guarded<std::optional<VerifiedInstaller>>& verified_installer() {
  static Guarded<std::optional<VerifiedInstaller>> record;
  return record;
}

}  // namespace

void record_verified_installer(VerifiedInstaller installer) {
  verified_installer().replace(std::move(installer));
}

std::optional<VerifiedInstaller> recorded_installer(const fs::path& path) {
  std::optional<VerifiedInstaller> record = verified_installer().copy();
  if (!record || record->path != path) return std::nullopt;
  return record;
}

std::string oversized_download_message(std::uint64_t announced_size) {
  return "Download failed (response body is larger than " + std::to_string(announced_size) + " bytes).";
}

std::uint32_t download_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0 || received >= total) return 99;
  const auto percent = static_cast<unsigned __int128>(received) * 100 / total;
  return static_cast<std::uint32_t>(percent > 99 ? 99 : percent);
}

std::optional<std::string> io_error_text(const std::error_code& result) {
  if (!result) return std::nullopt;
  return result.message();
}

namespace {

// Claims the download for update: when the stored state still allows a
// start, stores "downloading" at 0 % in the same step and gives that status.
std::optional<UpdateStatus> claim_download(Guarded<UpdateStatus>& stored, const std::string& version) {
  return stored.with([&](UpdateStatus& status) -> std::optional<UpdateStatus> {
    if (status.state != update_state::available && status.state != update_state::error) return std::nullopt;
    status = UpdateStatus{.state = update_state::downloading, .version = version, .percent = 0u};
    return status;
  });
}

DownloadActions app_actions(platform::AppHandle app) {
  return DownloadActions{
      .publish = [app](UpdateStatus status) { publish_update_status(app, std::move(status)); },
      .show_updater_window = [app] { show_updater_window(app); },
      .install_update = [app] { install_update(app); },
      .spawn_error_close = [app] { spawn_error_close(app); },
      .start_download =
          [app](UpdateInfo update) {
            platform::start_thread("drav-download", [app, update = std::move(update)]() mutable {
              run_update_download(app, std::move(update));
            });
          },
  };
}

}  // namespace

// ---- start ----

UpdateStatus start_update_download(Shell& shell, const DownloadActions& actions) {
  const UpdateStatus current = shell.status.copy();
  if (current.state == update_state::ready) {
    actions.install_update();
    return current;
  }
  if (current.state != update_state::available && current.state != update_state::error) return current;
  std::optional<UpdateInfo> update = shell.pending_update.copy();
  if (!update) return current;

  // A second start (the tray and the page at once) finds "downloading" here
  // and starts nothing.
  std::optional<UpdateStatus> claimed = claim_download(shell.status, update->version);
  if (!claimed) return shell.status.copy();

  shell.install_when_downloaded.store(true);
  actions.publish(std::move(*claimed));
  actions.show_updater_window();
  actions.start_download(std::move(*update));
  return shell.status.copy();
}

UpdateStatus start_update_download(platform::AppHandle app) {
  return start_update_download(app.state<Shell>(), app_actions(app));
}

// ---- the download ----

void publish_download_complete(const std::function<void(UpdateStatus)>& publish, const std::string& version) {
  publish(UpdateStatus{.state = update_state::downloading, .version = version, .percent = 100u});
}

namespace {

// A file descriptor, closed at the end of its scope unless closed before.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes now: 0, or the error number of a close that failed. The
  // descriptor is gone either way (an interrupted close included, on Linux).
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Writes all of bytes; a write cut short by a signal goes on with the rest.
std::expected<void, std::string> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (written == 0) return std::unexpected(errno_text(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// A new partial file of our own. A stale one is removed first, and the open
// makes a new file or fails: whatever was put at the name in between (a
// link to a file elsewhere, for one) is never followed or written to.
std::expected<int, std::string> create_partial(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return fd;
}

// The body received so far and where it goes.
struct Transfer {
  const DownloadFiles* files = nullptr;
  Descriptor file;
  Sha512 digest;
  std::uint64_t received = 0;
  std::optional<std::string> failure;  // why the sink stopped the transfer
  bool oversized = false;

  bool open() {
    if (file) return true;
    auto created = create_partial(files->partial);
    if (!created) {
      failure = std::move(created.error());
      return false;
    }
    file.reset(*created);
    return true;
  }

  // Closes and removes the partial file, if there is one.
  void discard() {
    if (!file) return;
    (void)file.close();
    (void)::unlink(files->partial.c_str());
  }
};

// The message a download ends with, or the verified installer.
std::expected<VerifiedInstaller, std::string> fetch_installer(
    const UpdateInfo& update, const DownloadSettings& settings,
    const std::function<void(UpdateStatus)>& publish) {
  const auto folder = update_folder(settings.identifier);
  if (!folder) return std::unexpected(folder.error());
  const std::optional<DownloadFiles> files = download_files(*folder, update.path);
  // The check refuses such names already; this keeps the download safe on its own.
  if (!files) return std::unexpected(std::string(feed_unreadable_message));
  if (auto ready = prepare_download_folder(files->folder); !ready)
    return std::unexpected(std::move(ready.error()));

  // A size of 0 says nothing, as for the progress.
  const std::optional<std::uint64_t> announced = update.size && *update.size > 0 ? update.size : std::nullopt;
  Transfer transfer;
  transfer.files = &*files;
  Clock::time_point last_report = Clock::now();

  // The partial file is made with the first piece of the body (or at the end
  // for an empty one), so a request that fails leaves no file.
  const HttpChunkSink on_chunk = [&](std::span<const std::byte> piece) {
    if (announced && piece.size() > *announced - transfer.received) {
      transfer.oversized = true;
      transfer.failure = oversized_download_message(*announced);
      return false;
    }
    if (!transfer.open()) return false;
    transfer.digest.update(piece);
    if (auto written = write_all(transfer.file.get(), piece); !written) {
      transfer.failure = std::move(written.error());
      return false;
    }
    transfer.received += piece.size();
    return true;
  };
  const HttpProgressSink on_progress = [&](std::uint64_t, std::optional<std::uint64_t> content_length) {
    const std::optional<std::uint64_t> total = content_length ? content_length : update.size;
    if (!total || *total == 0) return;
    const Clock::time_point now = Clock::now();
    if (now - last_report <= settings.progress_interval) return;
    last_report = now;
    publish(UpdateStatus{.state = update_state::downloading,
                         .version = update.version,
                         .percent = download_percent(transfer.received, *total)});
  };

  HttpOptions options = settings.http;
  // The installer is trusted by the feed's digest alone; what was asked for
  // over https is not taken over http.
  options.refuse_https_to_http = true;
  auto head = http_agent(options).download(update_feed_url(settings.feed_location, update.path), on_chunk,
                                           on_progress);
  if (!head) {
    const HttpError& error = head.error();
    if (error.kind == HttpFailure::aborted && transfer.failure) {
      if (transfer.oversized) transfer.discard();
      return std::unexpected(std::move(*transfer.failure));
    }
    if (error.kind == HttpFailure::request) return std::unexpected("Download failed (" + error.text + ").");
    return std::unexpected("Download interrupted (" + error.text + ").");
  }
  if (!transfer.open()) return std::unexpected(std::move(*transfer.failure));

  struct stat written {};
  if (::fstat(transfer.file.get(), &written) != 0) return std::unexpected(errno_text(errno));
  if (const int error = transfer.file.close(); error != 0) return std::unexpected(errno_text(error));
  if (transfer.digest.finish_base64() != update.sha512) {
    (void)::unlink(files->partial.c_str());
    return std::unexpected(std::string(digest_mismatch_message));
  }

  std::error_code ec;
  fs::remove(files->target, ec);  // a failure shows in the rename
  ec.clear();
  // The rename keeps the inode: the identity is the one of the file written.
  fs::rename(files->partial, files->target, ec);
  if (auto text = io_error_text(ec)) return std::unexpected(std::move(*text));
  return VerifiedInstaller{.path = files->target,
                           .identity = FileIdentity{.device = written.st_dev, .inode = written.st_ino}};
}

}  // namespace

void run_update_download(Shell& shell, const UpdateInfo& update, const DownloadSettings& settings,
                         const DownloadActions& actions) {
  auto installer = fetch_installer(update, settings, actions.publish);
  if (!installer) {
    shell.install_when_downloaded.exchange(false);
    actions.publish(UpdateStatus{
        .state = update_state::error, .version = update.version, .message = std::move(installer.error())});
    actions.spawn_error_close();
    return;
  }
  publish_download_complete(actions.publish, update.version);
  record_verified_installer(*installer);
  shell.downloaded_installer.replace(std::move(installer->path));
  actions.publish(UpdateStatus{.state = update_state::ready, .version = update.version});
  // When two downloads end, only the first to get here installs.
  if (shell.install_when_downloaded.exchange(false)) actions.install_update();
}

void run_update_download(platform::AppHandle app, UpdateInfo update) {
  const DownloadSettings settings{
      .feed_location = std::string(build::update_feed),
      .identifier = app.context().config.identifier,
  };
  run_update_download(app.state<Shell>(), update, settings, app_actions(app));
}

// ---- error close ----

void close_updater_after_error(Guarded<UpdateStatus>& status, const std::function<void()>& wait,
                               const std::function<void()>& close_updater_and_show_main) {
  wait();
  const bool still_failed =
      status.with([](const UpdateStatus& stored) { return stored.state == update_state::error; });
  if (still_failed) close_updater_and_show_main();
}

void close_updater_after_error(platform::AppHandle app) {
  close_updater_after_error(
      app.state<Shell>().status, [] { std::this_thread::sleep_for(error_close_delay); },
      [app] {
        if (auto updater = platform::get_window(app, std::string(updater_window_label)))
          (void)updater->close();
        show_main_window(app);
      });
}

void spawn_error_close(platform::AppHandle app) {
  platform::start_thread("drav-updater-close", [app] { close_updater_after_error(app); });
}

// ---- command ----

platform::Task<void> download_update(platform::Invoke call) {
  const UpdateStatus status = start_update_download(call.app);
  answer_update_status(call.responder, status);
  co_return;
}

}  // namespace drav_desktop_lib
