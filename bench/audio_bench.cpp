// Audio capture against a private PulseAudio daemon: the block rate over a
// long run (silence, then a tone playing all along) against the wall clock,
// and the time from a tone's start to the first block that carries it.
// With "onset": on PulseAudio (a null sink that keeps its rewind buffer) and
// on PipeWire, a player already playing, from the capture's start to its
// first block that sounds, beside a bare record stream of the sink's monitor.
//
//   audio_bench [seconds of each rate run, 60] [latency rounds, 20]
//   audio_bench onset [rounds, 10]
#include <fcntl.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/capture/pulse_daemon.hpp"
#include "capture/audio_capture.hpp"

namespace {

using drav_desktop_lib::audio_block_bytes;
using drav_desktop_lib::CaptureSession;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs a capture on its own thread; notes when each block arrived and the
// first block that is not silent.
class TimedCapture {
 public:
  TimedCapture(std::uint32_t target, bool is_window) {
    thread_ = std::thread([this, target, is_window] {
      drav_desktop_lib::capture_audio(
          session_,
          [this](std::span<const std::byte, audio_block_bytes> block) {
            const auto now = Clock::now();
            const bool sounds = std::ranges::any_of(block, [](std::byte b) { return b != std::byte(0); });
            std::lock_guard lock(mutex_);
            if (!first_) first_ = now;
            ++blocks_;
            if (sounds && !first_sound_) first_sound_ = now;
            return true;
          },
          target, is_window);
    });
  }
  ~TimedCapture() {
    session_.stop_flag = true;
    thread_.join();
  }
  std::size_t blocks() {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  std::optional<Clock::time_point> first() {
    std::lock_guard lock(mutex_);
    return first_;
  }
  void expect_sound() {
    std::lock_guard lock(mutex_);
    first_sound_.reset();
  }
  std::optional<Clock::time_point> first_sound() {
    std::lock_guard lock(mutex_);
    return first_sound_;
  }

 private:
  CaptureSession session_;
  std::mutex mutex_;
  std::size_t blocks_ = 0;
  std::optional<Clock::time_point> first_;
  std::optional<Clock::time_point> first_sound_;
  std::thread thread_;
};

// paplay reading raw samples from a pipe that a thread of ours keeps full:
// silence, or a 440 Hz tone while tone_on is set.
class FedPlayer {
 public:
  std::atomic<bool> tone_on{false};

  FedPlayer() {
    int ends[2];
    if (pipe(ends) != 0) return;
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    auto args = drav_test::PulseDaemon::player("-");
    args.pop_back();
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[0]);
    pipe_ = ends[1];
    feeder_ = std::thread([this] { feed(); });
  }
  ~FedPlayer() {
    running_ = false;
    feeder_.join();
    close(pipe_);
    drav_test::end_child(pid_);
  }

