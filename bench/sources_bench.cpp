// The capture source listing against a display with a desktop's worth of windows of another
// process: the whole listing (monitors, window tests, a thumbnail for each window) and the
// window properties alone. Run under an X server of its own, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" bench/sources_bench
// (no window manager: the windows are the root's children).
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "capture/sources.hpp"

namespace {

using namespace drav_desktop_lib;

constexpr int window_count = 20;

// A child process that maps the windows, tells the parent through the pipe, and lives as
// long as the parent does: its windows are another program's, so they are listed.
bool start_window_owner() {
  int ready[2];
  if (pipe(ready) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) _exit(1);
    for (int i = 0; i < window_count; ++i) {
      const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 40 * i, 30 * i, 640, 480, 0,
                                           0, 0x102030UL * static_cast<unsigned long>(i + 1));
      XStoreName(display, w, "bench window");
      XMapWindow(display, w);
    }
    XSync(display, False);
    (void)write(ready[1], "x", 1);
    for (;;) pause();
  }
  char byte = 0;
  close(ready[1]);
  return read(ready[0], &byte, 1) == 1;
}

bool windows_ready() {
  static const bool ready = std::getenv("DISPLAY") != nullptr && start_window_owner();
  return ready;
}

void BM_ListCaptureSources(benchmark::State& state) {
  if (!windows_ready()) return state.SkipWithError("no display");
  std::size_t listed = 0;
  for (auto _ : state) listed = list_capture_sources(static_cast<std::uint32_t>(state.range(0))).size();
  state.counters["sources"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListCaptureSources)->Arg(320)->Arg(640)->Unit(benchmark::kMillisecond);

void BM_ListTopLevelWindows(benchmark::State& state) {
  if (!windows_ready()) return state.SkipWithError("no display");
  auto capture = make_gdi_capture();
  std::size_t read = 0;
  for (auto _ : state) read = list_top_level_windows(*capture).size();
  state.counters["windows"] = static_cast<double>(read);
}
BENCHMARK(BM_ListTopLevelWindows)->Unit(benchmark::kMillisecond);

}  // namespace
namespace {

// The window grabs of a listing alone, in one context as the listing makes them: the first
// grab of each window has the server keep that window's picture off screen.
void BM_WindowGrabsOneContext(benchmark::State& state) {
  if (!windows_ready()) return state.SkipWithError("no display");
  for (auto _ : state) {
    auto capture = make_gdi_capture();
    for (const TopLevelWindow& window : list_top_level_windows(*capture)) {
      const CaptureTarget target{.is_window = true, .screen = {}, .window = window.handle, .grant = {}};
      benchmark::DoNotOptimize(grab_source(*capture, target, false));
    }
  }
}
BENCHMARK(BM_WindowGrabsOneContext)->Unit(benchmark::kMillisecond);

// The same window grabbed again in a context that has grabbed it before.
void BM_WindowGrabAgain(benchmark::State& state) {
  if (!windows_ready()) return state.SkipWithError("no display");
  auto capture = make_gdi_capture();
  const auto windows = list_top_level_windows(*capture);
  if (windows.empty()) return state.SkipWithError("no window");
  const CaptureTarget target{.is_window = true, .screen = {}, .window = windows.front().handle, .grant = {}};
  for (auto _ : state) benchmark::DoNotOptimize(grab_source(*capture, target, false));
}
BENCHMARK(BM_WindowGrabAgain)->Unit(benchmark::kMillisecond);

}  // namespace
