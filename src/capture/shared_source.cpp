// The running captures by source and settings, each owned by the sessions that watch it.
#include "capture/shared_source.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "capture/grab.hpp"
#include "capture/live_capture.hpp"
#include "platform/thread.hpp"

namespace drav_desktop_lib {

namespace {

struct SourceKey {
  bool is_window = false;
  WindowHandle window = 0;
  ScreenRect screen;
  std::chrono::microseconds frame_interval{};
  std::uint32_t max_height = 0;
  std::uint8_t jpeg_quality = 0;
  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

SourceKey key_of(const CaptureTarget& target, const FrameHandlerShared& viewer) {
  return {target.is_window,
          target.is_window ? target.window : 0,
          target.is_window ? ScreenRect{} : target.screen,
          viewer.frame_interval,
          viewer.max_height,
          viewer.jpeg_quality};
}

// Grabs at the frame rate on a thread of its own, where the live capture cannot start.
class GrabLoop {
 public:
  static std::expected<std::unique_ptr<GrabLoop>, std::string> start(const CaptureTarget& target,
                                                                     std::shared_ptr<FrameViewers> viewers) {
    std::unique_ptr<GrabLoop> loop(new GrabLoop);
    GrabLoop* self = loop.get();
    auto started = platform::try_start_thread("drav-cap-grabs", [self, target, viewers = std::move(viewers)] {
      self->run(target, viewers);
      std::lock_guard lock(self->mutex_);
      self->finished_ = true;
      self->finished_changed_.notify_all();
    });
    if (!started) {
      self->finished_ = true;  // nothing to wait for
      return std::unexpected(started.error());
    }
    return loop;
  }

  ~GrabLoop() {
    halt_.store(true);
    std::unique_lock lock(mutex_);
    finished_changed_.wait(lock, [&] { return finished_; });
  }

 private:
  GrabLoop() = default;

  void run(const CaptureTarget& target, std::shared_ptr<FrameViewers> viewers) {
    GdiCaptureHandle grabber = make_gdi_capture();
    WindowLookup windows;
    // A screen stays while its display answers; a window until it is destroyed.
    const auto target_exists = [&] {
      return target.is_window ? windows.exists(target.window) : windows.display_answers();
    };
    FrameHandler handler(std::move(viewers));
    grab_frames(
        handler, [&] { return grab_view(*grabber, target, /*with_cursor=*/true); }, target_exists, halt_);
  }

  std::atomic<bool> halt_{false};
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
};

}  // namespace

// Ends its capture when the last session's watch lets go of it.
struct SharedSource {
  SourceKey key;
  std::shared_ptr<FrameViewers> viewers;
  // One of the two runs; destroyed before the viewers.
  LiveCaptureHandle live;
  std::unique_ptr<GrabLoop> grabs;
};

namespace {

struct Sources {
  std::mutex mutex;
  std::vector<std::weak_ptr<SharedSource>> running;  // under mutex
};

Sources& sources() {
  // Never destroyed: capture threads may still let go of theirs while the process exits.
  static Sources* const instance = new Sources;
  return *instance;
}

std::expected<std::shared_ptr<SharedSource>, std::string> start_source(
    const CaptureTarget& target, std::shared_ptr<FrameHandlerShared> viewer) {
  auto source = std::make_shared<SharedSource>();
  source->key = key_of(target, *viewer);
  source->viewers = std::make_shared<FrameViewers>(viewer);
  if (auto live = start_live_capture(target, viewer->frame_interval, source->viewers)) {
    source->live = std::move(*live);
    return source;
  }
  auto grabs = GrabLoop::start(target, source->viewers);
  if (!grabs) return std::unexpected(grabs.error());
  source->grabs = std::move(*grabs);
  return source;
}

}  // namespace

SourceWatch::~SourceWatch() {
  source_->viewers->remove(viewer_);
  // The last watch's release stops the capture, outside the registry's lock.
  source_.reset();
}

std::expected<std::unique_ptr<SourceWatch>, std::string> watch_source(
    const CaptureTarget& target, std::shared_ptr<FrameHandlerShared> viewer) {
  const SourceKey key = key_of(target, *viewer);
  Sources& all = sources();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.running, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : all.running) {
    auto source = weak.lock();
    if (source && source->key == key && source->viewers->add(viewer))
      return std::make_unique<SourceWatch>(std::move(source), viewer.get());
  }
  auto source = start_source(target, viewer);
  if (!source) return std::unexpected(source.error());
  all.running.push_back(*source);
  return std::make_unique<SourceWatch>(std::move(*source), viewer.get());
}

std::size_t running_sources() {
  Sources& all = sources();
  std::lock_guard lock(all.mutex);
  return std::ranges::count_if(all.running, [](const auto& weak) { return !weak.expired(); });
}

}  // namespace drav_desktop_lib
