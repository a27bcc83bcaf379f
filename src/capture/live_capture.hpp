// The live capture: a thread of its own that hands a screen's or a window's frames to
// handle_frame as the content changes, at most once per minimum interval. On X11 it is driven
// by XDamage on the target (a window redirected with XComposite, so that covered content shows,
// or the root window for a screen); the pointer's moves over the target count as changes.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "capture/target.hpp"
#include "capture/video.hpp"

namespace drav_desktop_lib {

struct LiveCapture;

// Halts the capture and returns once its thread has ended: no handle_frame call begins
// after it.
void stop_live_capture(LiveCapture* capture);

struct LiveCaptureStop {
  void operator()(LiveCapture* capture) const { stop_live_capture(capture); }
};
using LiveCaptureHandle = std::unique_ptr<LiveCapture, LiveCaptureStop>;

// Starts the capture thread and waits until it reports. An error when the window system
// lacks what the capture needs (on X11: Damage, and Composite for a window), when the
// window is gone or cannot be redirected.
std::expected<LiveCaptureHandle, std::string> start_live_capture(const CaptureTarget& target,
                                                                 std::chrono::microseconds min_interval,
                                                                 std::shared_ptr<FrameViewers> viewers);

// Asks the window system about windows from one connection of the caller's own; one thread
// at a time. Every answer is "no" when the display cannot be reached.
class WindowLookup {
 public:
  WindowLookup();
  ~WindowLookup();
  WindowLookup(const WindowLookup&) = delete;
  WindowLookup& operator=(const WindowLookup&) = delete;

  bool exists(WindowHandle window);
  // Whether the display still answers on this connection.
  bool display_answers();
  // The process that owns the window, where the window or its server says.
  std::optional<std::uint32_t> process_of(WindowHandle window);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace drav_desktop_lib
