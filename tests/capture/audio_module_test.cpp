// Opening the audio capture module, and what a capture with sound does when
// it cannot be opened.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

// This test's executable has no module beside it: a capture with sound says
// why on standard error and ends without touching its channel.
TEST(AudioModule, CaptureWithoutTheModuleSaysWhy) {
  auto session = std::make_shared<CaptureSession>();
  ::testing::internal::CaptureStderr();
  run_audio_capture(session, platform::Channel(nullptr), 0, false);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.starts_with("[capture audio] cannot load ")) << said;
  EXPECT_NE(said.find("/drav_audio_pulse.so: "), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("\n")) << said;
  // The same reason on a second capture, without trying again.
  ::testing::internal::CaptureStderr();
  run_audio_capture(session, platform::Channel(nullptr), 0, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), said);
}

}  // namespace
}  // namespace drav_desktop_lib
