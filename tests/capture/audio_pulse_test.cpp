// Audio capture against a private PulseAudio daemon with a null sink, with
// tones played by paplay from child processes: inside the capture's process
// tree, outside it, and before or after the capture starts; and several
// players at once, on PulseAudio and on PipeWire.
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <regex>
#include <span>
#include <thread>
#include <vector>

#include "capture/audio_capture.hpp"
#include "pulse_daemon.hpp"

namespace drav_desktop_lib {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using drav_test::end_child;
using drav_test::PipeWireDaemon;
using drav_test::PulseDaemon;
using drav_test::SoundServer;
using drav_test::spawn;
using drav_test::spawn_outside;
using drav_test::tone_amplitude;

constexpr double inside_hz = 440;
constexpr double outside_hz = 1000;

struct Recorded {
  std::vector<AudioBlock> blocks;
  bool accept = true;
};

// Runs a capture on its own thread, recording its blocks.
class Capture {
 public:
  Capture(std::uint32_t target, bool is_window, bool accept = true) {
    recorded_.accept = accept;
    thread_ = std::thread([this, target, is_window] {
      capture_audio(
          session_,
          [this](std::span<const std::byte, audio_block_bytes> block) {
            std::lock_guard lock(mutex_);
            AudioBlock copy;
            std::ranges::copy(block, copy.begin());
            recorded_.blocks.push_back(copy);
            times_.push_back(std::chrono::steady_clock::now());
            return recorded_.accept;
          },
          target, is_window);
      ended_ = true;
    });
  }
  ~Capture() { stop(); }

  void stop() {
    session_.stop_flag = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ended() const { return ended_; }
  bool stop_flag() const { return session_.stop_flag; }
  // When each block came.
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::vector<AudioBlock> blocks() {
    std::lock_guard lock(mutex_);
    return recorded_.blocks;
  }

 private:
  CaptureSession session_;
  std::mutex mutex_;
  Recorded recorded_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

std::vector<float> left_channel(const std::vector<AudioBlock>& blocks) {
  std::vector<float> left;
  for (const AudioBlock& block : blocks)
    for (std::size_t i = 0; i < audio_block_samples; i += 2) {
      float value;
      std::memcpy(&value, &block[i * sizeof(float)], sizeof value);
      left.push_back(value);
    }
  return left;
}

// The amplitude of the `hz` part of `samples` (Goertzel).
double amplitude_in(std::span<const float> samples, double hz) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / 48'000);
  double previous = 0, before = 0;
  for (float sample : samples) {
    const double now = sample + coefficient * previous - before;
    before = previous;
    previous = now;
  }
  const double power = previous * previous + before * before - coefficient * previous * before;
  return samples.empty() ? 0 : 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

// The median amplitude of the `hz` part over windows of 80 ms: a player
// that falls behind now and then (a loaded machine) leaves gaps and phase
// jumps that spoil a measure over the whole.
double amplitude_at(const std::vector<float>& samples, double hz) {
  constexpr std::size_t window = 3'840;
  std::vector<double> amplitudes;
  for (std::size_t at = 0; at + window <= samples.size(); at += window)
    amplitudes.push_back(amplitude_in(std::span(samples).subspan(at, window), hz));
  if (amplitudes.empty()) return 0;
  std::ranges::nth_element(amplitudes, amplitudes.begin() + std::ptrdiff_t(amplitudes.size() / 2));
  return amplitudes[amplitudes.size() / 2];
}

bool silent(const AudioBlock& block) {
  return std::ranges::all_of(block, [](std::byte b) { return b == std::byte(0); });
}

// The blocks from the first that is not silent on.
std::vector<AudioBlock> sounding(const std::vector<AudioBlock>& blocks) {
  auto first = std::ranges::find_if_not(blocks, silent);
  return {first, blocks.end()};
}

class AudioCaptureTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.answers()) << "pulseaudio did not start"; }
  void TearDown() override {
    for (pid_t pid : children_) end_child(pid);
    for (pid_t pid : outsiders_) kill(pid, SIGTERM);
  }
  pid_t play_child(double hz, double seconds) {
    return children_.emplace_back(spawn(PulseDaemon::player(daemon_.tone(hz, seconds))));
  }
  pid_t play_outside(double hz, double seconds) {
    return outsiders_.emplace_back(spawn_outside(PulseDaemon::player(daemon_.tone(hz, seconds))));
  }

