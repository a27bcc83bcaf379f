// The video side of a capture session on a real X server, in one process: a screen streamed
// through the live capture into a channel stand-in that acknowledges each frame at once.
//
//   video_stream_bench moving SECONDS FPS MAX_HEIGHT   a full-screen window repainted at 60 Hz,
//       each paint the wall clock's milliseconds in a bar of black and white blocks at the top
//       left; prints the frames a second that reach the channel and the paint-to-channel
//       latency (p50, p90), read back from the bar of each frame after the run
//   video_stream_bench paint SECONDS                    the painting alone, for a page to read
//       the bar (video_page_bench.py)
//   video_stream_bench still SECONDS                    nothing changes on the screen; prints
//       the frames put (repeats) and the process's CPU time as a share of one core, both
//       counted from 2 s after the start, once the first frame is out
//   video_stream_bench frames COUNT                     COUNT frames of the screen, each grabbed,
//       scaled into the box of 1080 and encoded at quality 88, back to back on this thread (the
//       CPU time per frame is the process's, read from outside)
//   video_stream_bench sessions N SECONDS               N sessions of the screen at 30 frames a
//       second, the box of 1080 and quality 88, while another process paints it (paint); prints
//       the frames a second a session and the process's CPU time as a share of one core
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

constexpr int bar_bits = 24;  // milliseconds of the wall clock, modulo 2^24 (4.6 hours)
constexpr int block = 32;     // pixels a bit, wide and tall: survives scaling and JPEG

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

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Arrival {
  Clock::time_point at;
  std::int64_t wall = 0;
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

// A full-screen window repainted at 60 Hz until `painting` goes false.
class Painter {
 public:
  Painter() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x404040;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, width_, height_, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(display_, window_);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XSync(display_, False);
  }
  ~Painter() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }

  void paint_until(const std::atomic<bool>& painting) {
    auto next = Clock::now();
    for (long n = 0; painting; ++n) {
      const std::int64_t now = wall_ms();
      for (int bit = 0; bit < bar_bits; ++bit) {
        XSetForeground(display_, gc_, (now >> bit) & 1 ? 0xFFFFFF : 0x000000);
        XFillRectangle(display_, window_, gc_, bit * block, 0, block, block);
      }
      // Something of the rest of the screen changes too, as a video or a game would.
      XSetForeground(display_, gc_, static_cast<unsigned long>(n * 2654435761u) & 0xFFFFFF);
      XFillRectangle(display_, window_, gc_, (n * 37) % (width_ - 200),
                     block + (n * 53) % (height_ - 200 - block), 200, 200);
      XSync(display_, False);
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
  }

 private:
  Display* display_;
  int width_ = 0, height_ = 0;
  Window window_ = 0;
  GC gc_{};
};

int moving(double seconds, std::uint32_t fps, std::uint32_t max_height) {
  Painter painter;
  if (!painter.ready()) return std::fprintf(stderr, "no display\n"), 1;
  std::atomic<bool> painting{true};
  std::thread painting_thread([&] { painter.paint_until(painting); });
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  stream_for(seconds, fps, max_height, [&](std::span<const std::uint8_t> bytes) {
    const auto at = Clock::now();
    const auto wall = wall_ms();
    std::lock_guard lock(mutex);
    arrivals.push_back({at, wall, {bytes.begin(), bytes.end()}});
  });
  painting = false;
  painting_thread.join();

  const int width = painter.width(), height = painter.height();
  const double scale =
      std::min(1.0, std::min(double(max_height) * 32 / 9 / width, double(max_height) / height));
  std::vector<double> latencies;
  for (const auto& arrival : arrivals) {
    const long painted = read_bar(arrival.jpeg, scale);
    if (painted >= 0) latencies.push_back(double((arrival.wall - painted) & ((1L << bar_bits) - 1)));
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
      "screen %dx%d fps %u max height %u: %zu frames, %.1f frames/s, paint-to-channel p50 %.0f ms p90 %.0f ms"
      " (%zu frames read back), %.0f KB a frame\n",
      width, height, fps, max_height, arrivals.size(), span > 0 ? (later - 1) / span : 0.0, pick(0.5),
      pick(0.9), latencies.size(), arrivals.empty() ? 0.0 : arrivals.back().jpeg.size() / 1024.0);
  return 0;
}

int paint(double seconds) {
  Painter painter;
  if (!painter.ready()) return std::fprintf(stderr, "no display\n"), 1;
  std::atomic<bool> painting{true};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    painting = false;
  });
  painter.paint_until(painting);
  stopper.join();
  return 0;
}

int still(double seconds) {
  auto session = std::make_shared<CaptureSession>();
  std::atomic<std::size_t> frames{0};
  FrameSink sink = [&, session](std::span<const std::uint8_t>) {
    ++frames;
    session->in_flight = 0;
    return true;
  };
  std::thread video([&] { stream_video(first_screen(), 30, 1080, 88, session, sink); });
  // The first frame and the start are left out: the figure is what standing still costs.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::size_t frames_before = frames;
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = seconds_of(Clock::now() - start);
  session->stop_flag = true;
  video.join();
  std::printf(
      "still screen for %.1f s after the first frame: %zu frames put (repeats), CPU %.3f%% of a core\n", wall,
      frames - frames_before, 100 * cpu / wall);
  return 0;
}

// N sessions of the first screen at the same settings, while another process paints it.
int sessions(int count, double seconds) {
  struct Session {
    std::shared_ptr<CaptureSession> state = std::make_shared<CaptureSession>();
    std::atomic<std::size_t> frames{0};
    std::thread video;
  };
  std::vector<Session> all(static_cast<std::size_t>(std::max(count, 1)));
  for (auto& one : all) {
    FrameSink sink = [&one](std::span<const std::uint8_t>) {
      ++one.frames;
      one.state->in_flight = 0;  // the page acknowledges at once
      return true;
    };
    one.video = std::thread([&one, sink] { stream_video(first_screen(), 30, 1080, 88, one.state, sink); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the start is left out
  std::size_t frames_before = 0;
  for (auto& one : all) frames_before += one.frames;
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = seconds_of(Clock::now() - start);
  std::size_t frames_after = 0;
  for (auto& one : all) frames_after += one.frames;
  for (auto& one : all) one.state->stop_flag = true;
  for (auto& one : all) one.video.join();
  std::printf("%zu sessions of one screen for %.1f s: %.1f frames/s a session, CPU %.1f%% of a core\n",
              all.size(), wall, (frames_after - frames_before) / wall / all.size(), 100 * cpu / wall);
  return 0;
}

int frames(long count) {
  GdiCaptureHandle capture = make_gdi_capture();
  const CaptureTarget target = first_screen();
  std::size_t bytes = 0;
  for (long i = 0; i < count; ++i) {
    const auto image = grab_view(*capture, target, true);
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
  if (mode == "paint" && argc == 3) return paint(std::atof(argv[2]));
  if (mode == "frames" && argc == 3) return frames(std::atol(argv[2]));
  if (mode == "sessions" && argc == 4) return sessions(std::atoi(argv[2]), std::atof(argv[3]));
  std::fprintf(stderr,
               "usage: video_stream_bench moving SECONDS FPS MAX_HEIGHT | paint SECONDS | still SECONDS | "
               "frames COUNT | sessions N SECONDS\n");
  return 2;
}
