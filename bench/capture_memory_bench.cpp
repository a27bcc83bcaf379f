// What a very large window costs the process's memory, and whether it is given back: the
// resident set before and after a listing, and before, during and after a capture session of
// an 8000 x 6000 window of another process. Run under an X server of its own, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" bench/capture_memory_bench
#include <X11/Xlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "capture/sources.hpp"
#include "capture/video.hpp"

namespace {

using namespace drav_desktop_lib;

constexpr int big_width = 8000;
constexpr int big_height = 6000;

// A child process that maps the window and prints its id to the pipe; it lives as long as the
// parent does, so the window is another program's.
Window start_window_owner() {
  int ready[2];
  if (pipe(ready) != 0) return 0;
  const pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) _exit(1);
    const Window w =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, big_width, big_height, 0, 0, 0x3366CC);
    XStoreName(display, w, "a very large window");
    XMapWindow(display, w);
    XSync(display, False);
    (void)write(ready[1], &w, sizeof w);
    for (;;) pause();
  }
  close(ready[1]);
  Window w = 0;
  return read(ready[0], &w, sizeof w) == sizeof w ? w : 0;
}

// VmRSS in MiB.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

void stream_for(const CaptureTarget& target, double seconds, double& during) {
  auto session = std::make_shared<CaptureSession>();
  std::size_t frames = 0;
  FrameSink sink = [&, session](std::span<const std::uint8_t>) {
    ++frames;
    session->in_flight = 0;  // the page acknowledges at once
    return true;
  };
  std::thread video([&] { stream_video(target, 30, 1080, 88, session, sink); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  during = resident_mib();
  session->stop_flag = true;
  video.join();
  std::printf("  %zu frames in %.1f s\n", frames, seconds);
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  const Window window = start_window_owner();
  if (window == 0) {
    std::fprintf(stderr, "the window could not be made\n");
    return 1;
  }
  // A first listing and a first session of a small target make the lasting state (encoders,
  // resampler plans, connections) that any session has.
  (void)list_capture_sources(320);
  double during = 0;
  stream_for(CaptureTarget{.is_window = false, .screen = {0, 0, 320, 240}, .window = 0, .grant = nullptr}, 0.5, during);

  const double start = resident_mib();
  std::printf("resident at start: %.1f MiB\n", start);
  // On threads that stay, as the listings of the shell run on its blocking pool.
  for (int round = 1; round <= 3; ++round) {
    std::size_t listed = 0;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread pool_thread([&] {
      listed = list_capture_sources(320).size();
      std::unique_lock lock(mutex);
      finished = true;
      done.notify_all();
      done.wait(lock, [&] { return !finished; });  // lives on until the figure is taken
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    std::printf("after listing %d (%zu sources): %.1f MiB (%+.1f)\n", round, listed, resident_mib(),
                resident_mib() - start);
    finished = false;
    done.notify_all();
    lock.unlock();
    pool_thread.join();
  }
  const CaptureTarget big{.is_window = true, .screen = {}, .window = window, .grant = nullptr};
  for (int round = 1; round <= 3; ++round) {
    stream_for(big, 2.0, during);
    std::printf("session %d: %.1f MiB while it ran, %.1f MiB after (%+.1f)\n", round, during, resident_mib(),
                resident_mib() - start);
  }
  return 0;
}
