// The options and source ids of "capture_start", and the registry steps of the capture
// commands.
#include <gtest/gtest.h>

#include <thread>

#include "capture/session_control.hpp"
#include "capture/start_options.hpp"

namespace drav_desktop_lib {
namespace {

using nlohmann::json;

// Both forms of the options: an object keyed fps, maxHeight, quality and audio, or an array of
// exactly four in that order. A null, like an absent key, leaves the field empty, and the case
// with 4294967295 and 255 shows that fps takes the whole 32-bit range while quality tops out at
// 255.
TEST(StartOptions, ReadsBothForms) {
  struct Case {
    const char* json;
    StartOptions options;
  };
  const Case cases[] = {
      {R"({})", {}},
      {R"({"fps":15,"maxHeight":720,"quality":70,"audio":false})", {15, 720, 70, false}},
      {R"({"fps":null,"maxHeight":null,"quality":null,"audio":null})", {}},
      // Keys match exactly: other spellings are passed over, whatever their values.
      {R"({"FPS":"x","Quality":-1,"fps ":[],"other":{"fps":1}})", {}},
      {R"({"quality":255,"fps":4294967295})", {4294967295u, {}, 255, {}}},
      {R"({"fps":0,"maxHeight":0,"quality":0})", {0, 0, 0, {}}},
      {R"([null,null,null,null])", {}},
      {R"([60,2160,95,true])", {60, 2160, 95, true}},
      {R"([1,null,40,null])", {1, {}, 40, {}}},
  };
  for (const auto& c : cases) {
    // The result converts to false on a refusal and then carries its reason in error(); the first
    // assertion prints that reason when a valid form is refused.
    const auto options = read_start_options(json::parse(c.json));
    ASSERT_TRUE(options) << c.json << ": " << options.error();
    EXPECT_EQ(*options, c.options) << c.json;
  }
}

// A refusal must name the shape expected or the field at fault, and for arrays the length found,
// such as 3 against 4 elements.
TEST(StartOptions, RefusesOtherValuesNamingWhatWasExpected) {
  struct Case {
    const char* json;
    const char* in_error;
  };
  const Case cases[] = {
      {R"(null)", "invalid type: null, expected struct StartOptions"},
      {R"(5)", "expected struct StartOptions"},
      {R"("fps")", "expected struct StartOptions"},
      {R"(true)", "expected struct StartOptions"},
      {R"([])", "invalid length 0, expected struct StartOptions with 4 elements"},
      {R"([30,1080,88])", "invalid length 3, expected struct StartOptions with 4 elements"},
      {R"([30,1080,88,true,1])", "invalid length 5"},
      {R"({"quality":256})", "quality"},
      {R"({"quality":-1})", "quality"},
      {R"({"fps":4294967296})", "fps"},
      {R"({"fps":1.5})", "fps"},
      {R"({"fps":-1})", "fps"},
      {R"({"fps":"30"})", "fps"},
      {R"({"maxHeight":true})", "maxHeight"},
      {R"({"audio":1})", "audio"},
      {R"({"audio":"false"})", "audio"},
      {R"([null,null,null,0])", "audio"},
      {R"([null,null,300,null])", "quality"},
  };
  for (const auto& c : cases) {
    const auto options = read_start_options(json::parse(c.json));
    ASSERT_FALSE(options) << c.json;
    // Only a fragment of the message is checked, so wording around it may change without breaking
    // these cases.
    EXPECT_NE(options.error().find(c.in_error), std::string::npos) << c.json << ": " << options.error();
  }
}

// Empty fields take 30 fps, 1080 rows, quality 88 and audio on. Set values are kept within 1 to 60
// fps, 240 to 2160 rows and quality 40 to 95, so {2, 239, 39} becomes {2, 240, 40}.
TEST(StartOptions, ClampsToWhatAStreamCanDo) {
  struct Case {
    StartOptions options;
    StreamSettings settings;
  };
  const Case cases[] = {
      {{}, {30, 1080, 88, true}},
      {{0, 0, 0, false}, {1, 240, 40, false}},
      {{61, 5000, 96, true}, {60, 2160, 95, true}},
      {{4294967295u, 4294967295u, 255, {}}, {60, 2160, 95, true}},
      {{1, 240, 40, {}}, {1, 240, 40, true}},
      {{60, 2160, 95, {}}, {60, 2160, 95, true}},
      {{2, 239, 39, {}}, {2, 240, 40, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_options(c.options), c.settings);
}

// A screen index is unsigned 64-bit, allowing a plus sign and leading zeros but no minus. A window
// handle is signed 64-bit, and -0 reads as 0. Prefixes are lowercase and exact, with no spaces or
// hex.
TEST(SourceId, ParsesScreenIndicesAndSignedWindowHandles) {
  struct Case {
    const char* text;
    std::optional<SourceId> id;
  };
  const Case cases[] = {
      {"screen:0", ScreenSourceId{0}},
      {"screen:+0", ScreenSourceId{0}},
      {"screen:007", ScreenSourceId{7}},
      {"screen:18446744073709551615", ScreenSourceId{18446744073709551615u}},
      {"screen:18446744073709551616", std::nullopt},
      {"screen:-0", std::nullopt},
      {"screen:", std::nullopt},
      {"screen: 0", std::nullopt},
      {"screen:0 ", std::nullopt},
      {"screen:++0", std::nullopt},
      {"screen:0:1", std::nullopt},
      {"screen:0x1", std::nullopt},
      {"Screen:0", std::nullopt},
      {"screen0", std::nullopt},
      {"screen", std::nullopt},
      {"", std::nullopt},
      {":0", std::nullopt},
      {"window:4194305", WindowSourceId{4194305}},
      {"window:+12", WindowSourceId{12}},
      {"window:-12", WindowSourceId{-12}},
      {"window:-0", WindowSourceId{0}},
      {"window:9223372036854775807", WindowSourceId{INT64_MAX}},
      {"window:-9223372036854775808", WindowSourceId{INT64_MIN}},
      {"window:9223372036854775808", std::nullopt},
      {"window:-9223372036854775809", std::nullopt},
      {"window:", std::nullopt},
      {"window:-", std::nullopt},
      {"window:+-1", std::nullopt},
      {"window: 1", std::nullopt},
      {"Window:1", std::nullopt},
      {"monitor:0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_source_id(c.text), c.id) << '"' << c.text << '"';
}

// Releasing at zero leaves zero rather than wrapping to 4294967295.
TEST(FrameRelease, LowersByOneAndStopsAtZero) {
  for (const auto& [before, after] : {std::pair{0u, 0u}, {1u, 0u}, {2u, 1u}, {4294967295u, 4294967294u}}) {
    std::atomic<std::uint32_t> in_flight{before};
    release_one_frame(in_flight);
    EXPECT_EQ(in_flight.load(), after) << before;
  }
}

// Starting at a million, the count stays above zero even if every release runs before any add.
// Saturation therefore never hides a lost update, and the end value must equal the start exactly.
TEST(FrameRelease, LosesNoFrameCountedAtTheSameMoment) {
  constexpr std::uint32_t start = 1'000'000, rounds = 1'000'000;
  std::atomic<std::uint32_t> in_flight{start};
  std::thread counting([&] {
    for (std::uint32_t i = 0; i < rounds; ++i) in_flight.fetch_add(1);
  });
  for (std::uint32_t i = 0; i < rounds; ++i) release_one_frame(in_flight);
  counting.join();
  EXPECT_EQ(in_flight.load(), start);
}

// Each test puts its own session straight into the registry, and TearDown forgets it so that a
// failing test leaves nothing behind for the next. id + 1 is never registered.
class RegistryTest : public testing::Test {
 protected:
  // Ids far above any a start gives out in this process.
  static constexpr std::uint64_t id = 900'000'001;
  void SetUp() override {
    session = std::make_shared<CaptureSession>();
    lock_capture_sessions().sessions.emplace(id, session);
  }
  void TearDown() override { forget_capture_session(id); }
  static bool registered(std::uint64_t which) { return lock_capture_sessions().sessions.contains(which); }
  std::shared_ptr<CaptureSession> session;
};

// An acknowledgement for an unknown id changes nothing. A second one at zero stays at zero, and
// acknowledging never unregisters the session.
TEST_F(RegistryTest, AnAcknowledgementLowersOnlyItsOwnSession) {
  session->in_flight = 1;
  acknowledge_frame(id + 1);
  EXPECT_EQ(session->in_flight.load(), 1u);
  acknowledge_frame(id);
  acknowledge_frame(id);
  EXPECT_EQ(session->in_flight.load(), 0u);
  EXPECT_TRUE(registered(id));
}

// The test keeps its own shared pointer, so the session outlives its removal. That is why the
// later acknowledgement can show that a stopped id is no longer found.
TEST_F(RegistryTest, AStopRemovesTheSessionAndSetsItsFlagOnce) {
  stop_capture_session(id + 1);
  EXPECT_FALSE(session->stop_flag.load());
  stop_capture_session(id);
  EXPECT_TRUE(session->stop_flag.load());
  EXPECT_FALSE(registered(id));
  stop_capture_session(id);  // nothing left to stop
  session->in_flight = 1;
  acknowledge_frame(id);  // no longer found
  EXPECT_EQ(session->in_flight.load(), 1u);
}

}  // namespace
}  // namespace drav_desktop_lib
