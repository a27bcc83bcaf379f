/*
 * Tests the updater's download: first the plain rules (SHA-512 digest text, download file names,
 * percent, closing after an error, the cache folder), then run_update_download against a loopback
 * server, then start_update_download's choice of whether to start at all. The Download fixture
 * answers every request with reply_ under mutex_, points XDG_CACHE_HOME into a temporary folder,
 * records each published status and forwards it to shell_.status, and counts the window, install
 * and error-close actions. Calls to start_download are only recorded unless a test replaces that
 * action, and threads a test leaves in threads_ are joined in TearDown before the folder and the
 * variable are restored.
 */
#include "updater/download.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/shell.hpp"
#include "test_server.hpp"
#include "updater/install.hpp"

namespace drav_desktop_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SHA-512 of "abc" (FIPS 180-4 example), in Base64 and in hexadecimal.
constexpr std::string_view abc_base64 =
    "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
// The same digest in hexadecimal, used to show that hex text never matches.
constexpr std::string_view abc_hex =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
// SHA-512 of no bytes at all.
constexpr std::string_view empty_base64 =
    "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==";

// A view of the string's characters as bytes, with no copy: it is valid only while the text is.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The status a download of version 1.4.1 is expected to publish, the same version as update()
// gives.
UpdateStatus downloading(std::uint32_t percent) {
  return UpdateStatus{.state = update_state::downloading, .version = "1.4.1", .percent = percent};
}
const UpdateStatus ready{.state = update_state::ready, .version = "1.4.1"};

// ---- plain rules ----

TEST(Sha512Digest, GivesThePaddedBase64OfTheDigest) {
  EXPECT_EQ(sha512_base64(bytes_of("abc")), abc_base64);
  // An empty span is a valid input with a digest of its own.
  EXPECT_EQ(sha512_base64({}), empty_base64);

  // An empty piece between the others must leave the digest unchanged.
  Sha512 pieces;  // fed in pieces, as the download does
  pieces.update(bytes_of("a"));
  pieces.update({});
  pieces.update(bytes_of("bc"));
  EXPECT_EQ(pieces.finish_base64(), abc_base64);
}

TEST(Sha512Digest, OnlyTheExactBase64TextMatches) {
  struct Case {
    std::string expected;
    bool matches;
  };
  // The comparison is of exact text: hex, missing padding, added whitespace, changed case and the
  // empty string all fail.
  const std::string exact(abc_base64);
  const std::vector<Case> cases = {
      {exact, true},
      {std::string(abc_hex), false},
      {exact.substr(0, exact.size() - 2), false},  // without the two closing "="
      {exact + "\n", false},
      {" " + exact, false},
      {"3A81" + exact.substr(4), false},  // case matters
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(matches_published_digest(bytes_of("abc"), c.expected), c.matches);
  }
}

