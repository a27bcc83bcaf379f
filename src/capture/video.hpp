// The video side of a capture session: frames from the live capture (or, where it cannot
// start, from grabs at the frame rate) scaled, encoded and put on the video channel, with
// the last frame repeated while the picture stands still.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/image.hpp"
#include "capture/session.hpp"

namespace drav_desktop_lib {

using VideoClock = std::chrono::steady_clock;

// Puts one message on the video channel; false when it could not be put there. An empty
// message tells the page that the stream ended by itself.
using FrameSink = std::function<bool(std::span<const std::uint8_t>)>;

// Whether the page that the video channel reaches is still there: false once its document
// is gone (a navigation, a reload, a renderer that ended, a closed window). Empty: always.
using PagePresence = std::function<bool()>;

// 1,000,000 / fps microseconds, the quotient without remainder.
std::chrono::microseconds frame_interval(std::uint32_t fps);

// (max_height * 32 / 9) x max_height: room for any aspect ratio a monitor has.
ImageSize frame_box(std::uint32_t max_height);

// Shared by the video thread and the live capture's thread.
struct FrameHandlerShared {
  FrameHandlerShared(std::chrono::microseconds interval, std::shared_ptr<CaptureSession> owner,
                     FrameSink sink, std::uint32_t height, std::uint8_t quality, PagePresence presence = {})
      : frame_interval(interval),
        session(std::move(owner)),
        video_channel(std::move(sink)),
        page_present(std::move(presence)),
        max_height(height),
        jpeg_quality(quality) {}

  // False once the page is gone; true when nobody can tell.
  bool page_still_there() const { return !page_present || page_present(); }

  struct LastFrame {
    std::optional<std::vector<std::uint8_t>> jpeg;
    // When it, or its last repeat, was put on the channel.
    VideoClock::time_point time = VideoClock::now();
    // Not put yet: it came while this session had two frames out (the capture's other
    // sessions took it), or before this session joined. Put as soon as there is room.
    bool owed = false;
  };

  const std::chrono::microseconds frame_interval;
  const std::shared_ptr<CaptureSession> session;
  const FrameSink video_channel;
  const PagePresence page_present;
  std::mutex last_frame_mutex;
  LastFrame last_frame;  // under last_frame_mutex
  const std::uint32_t max_height;
  const std::uint8_t jpeg_quality;
  // The captured window is gone; set with the live capture's handler lock held.
  std::atomic<bool> closed{false};
};

// The sessions that one capture's frames go to, all at the first one's frame interval, box and
// quality: each frame is read and encoded once, then put on every session's channel that has
// room for it.
struct FrameViewers {
  explicit FrameViewers(std::shared_ptr<FrameHandlerShared> first)
      : frame_interval(first->frame_interval),
        max_height(first->max_height),
        jpeg_quality(first->jpeg_quality),
        list{std::move(first)} {}

  // Adds a session, which is owed the newest frame; false once the capture has ended (every
  // session stopped, or the target closed), when a capture of its own must start.
  bool add(std::shared_ptr<FrameHandlerShared> viewer);
  void remove(const FrameHandlerShared* viewer);

  const std::chrono::microseconds frame_interval;
  const std::uint32_t max_height;
  const std::uint8_t jpeg_quality;
  std::mutex mutex;
  std::vector<std::shared_ptr<FrameHandlerShared>> list;  // under mutex
  std::optional<std::vector<std::uint8_t>> newest;        // under mutex
  bool ended = false;                                     // under mutex
};

// The live capture's per-stream state, used under its handler lock only.
struct FrameHandler {
  // A capture of one session.
  explicit FrameHandler(std::shared_ptr<FrameHandlerShared> state)
      : FrameHandler(std::make_shared<FrameViewers>(std::move(state))) {}
  explicit FrameHandler(std::shared_ptr<FrameViewers> sessions)
      : next_due(VideoClock::now()), viewers(std::move(sessions)) {}
  VideoClock::time_point next_due;
  std::shared_ptr<FrameViewers> viewers;
};

// Reads the pixels of the frame that arrived, into a buffer of the reader's that stays put until
// handle_frame returns; an error when they could not be read (the window changed size or was
// unmapped while the read ran, as happens in normal use).
using FrameReader = std::function<std::expected<BgraView, std::string>()>;

// What became of a frame that arrived. A dropped one was not read: it came before next_due
// or while two frames were unacknowledged, so the change it brought is still to be shown.
// An unreadable one was skipped: the capture goes on and tries again one interval later.
enum class FrameFate { dropped, taken, unreadable };

// One frame that arrived: dropped unread before next_due or while every session has two frames
// unacknowledged; otherwise read, scaled into the box and encoded once, put on the channel of
// each session with room, and kept as each session's last frame (owed by those without room).
// A frame that cannot be read puts nothing and ends nothing. A failed put stops its session.
// Sets stop_requested when every session has stopped.
FrameFate handle_frame(FrameHandler& handler, const FrameReader& read, bool& stop_requested);

// The captured window closed: every session's stream ends. Called with the handler lock held.
void on_capture_closed(FrameHandler& handler);

// How often the watch loop looks, and after how long a still picture is sent again.
struct WatchTiming {
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds repeat_after{1000};
};

// Why the watch loop ended.
enum class WatchEnd { closed, target_gone, put_failed, page_gone, stopped };

// While the capture runs: puts an owed frame once fewer than two frames are out, and repeats
// the last frame once a still second has passed, until the window closes or goes, a put fails,
// the page goes or the session stops. `target_exists` and the page's presence are asked every
// tick, so a page that went while two frames were out ends the stream all the same.
WatchEnd watch_frames(FrameHandlerShared& shared, const std::function<bool()>& target_exists,
                      WatchTiming timing = {});

// Where the live capture cannot start: grabs at fixed deadlines of one frame interval, while
// some session has fewer than two frames out, through handle_frame, until `halt`, every session
// has stopped, or the target is gone after a failed grab (then the capture is closed). A grab
// that fails while the target is still there skips its tick. A grab's pixels stay put until the
// next grab.
using FrameGrabber = std::function<std::optional<BgraView>()>;
void grab_frames(FrameHandler& handler, const FrameGrabber& grab, const std::function<bool()>& target_exists,
                 const std::atomic<bool>& halt);

// Scales into the session's box and encodes; none when the encoder refuses. The scaled
// picture's buffer is kept for the calling thread's next frame.
std::optional<std::vector<std::uint8_t>> encode_frame(const BgraView& image, std::uint32_t max_height,
                                                      std::uint8_t quality);

// run_video_capture without the registry: streams until the end, sets stop_flag.
void stream_video(const CaptureTarget& target, std::uint32_t fps, std::uint32_t max_height,
                  std::uint8_t quality, std::shared_ptr<CaptureSession> session, FrameSink video,
                  PagePresence page_present = {});

}  // namespace drav_desktop_lib
