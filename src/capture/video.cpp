// The video thread: the live capture with its watch loop, or grabs at the frame rate where
// the live capture cannot start; the end message and the registry at the end.
#include "capture/video.hpp"

#include <algorithm>
#include <thread>

#include "capture/live_capture.hpp"
#include "capture/screen_cast.hpp"
#include "capture/session_control.hpp"
#include "capture/shared_source.hpp"

namespace drav_desktop_lib {

namespace {

constexpr std::uint32_t most_in_flight = 2;

bool room_for_a_frame(const CaptureSession& session) { return session.in_flight.load() < most_in_flight; }

// Counts the frame as out, then puts it on the channel; the count stays raised when the put
// fails.
bool put_frame(FrameHandlerShared& shared, std::span<const std::uint8_t> jpeg) {
  shared.session->in_flight.fetch_add(1);
  return shared.video_channel(jpeg);
}

void put_end_message(FrameHandlerShared& shared) { (void)shared.video_channel({}); }

// The watch loop while the live capture runs, then its stop and, for a stream that ended by
// itself, the end message: not after the page's own stop, nor to a page that is gone and would
// not read it.
template <typename Capture>
void watch_until_the_end(FrameHandlerShared& shared, Capture& live,
                         const std::function<bool()>& target_exists) {
  const WatchEnd end = watch_frames(shared, target_exists);
  live->reset();  // leaves the capture; the last session to leave stops its thread and waits
  if (!shared.session->stop_flag.load() && end != WatchEnd::page_gone) put_end_message(shared);
  shared.session->stop_flag.store(true);
}

// What the desktop granted has no grab to fall back on: a stream that cannot be reached ends
// at once. The portal session ends with the stream.
void stream_granted_video(ScreenCastGrant& grant, const std::shared_ptr<FrameHandlerShared>& state) {
  FrameHandlerShared& shared = *state;
  auto cast = start_screen_cast_capture(grant, shared.frame_interval, state);
  if (!cast) {
    if (!shared.session->stop_flag.load()) put_end_message(shared);
    shared.session->stop_flag.store(true);
  } else {
    watch_until_the_end(shared, cast, [] { return true; });
  }
  end_screen_cast(grant);
}

}  // namespace

std::chrono::microseconds frame_interval(std::uint32_t fps) {
  return std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(fps, 1));
}

ImageSize frame_box(std::uint32_t max_height) {
  return {static_cast<std::uint32_t>(std::uint64_t{max_height} * 32 / 9), max_height};
}

std::optional<std::vector<std::uint8_t>> encode_frame(const BgraView& image, std::uint32_t max_height,
                                                      std::uint8_t quality) {
  const ImageSize box = frame_box(max_height);
  return encode_jpeg_fitted(image, box.width, box.height, quality);
}

bool FrameViewers::add(std::shared_ptr<FrameHandlerShared> viewer) {
  std::lock_guard lock(mutex);
  if (ended) return false;
  if (newest) {
    std::lock_guard last_lock(viewer->last_frame_mutex);
    viewer->last_frame.jpeg = newest;
    viewer->last_frame.owed = true;
  }
  list.push_back(std::move(viewer));
  return true;
}

void FrameViewers::remove(const FrameHandlerShared* viewer) {
  std::lock_guard lock(mutex);
  std::erase_if(list, [&](const auto& each) { return each.get() == viewer; });
}

namespace {

bool stopped(const FrameHandlerShared& viewer) { return viewer.session->stop_flag.load(); }

// Ends the capture once none of its sessions goes on; under the viewers' mutex.
bool end_when_all_stopped(FrameViewers& viewers) {
  if (std::ranges::all_of(viewers.list, [](const auto& viewer) { return stopped(*viewer); }))
    viewers.ended = true;
  return viewers.ended;
}

// The new frame on the channel of each session with room, and as the last frame of every one.
void give_frame(FrameViewers& viewers, const std::vector<std::uint8_t>& jpeg, VideoClock::time_point now) {
  for (const auto& viewer : viewers.list) {
    if (stopped(*viewer)) continue;
    const bool room = room_for_a_frame(*viewer->session);
    if (room && !put_frame(*viewer, jpeg)) viewer->session->stop_flag.store(true);
    std::lock_guard lock(viewer->last_frame_mutex);
    viewer->last_frame.jpeg = jpeg;
    viewer->last_frame.owed = !room;
    if (room) viewer->last_frame.time = now;
  }
  viewers.newest = jpeg;
}

}  // namespace