TEST(DownloadFiles, KeepTheFeedsNameInsideTheDownloadFolder) {
  const fs::path folder = "/home/u/.cache/chat.drav/DRAV-update";
  struct Case {
    std::string path;
    std::optional<std::string> target, partial;
  };
  // The partial name swaps the final ".exe", in any case, for ".part", so "a.b.Exe" gives
  // "a.b.part". Names with a separator of either kind, a drive, "..", a NUL or a newline, or
  // without a final ".exe", give no files at all.
  const std::vector<Case> cases = {
      {"Setup-1.4.1.exe", "Setup-1.4.1.exe", "Setup-1.4.1.part"},
      {"Setup 1.4.1.EXE", "Setup 1.4.1.EXE", "Setup 1.4.1.part"},
      {"a.b.Exe", "a.b.Exe", "a.b.part"},
      {"", {}, {}},
      {".exe/", {}, {}},
      {"../Setup.exe", {}, {}},
      {"..exe", {}, {}},
      {"sub/Setup.exe", {}, {}},
      {"/etc/Setup.exe", {}, {}},
      {"sub\\Setup.exe", {}, {}},
      {"C:\\Setup.exe", {}, {}},
      {std::string("Set\0up.exe", 10), {}, {}},
      {"Set\nup.exe", {}, {}},
      {"Setup.exe.zip", {}, {}},
      {"Setup", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto files = download_files(folder, c.path);
    ASSERT_EQ(files.has_value(), c.target.has_value());
    if (!files) continue;
    EXPECT_EQ(files->folder, folder);
    EXPECT_EQ(files->target, folder / *c.target);
    EXPECT_EQ(files->partial, folder / *c.partial);
  }
}

TEST(DownloadPercent, IsTheWholePartAndAtMost99) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t received, total;
    std::uint32_t percent;
  };
  // The whole part of received * 100 / total, held at 99: 1 of 3 gives 33 and 100 of 100 gives 99.
  // The cases near the 64-bit maximum expect the exact quotient, 49 for half, which multiplying
  // received by 100 first would overflow.
  const std::vector<Case> cases = {
      {0, 100, 0},    {1, 3, 33},         {2, 3, 66},         {99, 100, 99},           {100, 100, 99},
      {150, 100, 99}, {max / 2, max, 49}, {max - 1, max, 99}, {max / 100 + 1, max, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + "/" + std::to_string(c.total));
    EXPECT_EQ(download_percent(c.received, c.total), c.percent);
  }
}

TEST(ErrorClose, ClosesOnlyWhenTheStateIsStillError) {
  struct Case {
    std::string_view state_after_wait;
    bool closes;
  };
  const std::vector<Case> cases = {
      {update_state::error, true},     {update_state::downloading, false}, {update_state::ready, false},
      {update_state::checking, false}, {update_state::available, false},
  };
  // The wait callback stands in for whatever happens while waiting; close runs only if the state
  // is still error afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state_after_wait);
    Guarded<UpdateStatus> status(UpdateStatus{.state = update_state::error, .message = "x"});
    int closed = 0;
    // What happens during the wait (a new start, a check) decides.
    close_updater_after_error(
        status, [&] { status.replace(UpdateStatus{.state = c.state_after_wait}); }, [&] { ++closed; });
    EXPECT_EQ(closed, c.closes ? 1 : 0);
  }
}

// Sets or clears an environment variable for its lifetime.
class ScopedVariable {
 public:
  // The old value is kept, or none if the variable was unset, and the destructor restores exactly
  // that, unsetting it again. Copying is deleted so the restore happens only once.
  ScopedVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The password database's home for the effective user is the expected base once HOME is unset.
TEST(UpdateFolderPath, IsInTheUsersOwnCacheFolderNamedAfterTheApplication) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  const fs::path database_home = entry->pw_dir;
  struct Case {
    std::optional<std::string> cache_home, home;
    fs::path folder;
  };
  // XDG_CACHE_HOME is used only if absolute and not empty; otherwise HOME/.cache, and without HOME
  // the database's home; in every case followed by the identifier and DRAV-update.
  const std::vector<Case> cases = {
      {"/x/cache", "/home/u", "/x/cache/chat.drav/DRAV-update"},
      {std::nullopt, "/home/u", "/home/u/.cache/chat.drav/DRAV-update"},
      {"", "/home/u", "/home/u/.cache/chat.drav/DRAV-update"},
      {"relative/cache", "/home/u", "/home/u/.cache/chat.drav/DRAV-update"},  // the XDG rule: ignored
      {std::nullopt, std::nullopt, database_home / ".cache/chat.drav/DRAV-update"},
      {"/x/cache", std::nullopt, "/x/cache/chat.drav/DRAV-update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache_home.value_or("(unset)") + ", HOME " + c.home.value_or("(unset)"));
    const ScopedVariable cache_home("XDG_CACHE_HOME", c.cache_home);
    const ScopedVariable home("HOME", c.home);
    const auto folder = update_folder("chat.drav");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.folder);
  }
}

// ---- downloads against a loopback server ----

constexpr std::string_view identifier = "chat.drav.download-test";

