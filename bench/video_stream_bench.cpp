// The video side of a capture session on a real X server, in one process: a screen streamed
// through the live capture into a channel stand-in that acknowledges each frame at once.
//
//   video_stream_bench moving SECONDS FPS MAX_HEIGHT   a full-screen window repainted at 60 Hz,
//       each paint a new number in a bar of black and white blocks; prints the frames a second
//       that reach the channel and the paint-to-channel latency (p50, p90), read back from the
//       bar of each frame after the run
//   video_stream_bench still SECONDS                    nothing changes on the screen; prints
//       the frames put (repeats) and the process's CPU time as a share of one core
//   video_stream_bench frames COUNT                     COUNT frames of the screen, each grabbed,
//       scaled into the box of 1080 and encoded at quality 88, back to back on this thread (the
//       CPU time per frame is the process's, read from outside)
#include <X11/Xlib.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/grab.hpp"
#include "capture/sources.hpp"
#include "capture/video.hpp"

namespace {

using namespace drav_desktop_lib;
using Clock = std::chrono::steady_clock;

constexpr int bar_bits = 20;
constexpr int block = 32;  // pixels a bit, wide and tall: survives scaling and JPEG

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

CaptureTarget first_screen() {
  const auto monitors = list_monitors();
  CaptureTarget target;
  if (!monitors.empty()) target.screen = monitors.front().rect;
  return target;
}

struct Arrival {
  Clock::time_point at;
  std::vector<std::uint8_t> jpeg;
};

// Runs stream_video on its own thread until `seconds` passed; the sink keeps what `keep` says.
template <typename Keep>
void stream_for(double seconds, std::uint32_t fps, std::uint32_t max_height, Keep keep) {
  auto session = std::make_shared<CaptureSession>();
  FrameSink sink = [&, session](std::span<const std::uint8_t> bytes) {
    keep(bytes);
    session->in_flight = 0;  // the page acknowledges at once
    return true;
  };
  std::thread video([&] { stream_video(first_screen(), fps, max_height, 88, session, sink); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  session->stop_flag = true;
  video.join();
}

// The number in a frame's bar; -1 when the frame cannot be read.
long read_bar(const std::vector<std::uint8_t>& jpeg, double scale) {
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colours = 0;
  long value = -1;
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colours) == 0) {
    std::vector<std::uint8_t> grey(std::size_t(width) * height);
    if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), grey.data(), width, 0, height, TJPF_GRAY, 0) == 0) {
      value = 0;
      const int y = static_cast<int>(block / 2 * scale);
      for (int bit = 0; bit < bar_bits; ++bit) {
        const int x = static_cast<int>((bit * block + block / 2) * scale);
        if (x >= width || y >= height) return -1;
        if (grey[std::size_t(y) * width + x] > 128) value |= 1L << bit;
      }
    }
  }
  tjDestroy(decoder);
  return value;
}

int moving(double seconds, std::uint32_t fps, std::uint32_t max_height) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::fprintf(stderr, "no display\n"), 1;
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x404040;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSync(display, False);

  std::vector<Clock::time_point> painted;
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    auto next = Clock::now();
    for (long n = 0; painting; ++n) {
      for (int bit = 0; bit < bar_bits; ++bit) {
        XSetForeground(display, gc, (n >> bit) & 1 ? 0xFFFFFF : 0x000000);
        XFillRectangle(display, window, gc, bit * block, 0, block, block);
      }
      // Something of the rest of the screen changes too, as a video or a game would.
      XSetForeground(display, gc, static_cast<unsigned long>(n * 2654435761u) & 0xFFFFFF);
      XFillRectangle(display, window, gc, (n * 37) % (width - 200), block + (n * 53) % (height - 200 - block),
                     200, 200);
      XSync(display, False);
      painted.push_back(Clock::now());
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
  });
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  stream_for(seconds, fps, max_height, [&](std::span<const std::uint8_t> bytes) {
    const auto at = Clock::now();
    std::lock_guard lock(mutex);
    arrivals.push_back({at, {bytes.begin(), bytes.end()}});
  });
  painting = false;
  painter.join();

  const double scale =
      std::min(1.0, std::min(double(max_height) * 32 / 9 / width, double(max_height) / height));
  std::vector<double> latencies;
  for (const auto& arrival : arrivals) {
    const long n = read_bar(arrival.jpeg, scale);
    if (n >= 0 && std::size_t(n) < painted.size())
      latencies.push_back(std::chrono::duration<double, std::milli>(arrival.at - painted[n]).count());
  }
  std::sort(latencies.begin(), latencies.end());
  // The first second is the start; the rate is read over the rest.
  const auto from = arrivals.empty() ? Clock::now() : arrivals.front().at + std::chrono::seconds(1);
  const auto later =
      std::count_if(arrivals.begin(), arrivals.end(), [&](const Arrival& x) { return x.at >= from; });
  const double span = arrivals.empty() ? 0 : seconds_of(arrivals.back().at - from);
  auto pick = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::size_t(q * (latencies.size() - 1))];
  };
  std::printf(
      "screen %dx%d fps %u max height %u: %zu frames, %.1f frames/s, paint-to-channel p50 %.1f ms p90 %.1f ms"
      " (%zu frames read back), %.0f KB a frame\n",
      width, height, fps, max_height, arrivals.size(), span > 0 ? (later - 1) / span : 0.0, pick(0.5),
      pick(0.9), latencies.size(), arrivals.empty() ? 0.0 : arrivals.back().jpeg.size() / 1024.0);
  XCloseDisplay(display);
  return 0;
}

int still(double seconds) {
  std::size_t frames = 0;
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  stream_for(seconds, 30, 1080, [&](std::span<const std::uint8_t>) { ++frames; });
  const double wall = seconds_of(Clock::now() - start);
  std::printf("still screen for %.1f s: %zu frames put (the first and the repeats), CPU %.2f%% of a core\n",
              wall, frames, 100 * (cpu_seconds() - cpu_before) / wall);
  return 0;
}

int frames(long count) {
  GdiCaptureHandle capture = make_gdi_capture();
  const CaptureTarget target = first_screen();
  std::size_t bytes = 0;
  for (long i = 0; i < count; ++i) {
    const auto image = grab_source(*capture, target, true);
    if (!image) return std::fprintf(stderr, "no grab\n"), 1;
    const auto jpeg = encode_frame(*image, 1080, 88);
    if (!jpeg) return std::fprintf(stderr, "no JPEG\n"), 1;
    bytes += jpeg->size();
  }
  std::printf("%ld frames, %.0f KB a frame\n", count, bytes / 1024.0 / std::max(count, 1L));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "moving" && argc == 5)
    return moving(std::atof(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "still" && argc == 3) return still(std::atof(argv[2]));
  if (mode == "frames" && argc == 3) return frames(std::atol(argv[2]));
  std::fprintf(stderr,
               "usage: video_stream_bench moving SECONDS FPS MAX_HEIGHT | still SECONDS | frames COUNT\n");
  return 2;
}
