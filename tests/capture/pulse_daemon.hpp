// Private sound servers for tests and benchmarks of audio capture, each on
// a socket in a temporary runtime folder: a PulseAudio daemon with a null
// sink, or PipeWire (pipewire, wireplumber and pipewire-pulse on a session
// bus of their own) with its dummy sink; and players of tones from child
// processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace drav_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr double tone_amplitude = 0.3;

inline std::string run_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    pclose(pipe);
  }
  return text;
}

inline pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Started with its output in the file `log`.
inline pid_t spawn_logged(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed != 0 ? -1 : pid;
}

inline void end_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Started by a child that ends at once, so that its parent is not us.
inline pid_t spawn_outside(const std::vector<std::string>& args) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t player = spawn(args);
    (void)!write(pipe_ends[1], &player, sizeof player);
    _exit(0);
  }
  pid_t player = -1;
  if (middle > 0) {
    (void)!read(pipe_ends[0], &player, sizeof player);
    waitpid(middle, nullptr, 0);
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  return player;
}

// What the tests need of a sound server: the pulse protocol's socket,
// named by PULSE_SERVER for the capture and the players, in a runtime
// folder of its own.
class SoundServer {
 public:
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  virtual ~SoundServer() { fs::remove_all(root_); }
  virtual void stop() = 0;
  virtual const char* name() const = 0;

  // Whether it answers and has a sink to play on.
  bool answers() const {
    return run_output(pactl() + " info 2>/dev/null").find("Default Sink: ") != std::string::npos &&
           !run_output(pactl() + " list short sinks 2>/dev/null").empty();
  }
  std::string pactl() const { return "pactl --server " + server_; }
  const std::string& server() const { return server_; }
  const fs::path& root() const { return root_; }

  // The process ids of the sink inputs the daemon has now.
  std::vector<pid_t> playing() const {
    const std::string listing = run_output(pactl() + " list sink-inputs");
    const std::regex pid_line("application\\.process\\.id = \"(\\d+)\"");
    std::vector<pid_t> pids;
    for (std::sregex_iterator it(listing.begin(), listing.end(), pid_line), end; it != end; ++it)
      pids.push_back(std::stoi((*it)[1]));
    return pids;
  }

  bool plays(pid_t pid) const {
    for (int i = 0; i < 100; ++i) {
      const std::vector<pid_t> now = playing();
      if (std::ranges::find(now, pid) != now.end()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A raw tone file of `seconds` at `hz`.
  std::string tone(double hz, double seconds, double amplitude = tone_amplitude) const {
    const fs::path path = root_ / ("tone-" + std::to_string(int(hz)) + ".raw");
    std::ofstream out(path, std::ios::binary);
    const std::size_t frames = std::size_t(seconds * 48'000);
    for (std::size_t i = 0; i < frames; ++i) {
      const float value = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / 48'000));
      out.write(reinterpret_cast<const char*>(&value), sizeof value);
      out.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
    return path.string();
  }

  // The same tone as a WAV file of 32-bit float samples.
  std::string tone_wav(double hz, double seconds, double amplitude = tone_amplitude) const {
    const std::string raw = tone(hz, seconds, amplitude);
    const auto bytes = std::uint32_t(fs::file_size(raw));
    const fs::path path = root_ / ("tone-" + std::to_string(int(hz)) + ".wav");
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + bytes);
    out << "WAVEfmt ";
    u32(16);
    u16(3);  // IEEE float
    u16(2);
    u32(48'000);
    u32(48'000 * 8);
    u16(8);
    u16(32);
    out << "data";
    u32(bytes);
    out << std::ifstream(raw, std::ios::binary).rdbuf();
    return path.string();
  }

  static std::vector<std::string> player(const std::string& file) {
    return {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20",
            file};
  }

 protected:
  // Makes the runtime folder and points the environment at it.
  SoundServer() {
    char folder[] = "/tmp/drav-audio-test-XXXXXX";
    root_ = mkdtemp(folder);
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
  }
  void serve_on(const fs::path& socket) {
    server_ = "unix:" + socket.string();
    setenv("PULSE_SERVER", server_.c_str(), 1);
  }
  void wait_until_answering() const {
    for (int i = 0; i < 200 && !answers(); ++i) std::this_thread::sleep_for(50ms);
  }

  fs::path root_;
  std::string server_;
};

// A PulseAudio daemon. The null sink keeps no rewind buffer: a sink that
// does holds back what a monitor stream of one of its inputs records by the
// buffer's length (here up to 2 s), which would only delay every test.
class PulseDaemon : public SoundServer {
 public:
  explicit PulseDaemon(bool rewinds = false) {
    const fs::path socket = root_ / "native";
    serve_on(socket);
    process_ = spawn({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
                      "--log-target=file:" + (root_ / "pulse.log").string(),
                      std::string("--load=module-null-sink") + (rewinds ? "" : " norewinds=1"),
                      "--load=module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"});
    wait_until_answering();
  }
  ~PulseDaemon() override { stop(); }
  void stop() override {
    end_child(process_);
    process_ = -1;
  }
  const char* name() const override { return "PulseAudio"; }

 private:
  pid_t process_ = -1;
};

// PipeWire as most distributions run it: the daemon, its session manager
// and its pulse server, started by hand on a session bus of their own (no
// user units), with the session manager's dummy sink.
class PipeWireDaemon : public SoundServer {
 public:
  PipeWireDaemon() {
    const std::string bus = "unix:path=" + (root_ / "bus").string();
    const std::string log = (root_ / "pipewire.log").string();
    processes_.push_back(spawn_logged({"dbus-daemon", "--session", "--nofork", "--address=" + bus}, log));
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    for (int i = 0; i < 100 && !fs::exists(root_ / "bus"); ++i) std::this_thread::sleep_for(20ms);
    processes_.push_back(spawn_logged({"pipewire"}, log));
    for (int i = 0; i < 100 && !fs::exists(root_ / "pipewire-0"); ++i) std::this_thread::sleep_for(20ms);
    processes_.push_back(spawn_logged({"wireplumber"}, log));
    processes_.push_back(spawn_logged({"pipewire-pulse"}, log));
    serve_on(root_ / "pulse" / "native");
    wait_until_answering();
  }
  ~PipeWireDaemon() override { stop(); }
  void stop() override {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) end_child(*it);
    processes_.clear();
  }
  const char* name() const override { return "PipeWire"; }

  // pw-play, PipeWire's own player, of a WAV file.
  static std::vector<std::string> native_player(const std::string& wav) { return {"pw-play", wav}; }

 private:
  std::vector<pid_t> processes_;
};

}  // namespace drav_test