// A server for the installer, a temporary folder as the user's cache folder,
// a shell state and a record of everything the download reaches out to.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "drav-download-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    temp_ = pattern;
    cache_home_.emplace("XDG_CACHE_HOME", (temp_ / "cache").string());
  }
  void TearDown() override {
    // Joined first so no download thread still writes into temp_ when it is removed; the
    // error_code keeps remove_all from throwing.
    for (std::thread& t : threads_) t.join();
    cache_home_.reset();
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  // The server's thread reads reply_ in its handler, hence the lock.
  void serve(http_test::Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  void serve_body(std::string body) {
    http_test::Reply reply;
    reply.body = std::move(body);
    serve(std::move(reply));
  }

  // The default digest is that of "abc", matching serve_body("abc"); no size means the feed gave
  // none.
  UpdateInfo update(std::string sha512 = std::string(abc_base64),
                    std::optional<std::uint64_t> size = {}) const {
    return UpdateInfo{
        .version = "1.4.1", .path = "Setup-1.4.1.exe", .sha512 = std::move(sha512), .size = size};
  }

  // feed_location is the server's root, so the update's path becomes the request target
  // "/Setup-1.4.1.exe". read_timeout_ and interval_ are read at each call, so a test sets them
  // before run.
  DownloadSettings settings() const {
    return DownloadSettings{.feed_location = server_.url(""),
                            .identifier = std::string(identifier),
                            .http = HttpOptions{.read_timeout = read_timeout_},
                            .progress_interval = interval_};
  }

  // publish records under the lock, since a download may run on another thread, and then passes
  // the status on, so shell_.status always holds the last one published.
  DownloadActions actions() {
    return DownloadActions{
        .publish =
            [this](UpdateStatus status) {
              {
                std::lock_guard lock(mutex_);
                published_.push_back(status);
              }
              publish_update_status(shell_.status, std::move(status), StatusAudiences{});
            },
        .show_updater_window = [this] { ++shown_; },
        .install_update = [this] { ++installed_; },
        .spawn_error_close = [this] { ++error_closes_; },
        .start_download = [this](UpdateInfo info) { started_.push_back(std::move(info)); },
    };
  }

  // Runs the download on the calling thread and returns when it ends.
  void run(const UpdateInfo& info) { run_update_download(shell_, info, settings(), actions()); }

  // The statuses published, from the first progress on.
  std::vector<UpdateStatus> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  // Reads without the lock and needs at least one published status.
  const UpdateStatus& last() { return published_.back(); }

  // The folder update_folder gives for this identifier under the temporary XDG_CACHE_HOME.
  fs::path folder() const { return temp_ / "cache" / identifier / "DRAV-update"; }
  // The folder as a download makes it.
  void make_folder() const {
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path target() const { return folder() / "Setup-1.4.1.exe"; }
  fs::path partial() const { return folder() / "Setup-1.4.1.part"; }

  std::mutex mutex_;
  http_test::Reply reply_;
  // Declared after mutex_ and reply_, which the handler uses, so both exist before the server can
  // answer and are destroyed after it.
  http_test::TestServer server_{[this](const http_test::Request&) {
    std::lock_guard lock(mutex_);
    return reply_;
  }};
  fs::path temp_;
  std::optional<ScopedVariable> cache_home_;
  std::chrono::milliseconds read_timeout_ = 10s;
  std::chrono::milliseconds interval_ = 1h;  // no progress unless a test asks for it
  Shell shell_{"/nonexistent/drav-download-test/config.json", Config{}};
  std::vector<UpdateStatus> published_;
  // Atomic because the install and window actions may run on a download thread.
  std::atomic<int> shown_{0}, installed_{0}, error_closes_{0};
  std::vector<UpdateInfo> started_;
  std::vector<std::thread> threads_;
};

TEST_F(Download, AVerifiedInstallerIsPutInPlaceAndInstalled) {
  serve_body("abc");
  shell_.status.replace(UpdateStatus{.state = update_state::available, .version = "1.4.1"});
  shell_.pending_update.replace(update());
  DownloadActions with_thread = actions();
  // Here start_download really starts the download, on a thread, and start_update_download returns
  // without waiting for it.
  with_thread.start_download = [this](UpdateInfo info) {
    threads_.emplace_back([this, info] { run(info); });
  };

  EXPECT_EQ(start_update_download(shell_, with_thread).state, update_state::downloading);
  for (std::thread& t : threads_) t.join();
  // Cleared after joining so TearDown does not join the same threads again.
  threads_.clear();

  // downloading(0) comes from the start, downloading(100) and ready from the download's end.
  EXPECT_EQ(published(), (std::vector<UpdateStatus>{downloading(0), downloading(100), ready}));
  EXPECT_EQ(shell_.status.copy(), ready);
  EXPECT_EQ(read_file(target()), "abc");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(shell_.downloaded_installer.copy(), target());
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(installed_, 1);
  EXPECT_EQ(error_closes_, 0);
  // The end that installs clears the flag.
  EXPECT_FALSE(shell_.install_when_downloaded.load());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/Setup-1.4.1.exe");
  // Only this user may enter the folder the installer waits in.
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The installation accepts exactly what was recorded.
  const std::optional<VerifiedInstaller> recorded = recorded_installer(target());
  ASSERT_TRUE(recorded);
  const auto checked = check_installer_file(*recorded, folder());
  EXPECT_TRUE(checked) << checked.error();
}

// With the flag already false, the download still ends ready but installs nothing.
TEST_F(Download, OnlyTheEndThatFindsTheFlagSetInstalls) {
  serve_body("abc");
  shell_.install_when_downloaded = false;  // another download has already ended
  run(update());
  EXPECT_EQ(shell_.status.copy(), ready);
  EXPECT_EQ(installed_, 0);
}

// Appending would put the leftover text before "abc" and fail the digest; the file must hold
// exactly the new body.
TEST_F(Download, APartialFileLeftBeforeIsEmptiedNotAppendedTo) {
  make_folder();
  std::ofstream(partial(), std::ios::binary) << "left over from an interrupted download";
  serve_body("abc");
  run(update());
  EXPECT_EQ(last(), ready);
  EXPECT_EQ(read_file(target()), "abc");
}

TEST_F(Download, AnEarlierFileAtTheTargetNameIsReplaced) {
  make_folder();
  std::ofstream(target(), std::ios::binary) << "an older installer";
  serve_body("abc");
  run(update());
  EXPECT_EQ(last(), ready);
  EXPECT_EQ(read_file(target()), "abc");
}

class DigestMismatch : public Download, public ::testing::WithParamInterface<std::string> {};

// The mismatch is the only status; run publishes no downloading(0) of its own. The earlier
// recorded installer stays, and the flag is cleared so nothing installs.
TEST_P(DigestMismatch, DeletesThePartialFileAndReportsTheMismatch) {
  serve_body("abc");
  shell_.install_when_downloaded = true;
  shell_.downloaded_installer.replace(fs::path("/earlier/Setup-1.4.0.exe"));

  run(update(GetParam()));

  EXPECT_EQ(published(),
            (std::vector<UpdateStatus>{UpdateStatus{
                .state = update_state::error,
                .version = "1.4.1",
                .message = "The download didn't match the published update, so it wasn't installed."}}));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(shell_.downloaded_installer.copy(), fs::path("/earlier/Setup-1.4.0.exe"));
  EXPECT_FALSE(shell_.install_when_downloaded.load());
  EXPECT_EQ(installed_, 0);
  EXPECT_EQ(error_closes_, 1);
}

INSTANTIATE_TEST_SUITE_P(ExpectedTexts, DigestMismatch,
                         ::testing::Values(std::string(empty_base64), std::string(abc_hex),
                                           std::string(abc_base64.substr(0, abc_base64.size() - 2)),
                                           std::string()));

// Two bytes of a declared three, then the connection closes. Only the message's frame is checked,
// since the reason inside varies; the two bytes that did arrive stay in the partial file.
TEST_F(Download, ACutBodyIsAnInterruptionAndLeavesThePartialFile) {
  http_test::Reply reply;
  reply.body = "ab";
  reply.declared_length = 3;
  reply.close_after = true;
  serve(reply);
  shell_.install_when_downloaded = true;

  run(update());

  const UpdateStatus status = last();
  EXPECT_EQ(status.state, update_state::error);
  EXPECT_EQ(status.version, "1.4.1");
  ASSERT_TRUE(status.message);
  EXPECT_TRUE(status.message->starts_with("Download interrupted (")) << *status.message;
  EXPECT_TRUE(status.message->ends_with(").")) << *status.message;
  EXPECT_EQ(read_file(partial()), "ab");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(shell_.install_when_downloaded.load());
  EXPECT_EQ(error_closes_, 1);
}

TEST_F(Download, ABodyThatStallsIsAnInterruption) {
  http_test::Reply reply;
  reply.body = "ab";
  reply.declared_length = 3;
  // The server keeps the connection open but sends nothing more, so only the 300 ms read timeout
  // ends the download, and the message names it.
  reply.silent_after_body = true;
  serve(reply);
  read_timeout_ = 300ms;
  run(update());
  EXPECT_EQ(last().message, "Download interrupted (no data received for 300 ms).");
  EXPECT_EQ(read_file(partial()), "ab");
}

TEST_F(Download, AFailedRequestLeavesNoFile) {
  http_test::Reply reply;
  reply.status = 404;
  reply.body = "not here";
  serve(reply);
  run(update());
  EXPECT_EQ(published(),
            (std::vector<UpdateStatus>{UpdateStatus{.state = update_state::error,
                                                    .version = "1.4.1",
                                                    .message = "Download failed (HTTP status 404)."}}));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(error_closes_, 1);
}

// A plain file sits where the identifier folder belongs, so the folder cannot be made; the message
// is expected not to be a download one, and no request is sent.
TEST_F(Download, AFolderThatCannotBeMadeFailsBeforeTheRequest) {
  fs::create_directories(temp_ / "cache");
  std::ofstream(temp_ / "cache" / identifier) << "x";
  run(update());
  ASSERT_TRUE(last().message);
  EXPECT_FALSE(last().message->empty());
  EXPECT_FALSE(last().message->starts_with("Download")) << *last().message;
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(error_closes_, 1);
}

// Each folder here has a link planted at the partial file's name, pointing
// outside: nothing may be asked for, written through it, or installed.
TEST_F(Download, AFolderThatIsNotPrivatelyOursIsRefused) {
  struct Case {
    const char* name;
    fs::perms mode;
    bool link_to_elsewhere;
    bool other_owner;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"a link to a folder elsewhere", fs::perms::owner_all, true, false,
       "the update folder is not a folder"},
      {"open to its group", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, false,
       false, "the update folder is open to other users"},
      {"open to others", fs::perms::owner_all | fs::perms::others_exec, false, false,
       "the update folder is open to other users"},
      {"another user's", fs::perms::owner_all, false, true, "the update folder belongs to another user"},
  };
  serve_body("abc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing a folder's owner needs root, so that case is skipped otherwise.
    if (c.other_owner && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.name << "\": giving a folder to another user needs root\n";
      continue;
    }
    std::error_code ignored;
    // Each case starts from an empty cache and fresh counts.
    fs::remove_all(temp_ / "cache", ignored);
    fs::remove_all(temp_ / "elsewhere", ignored);
    published_.clear();
    installed_ = 0;
    error_closes_ = 0;

    const fs::path real_folder = c.link_to_elsewhere ? temp_ / "elsewhere" : folder();
    fs::create_directories(real_folder);
    fs::permissions(real_folder, c.mode, fs::perm_options::replace);
    if (c.link_to_elsewhere) {
      fs::create_directories(folder().parent_path());
      fs::create_directory_symlink(real_folder, folder());
    }
    const fs::path outside = temp_ / "outside.txt";
    std::ofstream(outside) << "precious";
    fs::create_symlink(outside, real_folder / "Setup-1.4.1.part");
    if (c.other_owner) {
      ASSERT_EQ(::chown(real_folder.c_str(), 65534, 65534), 0);
    }
    shell_.install_when_downloaded = true;

    run(update());

    // The refusal is the only status: the folder is checked before any request and before the
    // planted link is touched.
    EXPECT_EQ(published(), (std::vector<UpdateStatus>{UpdateStatus{
                               .state = update_state::error, .version = "1.4.1", .message = c.refusal}}));
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(read_file(outside), "precious");
    EXPECT_TRUE(fs::is_symlink(real_folder / "Setup-1.4.1.part"));
    EXPECT_FALSE(fs::exists(real_folder / "Setup-1.4.1.exe"));
    EXPECT_EQ(installed_, 0);
    EXPECT_EQ(error_closes_, 1);
  }
}

// A link at either name is replaced by a regular file; symlink_status looks at the link itself
// rather than its target.
TEST_F(Download, ALinkPlantedInTheFolderIsReplacedNeverWrittenThrough) {
  for (const char* planted : {"Setup-1.4.1.part", "Setup-1.4.1.exe"}) {
    SCOPED_TRACE(planted);
    std::error_code ignored;
    fs::remove_all(temp_ / "cache", ignored);
    make_folder();
    const fs::path outside = temp_ / "outside.txt";
    std::ofstream(outside) << "precious";
    fs::create_symlink(outside, folder() / planted);
    serve_body("abc");

    run(update());

    EXPECT_EQ(last(), ready);
    EXPECT_EQ(read_file(outside), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target())));
    EXPECT_EQ(read_file(target()), "abc");
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial())));
  }
}