 private:
  void feed() {
    std::vector<float> chunk(2 * 240);
    std::size_t frame = 0;
    while (running_) {
      for (std::size_t i = 0; i < 240; ++i, ++frame) {
        const float value =
            tone_on ? float(0.3 * std::sin(2 * std::numbers::pi * 440 * double(frame) / 48'000)) : 0.0f;
        chunk[2 * i] = chunk[2 * i + 1] = value;
      }
      if (write(pipe_, chunk.data(), chunk.size() * sizeof(float)) < 0) return;
    }
  }

  pid_t pid_ = -1;
  int pipe_ = -1;
  std::atomic<bool> running_{true};
  std::thread feeder_;
};

// The time the server last told of a new sink input, from `pactl subscribe`.
class SinkInputWatch {
 public:
  explicit SinkInputWatch(const std::string& server) {
    int ends[2];
    if (pipe(ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"pactl", "--server", server, "subscribe"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    reader_ = std::thread([this, input = ends[0]] { read_events(input); });
    std::this_thread::sleep_for(200ms);  // subscribed
  }
  ~SinkInputWatch() {
    drav_test::end_child(pid_);
    reader_.join();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    last_new_.reset();
  }
  std::optional<Clock::time_point> last_new() {
    std::lock_guard lock(mutex_);
    return last_new_;
  }

 private:
  void read_events(int input) {
    std::string line;
    char byte;
    while (read(input, &byte, 1) == 1) {
      if (byte != '\n') {
        line += byte;
        continue;
      }
      if (line.find("'new' on sink-input") != std::string::npos) {
        std::lock_guard lock(mutex_);
        last_new_ = Clock::now();
      }
      line.clear();
    }
    close(input);
  }

  pid_t pid_ = -1;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_new_;
  std::thread reader_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Blocks counted from the first one over `seconds`, against the wall clock.
void rate_run(const char* name, std::uint32_t target, bool is_window, int seconds) {
  TimedCapture capture(target, is_window);
  while (!capture.first()) std::this_thread::sleep_for(1ms);
  const auto start = *capture.first();
  // Blocks after the first one against the 20 ms steps since it came, once
  // a second: the lowest, the highest and the last difference.
  double lowest = 0, highest = 0, last = 0;
  std::size_t blocks = 0;
  for (int second = 1; second <= seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    blocks = capture.blocks() - 1;
    last = double(blocks) - ms(Clock::now() - start) / 20.0;
    lowest = std::min(lowest, last);
    highest = std::max(highest, last);
  }
  std::printf(
      "rate, %s: %zu blocks after the first in %d s; against the wall clock %+.1f at the end, "
      "%+.1f to %+.1f over the run\n",
      name, blocks, seconds, last, lowest, highest);
}

void latency_runs(drav_test::PulseDaemon& daemon, int rounds) {
  // This process plays, so a capture of its own window hears it.
  TimedCapture capture(std::uint32_t(getpid()), true);
  const std::string file = daemon.tone(440, 0.3);
  std::vector<double> spawned, player_start, after_new, written;
  SinkInputWatch watch(daemon.server());

  // A new player each round: its process start and stream set-up included.
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(300ms);
    capture.expect_sound();
    watch.reset();
    const auto start = Clock::now();
    const pid_t player = drav_test::spawn(drav_test::PulseDaemon::player(file));
    while (!capture.first_sound() && Clock::now() - start < 2s) std::this_thread::sleep_for(100us);
    auto heard = capture.first_sound();
    auto appeared = watch.last_new();
    if (heard) spawned.push_back(ms(*heard - start));
    if (heard && appeared) {
      player_start.push_back(ms(*appeared - start));
      after_new.push_back(ms(*heard - *appeared));
    }
    waitpid(player, nullptr, 0);
  }

  // A player already there, fed on its standard input through a pipe of one
  // page (about 10 ms of sound), the tone switched on at once: its start
  // reaches the server after what the pipe and the player's 20 ms buffer hold.
  FedPlayer fed;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(300ms);
    capture.expect_sound();
    const auto start = Clock::now();
    fed.tone_on = true;
    while (!capture.first_sound() && Clock::now() - start < 2s) std::this_thread::sleep_for(100us);
    if (auto heard = capture.first_sound()) written.push_back(ms(*heard - start));
    std::this_thread::sleep_for(100ms);
    fed.tone_on = false;
  }

  auto print = [](const char* name, std::vector<double> values) {
    std::ranges::sort(values);
    if (values.empty()) return (void)std::printf("latency, %s: never heard\n", name);
    std::printf("latency, %s: %zu rounds, min %.1f ms, median %.1f ms, max %.1f ms\n", name, values.size(),
                values.front(), values[values.size() / 2], values.back());
  };
  print("tone start to first block, new paplay process", spawned);
  print("  of which: spawn to its sink input at the server (pactl subscribe)", player_start);
  print("  of which: new sink input at the server to first block", after_new);
  print("tone start to first block, player already heard (pipe-fed)", written);
}

double quantile(std::vector<double> values, double q) {
  std::ranges::sort(values);
  return values[std::size_t(q * double(values.size() - 1))];
}

void print_onsets(const char* server, const char* name, const std::vector<double>& values, int rounds) {
  if (values.empty()) return (void)std::printf("onset, %s, %s: never heard\n", server, name);
  std::printf("onset, %s, %s: %zu of %d starts heard, median %.1f ms, p90 %.1f ms (min %.1f, max %.1f)\n",
              server, name, values.size(), rounds, quantile(values, 0.5), quantile(values, 0.9),
              *std::ranges::min_element(values), *std::ranges::max_element(values));
}

// A bare record stream of the default sink's monitor, from its start to its
// first sample that is not silent (ms); none within 3 s.
std::optional<double> bare_monitor_onset() {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 2};
  pa_buffer_attr attributes{};
  attributes.maxlength = std::uint32_t(-1);
  attributes.fragsize = audio_block_bytes / 8;
  const auto start = Clock::now();
  pa_simple* stream = pa_simple_new(nullptr, "onset yardstick", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                                    "yardstick", &spec, nullptr, &attributes, nullptr);
  if (stream == nullptr) return std::nullopt;
  std::vector<float> chunk(2 * 120);
  std::optional<double> heard;
  while (!heard && Clock::now() - start < 3s) {
    if (pa_simple_read(stream, chunk.data(), chunk.size() * sizeof(float), nullptr) < 0) break;
    if (std::ranges::any_of(chunk, [](float s) { return s != 0.0f; })) heard = ms(Clock::now() - start);
  }
  pa_simple_free(stream);
  return heard;
}

// From the start of a screen capture to its first block that sounds (ms).
std::optional<double> capture_onset() {
  const auto start = Clock::now();
  TimedCapture capture(std::uint32_t(getpid()), false);
  while (!capture.first_sound() && Clock::now() - start < 3s) std::this_thread::sleep_for(100us);
  const auto heard = capture.first_sound();
  return heard ? std::optional(ms(*heard - start)) : std::nullopt;
}

// A player already plays when each capture starts. Between starts the sink
// is left alone long enough to go back to its own latency (a null sink
// renders two seconds ahead when nobody asks for less).
void onset_runs(drav_test::SoundServer& server, int rounds) {
  // paplay's own buffering (two seconds): what a player asks for that does
  // not need its sound heard soon.
  auto args = drav_test::SoundServer::player(server.tone(440, 10.0 * rounds + 10));
  std::erase(args, std::string("--latency-msec=20"));
  const pid_t player = drav_test::spawn_outside(args);
  if (!server.plays(player)) std::fprintf(stderr, "the tone did not start\n");
  std::vector<double> captured, bare;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(2500ms);
    if (auto heard = capture_onset()) captured.push_back(*heard);
    std::this_thread::sleep_for(2500ms);
    if (auto heard = bare_monitor_onset()) bare.push_back(*heard);
  }
  kill(player, SIGTERM);
  print_onsets(server.name(), "capture start to its first sounding block", captured, rounds);
  print_onsets(server.name(), "yardstick: bare monitor stream's start to its first sound", bare, rounds);
}

int onset_main(int rounds) {
  {
    drav_test::PulseDaemon pulse(true);
    if (!pulse.answers()) return std::fprintf(stderr, "pulseaudio did not start\n"), 1;
    onset_runs(pulse, rounds);
  }
  drav_test::PipeWireDaemon pipewire;
  if (!pipewire.answers()) return std::fprintf(stderr, "pipewire did not start\n"), 1;
  onset_runs(pipewire, rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "onset") return onset_main(argc > 2 ? std::atoi(argv[2]) : 10);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  drav_test::PulseDaemon daemon;
  if (!daemon.answers()) {
    std::fprintf(stderr, "pulseaudio did not start\n");
    return 1;
  }
  rate_run("nothing plays", std::uint32_t(getpid()), false, seconds);
  const pid_t player =
      drav_test::spawn_outside(drav_test::PulseDaemon::player(daemon.tone(440, seconds + 5)));
  if (!daemon.plays(player)) std::fprintf(stderr, "the tone did not start\n");
  rate_run("a tone plays", std::uint32_t(getpid()), false, seconds);
  kill(player, SIGTERM);
  latency_runs(daemon, rounds);
  return 0;
}
