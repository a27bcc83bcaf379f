// A private PulseAudio daemon for tests and benchmarks of audio capture:
// a null sink on a socket in a temporary runtime folder, and paplay players
// of tones from child processes.
#pragma once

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

// A private daemon on a socket in a temporary runtime folder; PULSE_SERVER
// names it for the capture and the players. The null sink keeps no rewind
// buffer: a sink that does holds back what a monitor stream of one of its
// inputs records by the buffer's length (here up to 2 s), which would only
// delay every test.
class PulseDaemon {
 public:
  PulseDaemon() {
    char folder[] = "/tmp/drav-audio-test-XXXXXX";
    root_ = mkdtemp(folder);
    socket_ = root_ / "native";
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    setenv("HOME", root_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    server_ = "unix:" + socket_.string();
    setenv("PULSE_SERVER", server_.c_str(), 1);
    process_ =
        spawn({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
               "--log-target=file:" + (root_ / "pulse.log").string(), "--load=module-null-sink norewinds=1",
               "--load=module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1"});
    for (int i = 0; i < 100 && !answers(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~PulseDaemon() {
    stop();
    fs::remove_all(root_);
  }
  void stop() {
    end_child(process_);
    process_ = -1;
  }

  bool answers() const {
    return run_output(pactl() + " info 2>/dev/null").find("Server Name") != std::string::npos;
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
  std::string tone(double hz, double seconds) const {
    const fs::path path = root_ / ("tone-" + std::to_string(int(hz)) + ".raw");
    std::ofstream out(path, std::ios::binary);
    const std::size_t frames = std::size_t(seconds * 48'000);
    for (std::size_t i = 0; i < frames; ++i) {
      const float value = float(tone_amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / 48'000));
      out.write(reinterpret_cast<const char*>(&value), sizeof value);
      out.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
    return path.string();
  }

  static std::vector<std::string> player(const std::string& file) {
    return {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20",
            file};
  }

 private:
  fs::path root_;
  fs::path socket_;
  std::string server_;
  pid_t process_ = -1;
};

}  // namespace drav_test