// The "../" name fails download_files, reported as an unreadable feed, and nothing is requested or
// written beside the cache.
TEST_F(Download, ANameThatCouldLeaveTheFolderIsRefused) {
  serve_body("abc");
  UpdateInfo info = update();
  info.path = "../Setup-1.4.1.exe";
  run(info);
  EXPECT_EQ(last(), (UpdateStatus{.state = update_state::error,
                                  .version = "1.4.1",
                                  .message = "The update feed couldn't be read."}));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(temp_ / "Setup-1.4.1.exe"));
}

TEST_F(Download, ProgressRisesAndStopsAt99Until100AfterTheRename) {
  http_test::Reply reply;
  reply.body = std::string(100, 'x');
  // 100 bytes in four pieces of 25 with 40 ms between them and an interval of 0 give a progress
  // status for each piece: 25, 50, 75, and 99 where all 100 are in.
  reply.piece = 25;
  reply.piece_delay = 40ms;
  serve(reply);
  interval_ = 0ms;

  run(update(sha512_base64(bytes_of(std::string(100, 'x')))));

  std::vector<UpdateStatus> statuses = published();
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[statuses.size() - 2], downloading(100));
  EXPECT_EQ(statuses.back(), ready);
  // Past the closing downloading(100) and ready, every status must be a rising progress percent.
  statuses.resize(statuses.size() - 2);
  ASSERT_FALSE(statuses.empty());
  std::uint32_t previous = 0;
  for (const UpdateStatus& s : statuses) {
    EXPECT_EQ(s.state, update_state::downloading);
    EXPECT_EQ(s.version, "1.4.1");
    ASSERT_TRUE(s.percent);
    EXPECT_GE(*s.percent, previous);
    EXPECT_TRUE(*s.percent == 25 || *s.percent == 50 || *s.percent == 75 || *s.percent == 99) << *s.percent;
    previous = *s.percent;
  }
  EXPECT_EQ(statuses.back().percent, 99u);  // every byte is in, yet not 100
}

