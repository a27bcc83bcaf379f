// Screen sharing where the desktop, not the program, decides what may be seen (a Wayland
// session): the desktop's screen-cast portal asks the user once, then hands over a stream of
// what the user chose. Frames from that stream reach handle_frame as the live capture's do.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "capture/image.hpp"
#include "capture/video.hpp"

namespace drav_desktop_lib {

// What the desktop granted: its portal session and the stream it opened. Ending the grant (its
// last holder letting go, or end_screen_cast) closes the portal session.
struct ScreenCastGrant;

// Whether screens are shared only through the desktop's grant: in a Wayland session the
// program's own window-system connection (XWayland) never sees other programs' pictures.
bool screens_need_a_grant();

// Asks the desktop's portal for one screen or window, cursor drawn in, nothing remembered for
// later sessions. The desktop's chooser may ask the user. None when there is no portal on the
// session bus, it offers no screen cast, it refuses, or the user cancels. Blocking.
std::shared_ptr<ScreenCastGrant> request_screen_cast();

// Closes the portal session; again and again is harmless.
void end_screen_cast(ScreenCastGrant& grant);

// The stream's frames, handed to handle_frame while it runs; the stream's end (the user stopped
// sharing from the desktop, the desktop's stream went away) is the captured item closing.
struct ScreenCastCapture;
void stop_screen_cast_capture(ScreenCastCapture* capture);
struct ScreenCastCaptureStop {
  void operator()(ScreenCastCapture* capture) const { stop_screen_cast_capture(capture); }
};
using ScreenCastCaptureHandle = std::unique_ptr<ScreenCastCapture, ScreenCastCaptureStop>;

// Connects to the grant's stream and returns once connected; an error when the stream cannot
// be reached.
std::expected<ScreenCastCaptureHandle, std::string> start_screen_cast_capture(
    const ScreenCastGrant& grant, std::chrono::microseconds min_interval,
    std::shared_ptr<FrameHandlerShared> shared);

// --- the stream's pixels ------------------------------------------------------------------

// The 32-bit layouts a stream may bring, named by their bytes in memory.
enum class StreamPixels { bgrx, bgra, rgbx, rgba };

// One mapped frame as BGRA rows without gaps: rows of `stride` bytes, of which the first
// width * 4 are pixels. None when the data is shorter than the frame or the stride cannot hold
// a row.
std::optional<BgraImage> copy_stream_frame(std::span<const std::uint8_t> data, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t stride, StreamPixels pixels);

}  // namespace drav_desktop_lib
