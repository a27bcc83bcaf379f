// Grabbing a screen rectangle or a window into a BgraImage, and the plain steps a grab is made
// of (the crop of a window picture, the copy out of a grab buffer, the cursor drawn over it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/image.hpp"
#include "capture/target.hpp"

namespace drav_desktop_lib {

// --- plain steps, shared by every platform -------------------------------------------------

// A rectangle of a picture, in the picture's own pixels.
struct CropRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CropRegion&, const CropRegion&) = default;
};

// The part of a whole-window picture (the window rectangle, its top-left at pixel (0, 0)) that
// shows the window's visible frame; no frame means the whole rectangle. None when the
// rectangle has no area, and when the frame begins at or beyond its right or bottom edge
// (no pixel left). Each side of the result is at least 1.
std::optional<CropRegion> window_crop(const ScreenRect& window, const std::optional<ScreenRect>& frame);

// The region of a picture_width x picture_height BGRA picture (rows back to back), every
// alpha set to 255. A region that does not lie inside the picture is an internal error.
BgraImage copy_region(std::span<const std::uint8_t> picture, std::uint32_t picture_width,
                      std::uint32_t picture_height, const CropRegion& region);

// A cursor picture as the window system gives it: words of premultiplied ARGB (alpha in the
// top byte, blue in the low byte), rows top-down, with its hotspot and the pointer's position
// in screen pixels.
struct CursorImage {
  std::vector<std::uint32_t> argb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
  std::int32_t pointer_x = 0;
  std::int32_t pointer_y = 0;
};

// Blends the cursor over an image whose top-left pixel shows screen point (origin_x,
// origin_y), the hotspot over the pointer, clipped to the image. A cursor whose pixel count
// does not match its size is not drawn.
void draw_cursor(BgraImage& image, const CursorImage& cursor, std::int32_t origin_x, std::int32_t origin_y);
// The same over width x height pixels held elsewhere (rows back to back).
void draw_cursor(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                 const CursorImage& cursor, std::int32_t origin_x, std::int32_t origin_y);

// --- grabbing from the window system ---------------------------------------------------------

// A grabbing context: on X11 its own display connection, the window pictures it has asked the
// server to keep, and a shared-memory buffer reused while grabs fit in it. Made by its owner,
// used from one thread at a time for any number of grabs, ended by release_gdi_capture.
struct GdiCapture;

struct GdiCaptureRelease {
  void operator()(GdiCapture* capture) const;
};
using GdiCaptureHandle = std::unique_ptr<GdiCapture, GdiCaptureRelease>;

// Never null. When the display cannot be reached, every grab with the context gives none.
GdiCaptureHandle make_gdi_capture();

// Ends the context: its buffer and its display connection. Null is ignored.
void release_gdi_capture(GdiCapture* capture);

// The visible frame of a window in screen pixels: its rectangle less the invisible margins a
// client-side-decorated window declares (_GTK_FRAME_EXTENTS); none when the window is gone.
std::optional<ScreenRect> window_bounds(GdiCapture& capture, WindowHandle window);

// Copies the screen rectangle, or the window's visible frame, into an opaque BGRA image,
// with the mouse cursor drawn in when asked. A window that exists but shows nothing
// (minimised, unmapped) gives a 2 x 2 image of zeros. None when nothing could be grabbed: no
// display, a rectangle with no area, a window that is gone, a pixel format other than 24- or
// 32-bit true colour. The context stays usable after a failure.
std::optional<BgraImage> grab_source(GdiCapture& capture, const CaptureTarget& target, bool with_cursor);

// The same grab left in the context's own buffer, without grab_source's copy: valid until the
// context's next grab or its release. Its pixels' fourth bytes are whatever the window system
// left there (the view is marked opaque), but for the 2 x 2 zeros of a window that shows nothing.
std::optional<BgraView> grab_view(GdiCapture& capture, const CaptureTarget& target, bool with_cursor);

}  // namespace drav_desktop_lib
