// Prints the CLOCK_MONOTONIC time, in nanoseconds, at which the X server
// reports the first window of at least 640 x 480 mapped on the display, then
// ends. Prints "ready" once it listens, so that whoever starts it can start
// the program to watch only then. For the start-up benchmark.
#include <X11/Xlib.h>

#include <cstdio>
#include <ctime>

namespace {

constexpr int least_width = 640;
constexpr int least_height = 480;

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

bool big_enough(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && attributes.width >= least_width &&
         attributes.height >= least_height;
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event{};
    XNextEvent(display, &event);
    if (event.type != MapNotify || event.xmap.override_redirect) continue;
    const long long mapped = monotonic_ns();  // before the round trip that measures the window
    if (!big_enough(display, event.xmap.window)) continue;
    std::printf("%lld\n", mapped);
    return 0;
  }
}
