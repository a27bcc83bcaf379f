// The video side of a capture session through the desktop's screen-cast portal, in one process
// inside a Wayland session (screen_cast_bench.py makes one): the screen the portal grants
// streamed into a channel stand-in that acknowledges each frame at once.
//
//   screen_cast_bench SECONDS FPS   prints the frames a second that reach the channel and the
//       process's CPU time per frame (all its threads: the stream's, scaling and JPEG at quality
//       88 into the box of 1080), both counted from 1 s after the start
#include <sys/resource.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "capture/screen_cast.hpp"
#include "capture/video.hpp"

namespace {

using namespace drav_desktop_lib;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: screen_cast_bench SECONDS FPS\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const auto fps = static_cast<std::uint32_t>(std::atoi(argv[2]));
  CaptureTarget target;
  target.grant = request_screen_cast();
  if (!target.grant) {
    std::fprintf(stderr, "the portal granted nothing\n");
    return 1;
  }
  auto session = std::make_shared<CaptureSession>();
  std::atomic<long> frames{0};
  std::atomic<long> bytes{0};
  FrameSink sink = [&, session](std::span<const std::uint8_t> jpeg) {
    if (!jpeg.empty()) {
      frames.fetch_add(1);
      bytes.fetch_add(static_cast<long>(jpeg.size()));
    }
    session->in_flight = 0;  // the page acknowledges at once
    return true;
  };
  std::thread video([&] { stream_video(target, fps, 1080, 88, session, sink); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long frames_before = frames.load(), bytes_before = bytes.load();
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long counted = frames.load() - frames_before;
  const double cpu = cpu_seconds() - cpu_before;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long counted_bytes = bytes.load() - bytes_before;
  session->stop_flag = true;
  video.join();
  std::printf("%.1f frames/s, %.2f ms CPU a frame, %ld KB a frame (%ld frames in %.1f s)\n",
              counted / elapsed, counted > 0 ? 1000 * cpu / counted : 0.0,
              counted > 0 ? counted_bytes / counted / 1024 : 0, counted, elapsed);
  return counted > 0 ? 0 : 1;
}
