// The window-system-neutral steps of a grab.
#include <algorithm>
#include <cstring>

#include "capture/grab.hpp"
#include "platform/fatal.hpp"

namespace drav_desktop_lib {

namespace {

// Bounds are inclusive and callers keep lo at or below hi: in window_crop, w - x and h - y are at
// least 1 by the time they are used as upper bounds.
std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

// Example: window (100, 50)–(900, 650) is 800 × 600; frame (110, 60)–(890, 640) gives x = 10, y =
// 10 and a crop of 780 × 580. A frame reaching past the window is cut at the window's edge.
std::optional<CropRegion> window_crop(const ScreenRect& window, const std::optional<ScreenRect>& frame) {
  // 64-bit arithmetic: a rectangle spanning more than the 32-bit range must not wrap around.
  const std::int64_t w = std::int64_t{window.right} - window.left;
  const std::int64_t h = std::int64_t{window.bottom} - window.top;
  // Sides above INT32_MAX are refused so every result fits the uint32 casts at the end.
  if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
  const ScreenRect f = frame.value_or(window);
  const std::int64_t x = clamp64(std::int64_t{f.left} - window.left, 0, w);
  const std::int64_t y = clamp64(std::int64_t{f.top} - window.top, 0, h);
  // A frame starting at or past the right or bottom edge clamps x to w (or y to h), leaving no
  // pixel. Past this check w - x and h - y are at least 1.
  if (x >= w || y >= h) return std::nullopt;
  // A frame with zero or negative width still gives a one-pixel-wide crop.
  const std::int64_t crop_w = clamp64(std::int64_t{f.right} - f.left, 1, w - x);
  const std::int64_t crop_h = clamp64(std::int64_t{f.bottom} - f.top, 1, h - y);
  return CropRegion{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                    static_cast<std::uint32_t>(crop_w), static_cast<std::uint32_t>(crop_h)};
}

BgraImage copy_region(std::span<const std::uint8_t> picture, std::uint32_t picture_width,
                      std::uint32_t picture_height, const CropRegion& region) {
  // The sums are taken in 64 bits so that x + width cannot wrap and slip past the bounds check.
  const std::uint64_t right = std::uint64_t{region.x} + region.width;
  const std::uint64_t bottom = std::uint64_t{region.y} + region.height;
  if (right > picture_width || bottom > picture_height ||
      picture.size() < std::uint64_t{picture_width} * picture_height * 4)
    platform::fatal("copy_region: the region lies outside the grabbed picture");

  BgraImage image;
  image.width = region.width;
  image.height = region.height;
  const std::size_t row_bytes = std::size_t{region.width} * 4;
  // Rows are packed with no stride, so the image holds exactly width × height × 4 bytes.
  image.bytes.resize(row_bytes * region.height);
  // One pass: each pixel is copied with its alpha byte set, since grabbed pixels are opaque
  // whatever the source holds there.
  std::uint8_t* out = image.bytes.data();
  for (std::uint32_t r = 0; r < region.height; ++r, out += row_bytes) {
    // Start of source row y + r at column x. Example: picture_width 100, region x = 10, y = 5, r =
    // 0 gives pixel 510, byte 2040.
    const std::uint8_t* in = picture.data() + ((std::size_t{region.y} + r) * picture_width + region.x) * 4;
    for (std::size_t i = 0; i < row_bytes; i += 4) {
      std::uint32_t pixel;
      // Copying through memcpy reads and writes the word whatever the alignment of either buffer.
      std::memcpy(&pixel, in + i, 4);
      pixel |= 0xFF000000u;  // byte 3 of a little-endian word
      std::memcpy(out + i, &pixel, 4);
    }
  }
  return image;
}

void draw_cursor(BgraImage& image, const CursorImage& cursor, std::int32_t origin_x, std::int32_t origin_y) {
  draw_cursor(image.bytes, image.width, image.height, cursor, origin_x, origin_y);
}

void draw_cursor(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                 const CursorImage& cursor, std::int32_t origin_x, std::int32_t origin_y) {
  if (cursor.argb.size() != std::size_t{cursor.width} * cursor.height) return;
  if (pixels.size() < std::size_t{width} * height * 4) return;
  // Image coordinates of the cursor's top-left. Example: pointer (500, 300), origin (400, 200),
  // hotspot (4, 4) gives (96, 96).
  const std::int64_t left = std::int64_t{cursor.pointer_x} - origin_x - cursor.hotspot_x;
  const std::int64_t top = std::int64_t{cursor.pointer_y} - origin_y - cursor.hotspot_y;
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(top, 0);
  // When the cursor lies wholly outside the image, x1 ≤ x0 or y1 ≤ y0 and the loops do not run.
  const std::int64_t x1 = std::min<std::int64_t>(left + cursor.width, width);
  const std::int64_t y1 = std::min<std::int64_t>(top + cursor.height, height);
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::uint32_t s = cursor.argb[static_cast<std::size_t>((y - top) * cursor.width + (x - left))];
      const std::uint32_t sa = s >> 24;
      // Only a pixel with zero in all four channels is skipped. Zero alpha with colour is still
      // added, as premultiplied "over" requires.
      if (sa == 0 && (s & 0xFFFFFF) == 0) continue;
      std::uint8_t* d = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // Premultiplied "over": d = s + d * (255 - sa) / 255, rounded.
      const std::uint32_t keep = 255 - sa;
      const std::uint32_t src[4] = {s & 0xFF, (s >> 8) & 0xFF, (s >> 16) & 0xFF, sa};
      for (int c = 0; c < 4; ++c) {
        // (t + (t >> 8)) >> 8 divides by 255 with rounding. Example: d = 200, keep = 128 gives t =
        // 25728 and a result of 100, where 200 × 128 / 255 ≈ 100.4.
        const std::uint32_t t = d[c] * keep + 128;
        // The cap holds when a malformed cursor pixel carries colour above its alpha.
        d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src[c] + ((t + (t >> 8)) >> 8)));
      }
    }
  }
}

}  // namespace drav_desktop_lib
