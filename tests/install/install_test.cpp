// The installer's command line, the checks made before it is started, a real
// start of a stand-in installer, and the updater window's parameters.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("drav-install-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    folder = root / "DRAV-update";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path root;
  fs::path folder;
};

TEST(InstallerCommand, IsThePathThenTheThreeFixedArguments) {
  EXPECT_EQ(installer_command("/tmp/DRAV-update/DRAV Setup 1.4.0.exe"),
            (std::vector<std::string>{"/tmp/DRAV-update/DRAV Setup 1.4.0.exe", "/S", "/R", "/UPDATE"}));
}

TEST_F(UpdateFolder, OnlyARegularFileDirectlyInsideAPrivateFolderPasses) {
  const fs::path installer = write(folder / "setup.exe", "x");
  fs::create_directories(folder / "sub");
  write(folder / "sub" / "inner.exe", "x");
  write(root / "outside.exe", "x");
  fs::create_symlink(root / "outside.exe", folder / "link.exe");
  fs::create_directory(folder / "dir.exe");
  fs::create_directories(root / "shared");
  fs::permissions(root / "shared", fs::perms::all, fs::perm_options::replace);
  write(root / "shared" / "setup.exe", "x");
  fs::create_directory_symlink(folder, root / "folder-link");

  struct Case {
    const char* name;
    fs::path installer;
    fs::path folder;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"plain file", installer, folder, true},
      {"through a dot-dot that comes back", folder / "sub" / ".." / "setup.exe", folder, true},
      {"missing file", folder / "gone.exe", folder, false},
      {"a folder", folder / "dir.exe", folder, false},
      {"a link to a file elsewhere", folder / "link.exe", folder, false},
      {"in a subfolder", folder / "sub" / "inner.exe", folder, false},
      {"outside the folder", root / "outside.exe", folder, false},
      {"escaping with dot-dot", folder / ".." / "outside.exe", folder, false},
      {"folder others may write to", root / "shared" / "setup.exe", root / "shared", false},
      {"folder given as a link", root / "folder-link" / "setup.exe", root / "folder-link", false},
      {"folder missing", root / "none" / "setup.exe", root / "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_installer_file(c.installer, c.folder);
    EXPECT_EQ(checked.has_value(), c.allowed) << (checked ? "" : checked.error());
    if (!checked) {
      EXPECT_FALSE(checked.error().empty());
    }
  }
}

TEST_F(UpdateFolder, AMissingInstallerGivesTheSystemsText) {
  const auto started = start_installer(folder / "gone.exe", folder);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

std::string read_when_written(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A stand-in installer, not executable as downloaded, that records its
// arguments one per line.
TEST_F(UpdateFolder, StartsTheInstallerMadeExecutableWithExactlyTheThreeArguments) {
  const fs::path record = root / "args.txt";
  const fs::path installer = write(
      folder / "DRAV Setup.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp' && mv '" +
                                     record.string() + ".tmp' '" + record.string() + "'\n");
  fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  const auto started = start_installer(installer, folder);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(read_when_written(record), "/S\n/R\n/UPDATE\n");
  EXPECT_NE(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(PageOnlyStatus, AlwaysCarriesTheVersionNullWhenNone) {
  EXPECT_EQ(page_only_status(update_state::installing, "1.4.0").dump(),
            R"({"state":"installing","version":"1.4.0"})");
  EXPECT_EQ(page_only_status(update_state::restarting, std::nullopt).dump(),
            R"({"state":"restarting","version":null})");
}

TEST(UpdaterWindow, HasTheUpdaterParametersAndNoPageBridge) {
  const json status = update_status_json(UpdateStatus{.state = update_state::ready, .version = "1.4.0"});
  const platform::WindowOptions options = updater_window_options(status);
  EXPECT_EQ(options.label, "updater");
  ASSERT_TRUE(std::holds_alternative<platform::LocalPage>(options.url));
  EXPECT_EQ(std::get<platform::LocalPage>(options.url).path, "updater.html");
  EXPECT_EQ(options.title, "Updating DRAV");
  EXPECT_EQ(options.inner_size.width, 300);
  EXPECT_EQ(options.inner_size.height, 340);
  EXPECT_FALSE(options.decorations);
  EXPECT_TRUE(options.visible);
  EXPECT_FALSE(options.transparent);
  EXPECT_EQ(options.background.r, 14);
  EXPECT_EQ(options.background.g, 18);
  EXPECT_EQ(options.background.b, 32);
  EXPECT_EQ(options.background.a, 255);
  // The only script is the load hook with the status captured now.
  EXPECT_EQ(options.initialization_script, updater_page_hook(status));
  EXPECT_NE(options.initialization_script.find(R"(window.dravUpdate({"state":"ready","version":"1.4.0"}))"),
            std::string::npos);
}

TEST(UpdaterPageHook, PassesAnAwkwardStatusAsJsonTheScriptCannotBreakOutOf) {
  const json status = update_status_json(
      UpdateStatus{.state = update_state::error, .message = "a \"quote\", a \\ and });alert(1);//"});
  const std::string hook = updater_page_hook(status);
  EXPECT_EQ(hook, "addEventListener(\"load\",function(){window.dravUpdate&&window.dravUpdate(" +
                      status.dump() + ")});");
  EXPECT_NE(hook.find(R"(a \"quote\", a \\ and });alert(1);//)"), std::string::npos);
}

}  // namespace
}  // namespace drav_desktop_lib
