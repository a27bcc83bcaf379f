// The installer's command line, the checks made before it is started, a real
// start of a stand-in installer, and the updater window's parameters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "updater/install.hpp"
#include "updater/update_status.hpp"

namespace drav_desktop_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A private update folder under a fresh temporary folder, removed afterwards.
class UpdateFolder : public ::testing::Test {
 protected:
  // The random seed and the test name make the folder unique per run and per test; remove_all
  // clears anything left from an earlier run.
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("drav-install-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    folder = root / "DRAV-update";
    fs::create_directories(folder);
    // replace sets the mode to exactly owner-only, whatever the umask gave, which is the private
    // folder the checks require.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path write(const fs::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path root;
  fs::path folder;
};

// The installer at path as a download would have recorded it: the file the
// path names now. A path naming nothing gets an identity no file has.
VerifiedInstaller verified(const fs::path& path) {
  struct stat info {};
  // lstat, not stat: for a symbolic link the identity is the link's own, not its target's.
  if (::lstat(path.c_str(), &info) != 0) return VerifiedInstaller{.path = path, .identity = {}};
  return VerifiedInstaller{.path = path, .identity = {.device = info.st_dev, .inode = info.st_ino}};
}

std::string read_when_written(const fs::path& path) {
  // Polls for up to 500 × 10 ms = 5 s; if the file never appears, the stream fails and an empty
  // string comes back.
  for (int i = 0; i < 500 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Long enough for a program that was started to have written its record.
bool never_written(const fs::path& path) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return !fs::exists(path);
}

TEST(InstallerCommand, IsThePathThenTheThreeFixedArguments) {
  // A path with spaces stays one argument; the three flags follow it in a fixed order.
  EXPECT_EQ(installer_command("/home/u/.cache/id/DRAV-update/DRAV Setup 1.4.0.exe"),
            (std::vector<std::string>{"/home/u/.cache/id/DRAV-update/DRAV Setup 1.4.0.exe", "/S", "/R",
                                      "/UPDATE"}));
}

TEST_F(UpdateFolder, OnlyTheVerifiedRegularFileDirectlyInsideAPrivateFolderPasses) {
  const fs::path installer = write(folder / "setup.exe", "x");
  fs::create_directories(folder / "sub");
  write(folder / "sub" / "inner.exe", "x");
  write(root / "outside.exe", "x");
  // link.exe points outside the folder; since verified uses lstat, the case checks the link
  // itself, which is not a regular file.
  fs::create_symlink(root / "outside.exe", folder / "link.exe");
  fs::create_directory(folder / "dir.exe");
  fs::create_directories(root / "shared");
  // perms::all gives mode 0777, so other users may write to this folder.
  fs::permissions(root / "shared", fs::perms::all, fs::perm_options::replace);
  write(root / "shared" / "setup.exe", "x");
  fs::create_directories(root / "readable");
  // Mode 0750 lets the group read but not write, and the folder is still refused.
  fs::permissions(root / "readable", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  write(root / "readable" / "setup.exe", "x");
  fs::create_directory_symlink(folder, root / "folder-link");
  const fs::path other = write(folder / "other.exe", "x");

  struct Case {
    const char* name;
    VerifiedInstaller installer;
    fs::path folder;
    std::optional<std::string> refusal;  // none: allowed
  };
  // Each refusal is the exact error text expected; a case without one must pass. Missing paths
  // expect the system's text for ENOENT.
  const std::vector<Case> cases = {
      {"plain file", verified(installer), folder, std::nullopt},
      {"through a dot-dot that comes back", verified(folder / "sub" / ".." / "setup.exe"), folder,
       std::nullopt},
      {"another file than the verified one",
       {installer, verified(other).identity},
       folder,
       "the installer is not the file that was verified"},
      {"missing file", verified(folder / "gone.exe"), folder, std::strerror(ENOENT)},
      {"a folder", verified(folder / "dir.exe"), folder, "the installer is not a regular file"},
      {"a link to a file elsewhere", verified(folder / "link.exe"), folder,
       "the installer is not a regular file"},
      {"in a subfolder", verified(folder / "sub" / "inner.exe"), folder,
       "the installer is not in the update folder"},
      {"outside the folder", verified(root / "outside.exe"), folder,
       "the installer is not in the update folder"},
      {"escaping with dot-dot", verified(folder / ".." / "outside.exe"), folder,
       "the installer is not in the update folder"},
      {"folder others may write to", verified(root / "shared" / "setup.exe"), root / "shared",
       "the update folder is open to other users"},
      {"folder others may read", verified(root / "readable" / "setup.exe"), root / "readable",
       "the update folder is open to other users"},
      {"folder given as a link", verified(root / "folder-link" / "setup.exe"), root / "folder-link",
       "the update folder is not a folder"},
      {"folder missing", verified(root / "none" / "setup.exe"), root / "none", std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_installer_file(c.installer, c.folder);
    // The error text is streamed so an unexpected refusal shows its reason.
    EXPECT_EQ(checked.has_value(), !c.refusal) << (checked ? "" : checked.error());
    if (!checked && c.refusal) {
      EXPECT_EQ(checked.error(), *c.refusal);
    }
  }
}

TEST_F(UpdateFolder, AnotherUsersFolderOrInstallerIsRefused) {
  // Handing a file to another user needs chown, which only root may do here, so other users skip
  // this test.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t nobody = 65534;
  const fs::path installer = write(folder / "setup.exe", "x");
  fs::create_directories(root / "theirs");
  fs::permissions(root / "theirs", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path their_installer = write(root / "theirs" / "setup.exe", "x");
  ASSERT_EQ(::chown((root / "theirs").c_str(), nobody, nobody), 0);
  const fs::path given_away = write(folder / "given-away.exe", "x");
  ASSERT_EQ(::chown(given_away.c_str(), nobody, nobody), 0);

  EXPECT_EQ(check_installer_file(verified(their_installer), root / "theirs").error(),
            "the update folder belongs to another user");
  EXPECT_EQ(check_installer_file(verified(given_away), folder).error(),
            "the installer belongs to another user");
  // The owner's own installer in the same folder still passes, so the refusals above come from
  // ownership alone.
  EXPECT_TRUE(check_installer_file(verified(installer), folder));
}

TEST_F(UpdateFolder, AMissingInstallerGivesTheSystemsText) {
  const auto started = start_installer(verified(folder / "gone.exe"), folder);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// A stand-in installer that records its arguments one per line at record.
std::string recording_script(const fs::path& record) {
  // The script writes the arguments to a .tmp file and renames it, so read_when_written never sees
  // a partly written record.
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp' && mv '" + record.string() +
         ".tmp' '" + record.string() + "'\n";
}

// Not executable as downloaded.
TEST_F(UpdateFolder, StartsTheInstallerMadeExecutableWithExactlyTheThreeArguments) {
  const fs::path record = root / "args.txt";
  const fs::path installer = write(folder / "DRAV Setup.exe", recording_script(record));
  // Mode 0600 with no execute bit, so the test shows start_installer adding owner execute before
  // it runs the file.
  fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  const auto started = start_installer(verified(installer), folder);
  ASSERT_TRUE(started) << started.error();
  // The script prints only the arguments after its own path, one per line.
  EXPECT_EQ(read_when_written(record), "/S\n/R\n/UPDATE\n");
  EXPECT_NE(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(UpdateFolder, AnInstallerSwappedAfterItsCheckIsNotStarted) {
  const fs::path record = root / "args.txt";
  const fs::path installer = write(folder / "setup.exe", recording_script(record));
  const VerifiedInstaller checked = verified(installer);
  // The same name and the same bytes, but another file.
  write(folder / "swap.tmp", recording_script(record));
  // rename replaces the directory entry with a new inode, so name and content match but the
  // recorded identity does not.
  fs::rename(folder / "swap.tmp", installer);

  const auto started = start_installer(checked, folder);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the installer is not the file that was verified");
  // The swap is refused before anything runs and before the execute bit is set, so no record
  // appears and the file stays non-executable.
  EXPECT_TRUE(never_written(record));
  EXPECT_EQ(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Commands with no "#!" line: a shell would run them, the system does not.
TEST_F(UpdateFolder, AFileOfNoExecutableFormatFailsWithTheSystemsText) {
  const fs::path record = root / "ran.txt";
  // Without a "#!" line the system's exec call fails with ENOEXEC, so the printf never runs.
  const fs::path installer = write(folder / "setup.exe", "printf ran > '" + record.string() + "'\n");
  fs::permissions(installer, fs::perms::owner_all, fs::perm_options::replace);

  const auto started = start_installer(verified(installer), folder);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::strerror(ENOEXEC));
  // installer_start_failure puts the system's text in parentheses inside the message and keeps the
  // version given.
  EXPECT_EQ(installer_start_failure("1.4.1", started.error()),
            (UpdateStatus{.state = update_state::error,
                          .version = "1.4.1",
                          .message = "Couldn't start the installer (Exec format error)."}));
  EXPECT_TRUE(never_written(record));
}

TEST(PageOnlyStatus, AlwaysCarriesTheVersionNullWhenNone) {
  // nlohmann::json orders object keys by default, so "state" always comes before "version" in the
  // dump.
  EXPECT_EQ(page_only_status(update_state::installing, "1.4.0").dump(),
            R"({"state":"installing","version":"1.4.0"})");
  EXPECT_EQ(page_only_status(update_state::restarting, std::nullopt).dump(),
            R"({"state":"restarting","version":null})");
}

TEST(UpdaterWindow, HasTheUpdaterParametersAndNoPageBridge) {
  const json status = update_status_json(UpdateStatus{.state = update_state::ready, .version = "1.4.0"});
  // The options are built from the status JSON, which is captured in the initialization script.
  const platform::WindowOptions options = updater_window_options(status);
  EXPECT_EQ(options.label, "updater");
  ASSERT_TRUE(std::holds_alternative<platform::LocalPage>(options.url));
  EXPECT_EQ(std::get<platform::LocalPage>(options.url).path, "updater.html");
  EXPECT_EQ(options.title, "Updating DRAV");
  EXPECT_EQ(options.inner_size.width, 300);
  EXPECT_EQ(options.inner_size.height, 340);
  EXPECT_FALSE(options.decorations);
  EXPECT_FALSE(options.resizable);
  EXPECT_FALSE(options.maximizable);
  EXPECT_TRUE(options.centered);
  EXPECT_TRUE(options.visible);
  EXPECT_FALSE(options.minimized);
  EXPECT_FALSE(options.transparent);
  EXPECT_EQ(options.background.r, 14);
  EXPECT_EQ(options.background.g, 18);
  EXPECT_EQ(options.background.b, 32);
  EXPECT_EQ(options.background.a, 255);
  // The only script is the load hook with the status captured now.
  EXPECT_EQ(options.initialization_script, updater_page_hook(status));
  // The status appears in the hook in its compact dump form.
  EXPECT_NE(options.initialization_script.find(R"(window.dravUpdate({"state":"ready","version":"1.4.0"}))"),
            std::string::npos);
}

TEST(UpdaterPageHook, PassesAnAwkwardStatusAsJsonTheScriptCannotBreakOutOf) {
  const json status = update_status_json(
      UpdateStatus{.state = update_state::error, .message = "a \"quote\", a \\ and });alert(1);//"});
  const std::string hook = updater_page_hook(status);
  // The hook calls window.dravUpdate on load, only if it exists, with status.dump() spliced in as
  // a JSON literal.
  EXPECT_EQ(hook, "addEventListener(\"load\",function(){window.dravUpdate&&window.dravUpdate(" +
                      status.dump() + ")});");
  // The dump escapes the quote and the backslash, so "});alert(1);//" stays inside a JSON string
  // and does not end the call.
  EXPECT_NE(hook.find(R"(a \"quote\", a \\ and });alert(1);//)"), std::string::npos);
}

}  // namespace
}  // namespace drav_desktop_lib