TEST_F(Download, ProgressNeedsAKnownTotalThatIsNotZero) {
  struct Case {
    std::string name;
    std::string body;
    bool with_length;
    std::optional<std::uint64_t> feed_size;
    bool reports_progress;
  };
  // The total is the Content-Length if there is one, else the feed's size; a total of 0 gives no
  // progress. An empty body with a length of 0 wins over a feed size of 500, and a length of 60
  // wins over a feed size of 0.
  const std::vector<Case> cases = {
      {"no header, no feed size", std::string(60, 'y'), false, {}, false},
      {"no header, the feed's size", std::string(60, 'y'), false, 60, true},
      {"no header, a feed size of 0", std::string(60, 'y'), false, 0, false},
      {"a header of 0", "", true, 500, false},
      {"the header before the feed's size", std::string(60, 'y'), true, 0, true},
  };
  interval_ = 0ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    http_test::Reply reply;
    reply.body = c.body;
    reply.with_length = c.with_length;
    reply.piece = 20;
    reply.piece_delay = 30ms;
    serve(reply);

    run(update(sha512_base64(bytes_of(c.body)), c.feed_size));

    const std::vector<UpdateStatus> statuses = published();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.back(), ready);
    EXPECT_EQ(statuses[statuses.size() - 2], downloading(100));
    // More than the closing two statuses means progress was reported.
    EXPECT_EQ(statuses.size() > 2, c.reports_progress);
    EXPECT_EQ(read_file(target()), c.body);
  }
}

