#include "updater/download.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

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
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha512::Sha512() : ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha512(), nullptr) != 1)
    platform::fatal("the SHA-512 digest could not be set up");
}

Sha512::~Sha512() = default;

void Sha512::update(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1)
    platform::fatal("SHA-512 update failed");
}

std::string Sha512::finish_base64() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), &length) != 1)
    platform::fatal("SHA-512 final failed");
  // 4 characters per 3 bytes, rounded up, plus the terminating NUL.
  std::array<unsigned char, (EVP_MAX_MD_SIZE + 2) / 3 * 4 + 1> text{};
  const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written));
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

std::optional<DownloadFiles> download_files(const fs::path& temp_folder, std::string_view feed_path) {
  // is_installer_name refuses separators, "..", control characters and
  // anything not ending in ".exe", so the name is its own last component.
  if (!is_installer_name(feed_path)) return std::nullopt;
  const std::string name(feed_path);
  const fs::path as_path(name);
  if (as_path.filename() != as_path) return std::nullopt;
  DownloadFiles files;
  files.folder = temp_folder / download_folder_name;
  files.target = files.folder / name;
  // The last four characters are ".exe" in whatever case the feed wrote.
  files.partial = files.folder / (name.substr(0, name.size() - 4) + ".part");
  return files;
}

std::expected<void, std::string> prepare_download_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (status.type() != fs::file_type::directory)
    return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
  // Only the owner may change a folder's mode: a folder made by another user
  // fails here rather than being written into.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace | fs::perm_options::nofollow, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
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

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Writes all of bytes; a write cut short by a signal goes on with the rest.
std::expected<void, std::string> write_all(std::FILE* file, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    errno = 0;
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    bytes = bytes.subspan(written);
    if (bytes.empty()) break;
    const int error = errno;
    if (error == EINTR) {
      std::clearerr(file);
      continue;
    }
    return std::unexpected(errno_text(error != 0 ? error : EIO));
  }
  return {};
}

// The partial file, made (or emptied) on first use.
std::expected<File, std::string> create_partial(const fs::path& path) {
  errno = 0;
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  // Unbuffered: libcurl already hands over pieces of up to 256 KiB.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

// Claims the download for update: when the stored state still allows a
// start, stores "downloading" at 0 % in the same step and gives that status.
std::optional<UpdateStatus> claim_download(Guarded<UpdateStatus>& stored, const std::string& version) {
  return stored.with([&](UpdateStatus& status) -> std::optional<UpdateStatus> {
    if (status.state != update_state::available && status.state != update_state::error) return std::nullopt;
    status = UpdateStatus{.state = update_state::downloading, .version = version, .percent = 0u};
    return status;
  });
}

void start_thread(const char* what, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    platform::fatal(std::string("the ") + what + " thread could not be started: " + error.what());
  }
}

DownloadActions app_actions(platform::AppHandle app) {
  return DownloadActions{
      .publish = [app](UpdateStatus status) { publish_update_status(app, std::move(status)); },
      .show_updater_window = [app] { show_updater_window(app); },
      .install_update = [app] { install_update(app); },
      .spawn_error_close = [app] { spawn_error_close(app); },
      .start_download =
          [app](UpdateInfo update) {
            start_thread("download", [app, update = std::move(update)]() mutable {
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

// The body received so far and where it goes.
struct Transfer {
  const DownloadFiles* files = nullptr;
  File file;
  Sha512 digest;
  std::optional<std::string> failure;  // why the sink stopped the transfer

  bool open() {
    if (file) return true;
    auto created = create_partial(files->partial);
    if (!created) {
      failure = std::move(created.error());
      return false;
    }
    file = std::move(*created);
    return true;
  }
};

// The message a download ends with, or the downloaded file's path.
std::expected<fs::path, std::string> fetch_installer(const UpdateInfo& update,
                                                     const DownloadSettings& settings,
                                                     const std::function<void(UpdateStatus)>& publish) {
  const std::optional<DownloadFiles> files = download_files(settings.temp_folder, update.path);
  if (!files) return std::unexpected(std::string(bad_installer_name_message));
  if (auto ready = prepare_download_folder(files->folder); !ready)
    return std::unexpected(std::move(ready.error()));

  Transfer transfer;
  transfer.files = &*files;
  std::uint64_t received = 0;
  Clock::time_point last_report = Clock::now();

  // The partial file is made with the first piece of the body (or at the end
  // for an empty one), so a request that fails leaves no file.
  const HttpChunkSink on_chunk = [&](std::span<const std::byte> piece) {
    if (!transfer.open()) return false;
    transfer.digest.update(piece);
    if (auto written = write_all(transfer.file.get(), piece); !written) {
      transfer.failure = std::move(written.error());
      return false;
    }
    received += piece.size();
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
                         .percent = download_percent(received, *total)});
  };

  auto head = http_agent(settings.http)
                  .download(update_feed_url(settings.feed_location, update.path), on_chunk, on_progress);
  if (!head) {
    const HttpError& error = head.error();
    if (error.kind == HttpFailure::aborted && transfer.failure)
      return std::unexpected(std::move(*transfer.failure));
    if (error.kind == HttpFailure::request) return std::unexpected("Download failed (" + error.text + ").");
    return std::unexpected("Download interrupted (" + error.text + ").");
  }
  if (!transfer.open()) return std::unexpected(std::move(*transfer.failure));

  errno = 0;
  const int closed = std::fclose(transfer.file.release());
  if (closed != 0) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  if (transfer.digest.finish_base64() != update.sha512) {
    std::error_code ignored;
    fs::remove(files->partial, ignored);
    return std::unexpected(std::string(digest_mismatch_message));
  }

  std::error_code ec;
  fs::remove(files->target, ec);  // a failure shows in the rename
  ec.clear();
  fs::rename(files->partial, files->target, ec);
  if (auto text = io_error_text(ec)) return std::unexpected(std::move(*text));
  return files->target;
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
  shell.downloaded_installer.replace(std::move(*installer));
  actions.publish(UpdateStatus{.state = update_state::ready, .version = update.version});
  // When two downloads end, only the first to get here installs.
  if (shell.install_when_downloaded.exchange(false)) actions.install_update();
}

void run_update_download(platform::AppHandle app, UpdateInfo update) {
  const DownloadSettings settings{
      .feed_location = std::string(build::update_feed),
      .temp_folder = platform::temp_folder(),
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
  start_thread("error-close", [app] { close_updater_after_error(app); });
}

// ---- command ----

platform::Task<void> download_update(platform::Invoke call) {
  const UpdateStatus status = start_update_download(call.app);
  answer_update_status(call.responder, status);
  co_return;
}

}  // namespace drav_desktop_lib
