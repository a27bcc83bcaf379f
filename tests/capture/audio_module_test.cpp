// Opening the audio capture module, and what a capture with sound does when
// it cannot be opened.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capture/audio_module.hpp"
#include "capture/session.hpp"

namespace drav_desktop_lib {
namespace {

TEST(AudioModule, BuiltModuleHasItsEntryPoint) {
  const auto entry = open_audio_module(DRAV_AUDIO_MODULE_PATH);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_NE(*entry, nullptr);
}

TEST(AudioModule, ReasonWhenItCannotBeOpened) {
  struct Case {
    const char* what;
    std::string path;
    std::string reason_starts;
  };
  const std::string missing = ::testing::TempDir() + "no-such-folder/drav_audio_pulse.so";
  const std::string not_a_library = __FILE__;
  const std::string without_entry = "libm.so.6";
  const Case cases[] = {
      {"missing file", missing, "cannot load " + missing + ": "},
      {"not a shared object", not_a_library, "cannot load " + not_a_library + ": "},
      {"shared object without the entry point", without_entry, without_entry + " has no drav_capture_audio"},
  };
  for (const Case& c : cases) {
    const auto entry = open_audio_module(c.path);
    ASSERT_FALSE(entry.has_value()) << c.what;
    EXPECT_TRUE(entry.error().starts_with(c.reason_starts)) << c.what << ": " << entry.error();
  }
}

// The first folder that holds the module is the one opened; with none, the
// reason names the module and each folder looked in.
TEST(AudioModule, LooksInEachFolderInTurn) {
  namespace fs = std::filesystem;
  const fs::path built = fs::path(DRAV_AUDIO_MODULE_PATH).parent_path();
  std::string pattern = ::testing::TempDir() + "audio-module-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path empty = root / "no-module-here";
  const fs::path broken = root / "broken-module";
  fs::create_directories(empty);
  fs::create_directories(broken);
  std::ofstream(broken / audio_module_file) << "not a shared object\n";
  struct Case {
    const char* what;
    std::vector<fs::path> folders;
    std::string reason_starts;  // empty: opened
  };
  const Case cases[] = {
      {"beside the executable", {built, empty}, ""},
      {"in the install's folder", {empty, built}, ""},
      {"in neither",
       {empty, empty / "lib"},
       "drav_audio_pulse.so is missing (looked in " + empty.string() + ", " + (empty / "lib").string() +
           "): captures go on without sound"},
      // A file that is there but broken is reported, not passed over.
      {"broken in the first", {broken, built}, "cannot load " + (broken / audio_module_file).string() + ": "},
  };
  for (const Case& c : cases) {
    const auto entry = open_audio_module_in(c.folders);
    if (c.reason_starts.empty()) {
      EXPECT_TRUE(entry.has_value()) << c.what << ": " << entry.error();
      continue;
    }
    ASSERT_FALSE(entry.has_value()) << c.what;
    EXPECT_TRUE(entry.error().starts_with(c.reason_starts)) << c.what << ": " << entry.error();
  }
  fs::remove_all(root);
}

// This test's executable has no module beside it nor where an install puts
// it: a capture with sound says so on standard error and ends without
// touching its channel.
TEST(AudioModule, CaptureWithoutTheModuleSaysWhy) {
  auto session = std::make_shared<CaptureSession>();
  ::testing::internal::CaptureStderr();
  run_audio_capture(session, platform::Channel(nullptr), 0, false);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.starts_with("[capture audio] drav_audio_pulse.so is missing (looked in ")) << said;
  EXPECT_TRUE(said.ends_with("): captures go on without sound\n")) << said;
  // The same reason on a second capture, without trying again.
  ::testing::internal::CaptureStderr();
  run_audio_capture(session, platform::Channel(nullptr), 0, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), said);
}

}  // namespace
}  // namespace drav_desktop_lib