TEST_F(Download, ProgressIsPublishedAtMostOncePerInterval) {
  http_test::Reply reply;
  reply.body = std::string(100, 'z');
  reply.piece = 10;
  reply.piece_delay = 5ms;
  serve(reply);
  // With an hour's interval no progress is published at all, however many pieces arrive, and only
  // the closing pair remains.
  interval_ = 1h;
  run(update(sha512_base64(bytes_of(reply.body))));
  EXPECT_EQ(published(), (std::vector<UpdateStatus>{downloading(100), ready}));
}

TEST_F(Download, ABodyLongerThanTheFeedsSizeStopsAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::size_t body_size;
    bool with_length;
    std::size_t piece;
    bool refused;
  };
  // With a feed size of 10, exactly 10 bytes succeed and 11 are refused, whether the body ends by
  // closing or carries its length; 32 MiB without end must be refused as well.
  const std::vector<Case> cases = {
      {"exactly the size", 10, false, 4, false},
      {"one byte more, ended by closing", 11, false, 4, true},
      {"one byte more, with its length", 11, true, 0, true},
      {"without end", 32 << 20, false, 64 << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    installed_ = 0;
    error_closes_ = 0;
    shell_.install_when_downloaded = true;
    http_test::Reply reply;
    reply.body = std::string(c.body_size, 'q');
    reply.with_length = c.with_length;
    reply.piece = c.piece;
    serve(reply);

    run(update(sha512_base64(bytes_of(reply.body)), 10));

    if (!c.refused) {
      EXPECT_EQ(last(), ready);
      EXPECT_EQ(read_file(target()), reply.body);
      std::error_code ignored;
      // Removed so the next case's check that no target exists means something.
      fs::remove(target(), ignored);
      continue;
    }
    EXPECT_EQ(published(), (std::vector<UpdateStatus>{UpdateStatus{
                               .state = update_state::error,
                               .version = "1.4.1",
                               .message = "Download failed (response body is larger than 10 bytes)."}}));
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(installed_, 0);
    EXPECT_EQ(error_closes_, 1);
  }
}