  PulseDaemon daemon_;
  std::vector<pid_t> children_;
  std::vector<pid_t> outsiders_;
};

TEST_F(AudioCaptureTest, WindowHearsItsProcessTreeIncludingStreamsThatStartLater) {
  // Plays before the capture starts, outside the window's tree.
  const pid_t outside = play_child(outside_hz, 4);
  ASSERT_TRUE(daemon_.plays(outside));
  // The window's process starts its player only once the capture runs.
  std::string later = "sleep 0.5;";
  for (const std::string& arg : PulseDaemon::player(daemon_.tone(inside_hz, 4))) later += " " + arg;
  later += "; true";
  const pid_t window = children_.emplace_back(spawn({"sh", "-c", later}));
  Capture capture(std::uint32_t(window), true);
  std::this_thread::sleep_for(2500ms);
  capture.stop();

  const auto blocks = capture.blocks();
  EXPECT_NEAR(double(blocks.size()), 125.0, 25.0) << "about 50 blocks a second";
  const auto heard = left_channel(sounding(blocks));
  ASSERT_GT(heard.size(), 48'000u / 2) << "the window's tone was not heard for long";
  EXPECT_NEAR(amplitude_at(heard, inside_hz), tone_amplitude, 0.05);
  EXPECT_LT(amplitude_at(heard, outside_hz), 0.01);
}

TEST_F(AudioCaptureTest, ScreenHearsOthersButNotTheShellsOwnTree) {
  const pid_t own = play_child(inside_hz, 4);
  const pid_t other = play_outside(outside_hz, 4);
  // The shell's own tone reaches the daemon: leaving it out is the capture's doing.
  ASSERT_TRUE(daemon_.plays(own));
  ASSERT_TRUE(daemon_.plays(other));
  Capture capture(std::uint32_t(getpid()), false);
  std::this_thread::sleep_for(1500ms);
  capture.stop();

  const auto heard = left_channel(sounding(capture.blocks()));
  ASSERT_GT(heard.size(), 48'000u / 2) << "the other process's tone was not heard";
  EXPECT_NEAR(amplitude_at(heard, outside_hz), tone_amplitude, 0.05);
  EXPECT_LT(amplitude_at(heard, inside_hz), 0.01);
}

TEST_F(AudioCaptureTest, SilenceWhileNothingPlays) {
  Capture capture(std::uint32_t(getpid()), false);
  std::this_thread::sleep_for(1s);
  capture.stop();
  const auto blocks = capture.blocks();
  EXPECT_NEAR(double(blocks.size()), 50.0, 10.0);
  EXPECT_TRUE(std::ranges::all_of(blocks, silent));
}

TEST_F(AudioCaptureTest, BlocksGoOnAfterASoundThatEndsWithinABlock) {
  // Each player's sound ends somewhere within a block: silence completes
  // that block and goes on at 50 blocks a second until the next sound.
  Capture capture(std::uint32_t(getpid()), true);
  const std::string tone = daemon_.tone(inside_hz, 0.11);
  for (int round = 0; round < 3; ++round) {
    const pid_t player = spawn(PulseDaemon::player(tone));
    waitpid(player, nullptr, 0);
    const std::size_t before = capture.blocks().size();
    std::this_thread::sleep_for(400ms);
    EXPECT_GE(capture.blocks().size() - before, 10u) << "round " << round;
  }
  capture.stop();
  EXPECT_GT(left_channel(sounding(capture.blocks())).size(), 3 * 48'000u / 20) << "the tones were heard";
}

TEST_F(AudioCaptureTest, SinksThatComeAndGoWhileCapturing) {
  testing::internal::CaptureStderr();
  Capture capture(std::uint32_t(getpid()), true);
  std::this_thread::sleep_for(200ms);
  const std::string loaded = drav_test::run_output(
      daemon_.pactl() + " load-module module-null-sink sink_name=second norewinds=1 2>&1");
  const int module = std::atoi(loaded.c_str());
  ASSERT_GT(module, 0) << loaded;
  // A player on the new sink is heard, then the sink goes while it plays.
  auto args = PulseDaemon::player(daemon_.tone(inside_hz, 4));
  args.insert(args.begin() + 1, "--device=second");
  const pid_t player = children_.emplace_back(spawn(args));
  ASSERT_TRUE(daemon_.plays(player));
  std::this_thread::sleep_for(1s);
  drav_test::run_output(daemon_.pactl() + " unload-module " + std::to_string(module));
  const std::size_t before = capture.blocks().size();
  std::this_thread::sleep_for(400ms);
  EXPECT_GE(capture.blocks().size() - before, 10u) << "blocks go on after the sink went";
  capture.stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto heard = left_channel(sounding(capture.blocks()));
  EXPECT_GT(heard.size(), 48'000u / 4) << "the player on the new sink was heard";
}

TEST_F(AudioCaptureTest, StopFlagEndsTheThread) {
  {
    // Set before the capture connected: it ends without a block.
    CaptureSession session;
    session.stop_flag = true;
    int blocks = 0;
    capture_audio(
        session, [&](auto) { return ++blocks, true; }, std::uint32_t(getpid()), false);
    EXPECT_EQ(blocks, 0);
  }
  {
    Capture capture(std::uint32_t(getpid()), false);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(capture.ended());
    capture.stop();
    EXPECT_TRUE(capture.ended());
  }
}

TEST_F(AudioCaptureTest, ABlockThatCannotBePutStopsTheSession) {
  Capture capture(std::uint32_t(getpid()), false, false);
  for (int i = 0; i < 100 && !capture.ended(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(capture.ended());
  EXPECT_TRUE(capture.stop_flag());
  EXPECT_EQ(capture.blocks().size(), 1u);
}

TEST_F(AudioCaptureTest, AServerThatGoesAwayEndsTheThreadWithItsLine) {
  testing::internal::CaptureStderr();
  Capture capture(std::uint32_t(getpid()), false);
  std::this_thread::sleep_for(300ms);
  daemon_.stop();
  for (int i = 0; i < 100 && !capture.ended(); ++i) std::this_thread::sleep_for(20ms);
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(capture.ended());
  EXPECT_FALSE(capture.stop_flag()) << "the video goes on";
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(\[capture audio\] [^\n]+ \(0x[0-9a-f]{8}\)\n)")))
      << written;
}

// Whether `amplitude` is within 1 dB of `level`.
bool within_1_db(double amplitude, double level) {
  const double db = 20 * std::log10(amplitude / level);
  return std::abs(db) <= 1.0;
}

struct ServerKind {
  const char* name;
  std::unique_ptr<SoundServer> (*make)();
};

const ServerKind pulseaudio{"PulseAudio", [] -> std::unique_ptr<SoundServer> {
                              return std::make_unique<PulseDaemon>();
                            }};
const ServerKind pipewire{"PipeWire", [] -> std::unique_ptr<SoundServer> {
                            return std::make_unique<PipeWireDaemon>();
                          }};

void PrintTo(const ServerKind& kind, std::ostream* out) { *out << kind.name; }

class SoundServerTest : public testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_ = GetParam().make();
    ASSERT_TRUE(server_->answers()) << GetParam().name << " did not start";
  }
  void TearDown() override {
    for (pid_t pid : children_) end_child(pid);
    for (pid_t pid : outsiders_) kill(pid, SIGTERM);
    server_.reset();
  }
  pid_t play_outside(const std::string& file) {
    return outsiders_.emplace_back(spawn_outside(SoundServer::player(file)));
  }
  pid_t play_child(const std::vector<std::string>& args) { return children_.emplace_back(spawn(args)); }

  std::unique_ptr<SoundServer> server_;
  std::vector<pid_t> children_;
  std::vector<pid_t> outsiders_;
};

TEST_P(SoundServerTest, OneToFourPlayersAreSummedAtFiftyBlocksASecond) {
  // A new player every 2.5 s; each tone's level, while one to four play,
  // is its level alone, and blocks keep the clock's pace throughout.
  constexpr double amplitude = 0.2;  // four together stay below full scale
  constexpr std::array tones{440.0, 620.0, 830.0, 1130.0};
  constexpr auto stretch = 2500ms;
  std::vector<std::string> files;
  for (double hz : tones) files.push_back(server_->tone(hz, 12, amplitude));
  Capture capture(std::uint32_t(getpid()), false);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < tones.size(); ++i) {
    std::this_thread::sleep_until(start + i * stretch);
    play_outside(files[i]);
  }
  std::this_thread::sleep_until(start + tones.size() * stretch + 300ms);
  capture.stop();

  const auto times = capture.times();
  ASSERT_FALSE(times.empty());
  const auto in_ten_seconds = std::ranges::count_if(times, [&](auto t) { return t < times.front() + 10s; });
  EXPECT_NEAR(double(in_ten_seconds), 500.0, 10.0) << "50 ±1 blocks a second over 10 s";
  // Block n holds the clock's 20 ms from n × 20 ms after the capture began.
  const auto left = left_channel(capture.blocks());
  const std::size_t per_stretch = std::size_t(48'000 * 2.5);
  for (std::size_t playing = 1; playing <= tones.size(); ++playing) {
    // Past the player's start, before the next one's.
    const std::size_t from = (playing - 1) * per_stretch + 48'000 / 2;
    const std::size_t to = std::min(left.size(), playing * per_stretch - 48'000 / 10);
    ASSERT_LT(from, to) << playing;
    const std::vector<float> part(left.begin() + std::ptrdiff_t(from), left.begin() + std::ptrdiff_t(to));
    for (std::size_t i = 0; i < playing; ++i) {
      const double level = amplitude_at(part, tones[i]);
      EXPECT_TRUE(within_1_db(level, amplitude))
          << tones[i] << " Hz with " << playing << " playing: " << level << " against " << amplitude;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerTest, testing::Values(pulseaudio, pipewire),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PipeWireCapture, ANativePlayerIsHeardInItsWindowsCapture) {
  // pw-play names its process on its client, not on its stream.
  PipeWireDaemon server;
  ASSERT_TRUE(server.answers()) << "PipeWire did not start";
  const pid_t native = spawn(PipeWireDaemon::native_player(server.tone_wav(inside_hz, 6)));
  const pid_t other = spawn_outside(SoundServer::player(server.tone(outside_hz, 6)));
  ASSERT_TRUE(server.plays(other));
  Capture capture(std::uint32_t(getpid()), true);
  std::this_thread::sleep_for(2s);
  capture.stop();
  end_child(native);
  kill(other, SIGTERM);

  const auto heard = left_channel(sounding(capture.blocks()));
  ASSERT_GT(heard.size(), 48'000u) << "pw-play was not heard";
  EXPECT_TRUE(within_1_db(amplitude_at(heard, inside_hz), tone_amplitude)) << amplitude_at(heard, inside_hz);
  EXPECT_LT(amplitude_at(heard, outside_hz), 0.01);
}

// A server that takes the connection and never answers.
class MuteServer {
 public:
  explicit MuteServer(const fs::path& path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
  }
  ~MuteServer() { close(listener_); }

 private:
  int listener_ = -1;
};

TEST(AudioCaptureErrors, NoServerWritesOneLineAndEndsWithoutStopping) {
  char folder[] = "/tmp/drav-audio-none-XXXXXX";
  const fs::path root = mkdtemp(folder);
  // The client keeps its cookie in the home folder.
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  MuteServer mute(root / "mute");
  struct Case {
    const char* name;
    std::string server;
    int code;
  };
  for (const Case& c : {Case{"no socket", "unix:" + (root / "none").string(), PA_ERR_CONNECTIONREFUSED},
                        Case{"no answer", "unix:" + (root / "mute").string(), PA_ERR_TIMEOUT}}) {
    setenv("PULSE_SERVER", c.server.c_str(), 1);
    CaptureSession session;
    int blocks = 0;
    testing::internal::CaptureStderr();
    capture_audio(
        session, [&](auto) { return ++blocks, true; }, std::uint32_t(getpid()), false);
    const std::string written = testing::internal::GetCapturedStderr();
    char code[16];
    std::snprintf(code, sizeof code, "%08x", unsigned(c.code));
    EXPECT_EQ(written, std::string("[capture audio] ") + pa_strerror(c.code) + " (0x" + code + ")\n")
        << c.name;
    EXPECT_EQ(blocks, 0) << c.name;
    EXPECT_FALSE(session.stop_flag) << c.name << ": the video goes on";
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace drav_desktop_lib
