// Prints the CLOCK_MONOTONIC time, in nanoseconds, at which the X server
// reports the first window of at least 640 x 480 mapped on the display; then,
// on a second line, the time at which the pixel at that window's centre first
// reads as the colour given (RRGGBB, the page's own background), read from the
// root window every millisecond or so, or "none" after 30 s. Prints "ready"
// once it listens, so that whoever starts it can start the program to watch
// only then. For the start-up benchmark.
//   bench_map_watch [RRGGBB]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int least_width = 640;
constexpr int least_height = 480;
constexpr long long give_up_ns = 30'000'000'000LL;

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

// The window's centre on the root.
bool centre_of(Display* display, Window window, int& x, int& y) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  Window child = 0;
  return XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2,
                               attributes.height / 2, &x, &y, &child);
}

// What the screen shows there (the root's picture includes every mapped window), as RRGGBB.
long pixel_at(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return -1;
  const long pixel = static_cast<long>(XGetPixel(image, 0, 0) & 0xFFFFFF);
  XDestroyImage(image);
  return pixel;
}

void wait_for_colour(Display* display, Window window, long colour) {
  const long long start = monotonic_ns();
  int x = 0, y = 0;
  while (monotonic_ns() - start < give_up_ns) {
    // The window may move while the window manager places it: look up its centre every time.
    const long long before = monotonic_ns();
    if (centre_of(display, window, x, y) && pixel_at(display, x, y) == colour) {
      std::printf("%lld\n", before);
      return;
    }
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  std::printf("none\n");
}

}  // namespace

int main(int argc, char** argv) {
  const long colour = argc > 1 ? std::strtol(argv[1], nullptr, 16) : -1;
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
    std::fflush(stdout);
    if (colour >= 0) wait_for_colour(display, event.xmap.window, colour);
    return 0;
  }
}