// The installer is asked for over https; a step down to http is not taken,
// whatever the settings' own HTTP options say.
TEST_F(Download, ARedirectFromHttpsToHttpIsRefused) {
  // /to-http redirects to the plain server's URL, /to-https to a relative location on this same
  // https server.
  http_test::TlsTestServer secure([this](const http_test::Request& r) {
    if (r.target == "/to-http/Setup-1.4.1.exe")
      return http_test::Reply{.status = 302, .headers = {{"Location", server_.url("/Setup-1.4.1.exe")}}};
    if (r.target == "/to-https/Setup-1.4.1.exe")
      return http_test::Reply{.status = 302, .headers = {{"Location", "/Setup-1.4.1.exe"}}};
    return http_test::Reply{.body = "abc"};
  });
  serve_body("abc");
  struct Case {
    const char* location;
    std::optional<UpdateStatus> outcome;  // none: ready
  };
  const std::vector<Case> cases = {
      {"/to-http", UpdateStatus{.state = update_state::error,
                                .version = "1.4.1",
                                .message = "Download failed (redirect from https to http refused)."}},
      {"/to-https", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    published_.clear();
    DownloadSettings s = settings();
    s.feed_location = secure.url(c.location);
    // The test server's certificate file, so that its certificate is accepted.
    s.http.ca_file = secure.certificate_file().string();

    run_update_download(shell_, update(), s, actions());

    EXPECT_EQ(last(), c.outcome.value_or(ready));
    EXPECT_EQ(fs::exists(target()), !c.outcome);
  }
  // Nothing reached the plain server, not even from the refused redirect.
  EXPECT_TRUE(server_.requests().empty());
}

// ---- starting ----

TEST_F(Download, StartDoesNothingButInStatesThatAllowIt) {
  struct Case {
    UpdateStatus stored;
    bool pending;
    bool installs;
  };
  // Only ready with a pending update acts, and only by installing again; every case returns and
  // keeps the stored status unchanged, starting and publishing nothing.
  const std::vector<Case> cases = {
      {{.state = update_state::idle}, true, false},
      {{.state = update_state::checking}, true, false},
      {{.state = update_state::none}, true, false},
      {downloading(40), true, false},
      {ready, true, true},
      // A failed check with no update ever found.
      {{.state = update_state::error, .message = "Couldn't check for updates (x)."}, false, false},
      {{.state = update_state::available, .version = "1.4.1"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(update_status_to_text(c.stored) + (c.pending ? " pending" : ""));
    installed_ = 0;
    shell_.status.replace(c.stored);
    shell_.pending_update.replace(c.pending ? std::optional(update()) : std::nullopt);
    shell_.install_when_downloaded = false;

    EXPECT_EQ(start_update_download(shell_, actions()), c.stored);
    EXPECT_EQ(shell_.status.copy(), c.stored);
    EXPECT_EQ(installed_, c.installs ? 1 : 0);
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(shown_, 0);
    EXPECT_TRUE(started_.empty());
    EXPECT_FALSE(shell_.install_when_downloaded.load());
  }
}

TEST_F(Download, StartFromErrorWithAPendingUpdateDownloadsIt) {
  shell_.status.replace(
      UpdateStatus{.state = update_state::error, .message = "Couldn't check for updates (x)."});
  shell_.pending_update.replace(update());

  // With a pending update a failed check does not block a download: it starts, publishes
  // downloading(0), shows the window and sets the install flag.
  EXPECT_EQ(start_update_download(shell_, actions()), downloading(0));
  EXPECT_EQ(published(), std::vector<UpdateStatus>{downloading(0)});
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(started_, std::vector<UpdateInfo>{update()});
  EXPECT_TRUE(shell_.install_when_downloaded.load());
}

TEST_F(Download, TwoStartsAtOnceGiveOneDownload) {
  shell_.pending_update.replace(update());
  // Repeated because a race between the two threads shows only sometimes.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    shell_.status.replace(UpdateStatus{.state = update_state::available, .version = "1.4.1"});
    started_.clear();
    published_.clear();
    // The lock makes the count below a clean count even if both threads were to call
    // start_download.
    std::mutex started_mutex;
    DownloadActions a = actions();
    a.start_download = [&](UpdateInfo info) {
      std::lock_guard lock(started_mutex);
      started_.push_back(std::move(info));
    };
    // The latch releases both threads together, so the two starts overlap as closely as possible.
    std::latch go(2);
    UpdateStatus answers[2];
    std::thread first([&] {
      go.arrive_and_wait();
      answers[0] = start_update_download(shell_, a);
    });
    std::thread second([&] {
      go.arrive_and_wait();
      answers[1] = start_update_download(shell_, a);
    });
    first.join();
    second.join();
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(published().size(), 1u);
    // The start that loses the race answers with the status the winner set.
    EXPECT_EQ(answers[0], downloading(0));
    EXPECT_EQ(answers[1], downloading(0));
  }
}

}  // namespace
}  // namespace drav_desktop_lib