FrameFate handle_frame(FrameHandler& handler, const FrameReader& read, bool& stop_requested) {
  FrameViewers& viewers = *handler.viewers;
  std::unique_lock lock(viewers.mutex);
  if (end_when_all_stopped(viewers)) {
    stop_requested = true;
    return FrameFate::dropped;
  }
  const auto now = VideoClock::now();
  const bool room = std::ranges::any_of(viewers.list, [](const auto& viewer) {
    return !stopped(*viewer) && room_for_a_frame(*viewer->session);
  });
  if (now < handler.next_due || !room) return FrameFate::dropped;  // not queued
  handler.next_due = now + viewers.frame_interval;

  // Sessions may join or leave while the frame is read and encoded.
  lock.unlock();
  auto image = read();
  if (!image) return FrameFate::unreadable;
  auto jpeg = encode_frame(*image, viewers.max_height, viewers.jpeg_quality);
  if (!jpeg) return FrameFate::taken;
  lock.lock();
  give_frame(viewers, *jpeg, now);
  stop_requested = end_when_all_stopped(viewers);
  return FrameFate::taken;
}

void on_capture_closed(FrameHandler& handler) {
  FrameViewers& viewers = *handler.viewers;
  std::lock_guard lock(viewers.mutex);
  viewers.ended = true;
  for (const auto& viewer : viewers.list) viewer->closed.store(true);
}

WatchEnd watch_frames(FrameHandlerShared& shared, const std::function<bool()>& target_exists,
                      WatchTiming timing) {
  CaptureSession& session = *shared.session;
  if (session.stop_flag.load()) return WatchEnd::stopped;
  for (;;) {
    if (shared.closed.load()) return WatchEnd::closed;
    std::this_thread::sleep_for(timing.tick);
    if (!target_exists()) return WatchEnd::target_gone;
    if (!shared.page_still_there()) return WatchEnd::page_gone;
    {
      std::lock_guard lock(shared.last_frame_mutex);
      auto& last = shared.last_frame;
      const auto now = VideoClock::now();
      if ((last.owed || now - last.time >= timing.repeat_after) && room_for_a_frame(session)) {
        if (last.jpeg && !put_frame(shared, *last.jpeg)) return WatchEnd::put_failed;
        last.time = now;
        last.owed = false;
      }
    }
    if (session.stop_flag.load()) return WatchEnd::stopped;
  }
}

void grab_frames(FrameHandler& handler, const FrameGrabber& grab, const std::function<bool()>& target_exists,
                 const std::atomic<bool>& halt) {
  const FrameReader read = [&]() -> std::expected<BgraView, std::string> {
    if (auto image = grab()) return *image;
    return std::unexpected(std::string("the grab failed"));
  };
  const auto interval = handler.viewers->frame_interval;
  auto tick_start = VideoClock::now();
  while (!halt.load()) {
    const auto deadline = tick_start + interval;
    handler.next_due = tick_start;  // the ticks keep the time
    bool stop_requested = false;
    const FrameFate fate = handle_frame(handler, read, stop_requested);
    if (stop_requested) return;
    // A grab that raced a resize or an unmap: the next tick tries again.
    if (fate == FrameFate::unreadable && !target_exists()) return on_capture_closed(handler);
    // A late tick moves the schedule on instead of catching up.
    const auto now = VideoClock::now();
    if (now < deadline) {
      std::this_thread::sleep_until(deadline);
      tick_start = deadline;
    } else {
      tick_start = now;
    }
  }
}

void stream_video(const CaptureTarget& target, std::uint32_t fps, std::uint32_t max_height,
                  std::uint8_t quality, std::shared_ptr<CaptureSession> session, FrameSink video,
                  PagePresence page_present) {
  auto shared =
      std::make_shared<FrameHandlerShared>(frame_interval(fps), std::move(session), std::move(video),
                                           max_height, quality, std::move(page_present));
  if (target.grant) {
    stream_granted_video(*target.grant, shared);
    return;
  }
  auto watch = watch_source(target, shared);
  if (!watch) {
    if (!shared->session->stop_flag.load()) put_end_message(*shared);
    shared->session->stop_flag.store(true);
    return;
  }
  // A screen's end comes from its capture, when the display stops answering.
  WindowLookup windows;
  watch_until_the_end(*shared, watch, [&] { return !target.is_window || windows.exists(target.window); });
}

void run_video_capture(CaptureTarget target, std::uint32_t fps, std::uint32_t max_height,
                       std::uint8_t quality, std::shared_ptr<CaptureSession> session, platform::Channel video,
                       std::uint64_t id) {
  FrameSink sink = [video](std::span<const std::uint8_t> bytes) mutable {
    return video.send_bytes(std::as_bytes(bytes)).has_value();
  };
  PagePresence page_present = [video] { return video.reaches_page(); };
  stream_video(target, fps, max_height, quality, std::move(session), std::move(sink),
               std::move(page_present));
  forget_capture_session(id);
}

}  // namespace drav_desktop_lib
