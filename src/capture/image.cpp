/*
 * Fits BGRA pictures into a box, encodes them as JPEG and wraps a JPEG in a data URL. fit_size
 * fixes the target size. scale_into resizes with the resample routines into storage it keeps, and
 * copies the input when it cannot resize. encode_jpeg gives the band encoder a source over pixels
 * already in memory. encode_jpeg_fitted instead gives an opaque view to a source that resizes each
 * band on request, so the whole scaled image is never held. Buffers declared thread_local are
 * reused by later calls on the same thread.
 */
#include "capture/image.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "capture/jpeg_bands.hpp"
#include "capture/resample.hpp"

namespace drav_desktop_lib {

namespace {

constexpr std::string_view kDataUrlPrefix = "data:image/jpeg;base64,";

// Example: side 1921 at factor 0.5 gives 960.5, truncated to 960. Side 5 at 0.5 gives 2.5, then 2.
std::uint32_t fit_side(std::uint32_t side, double factor) {
  const double scaled = static_cast<double>(side) * factor;
  std::uint32_t whole;
  // Comparisons with NaN are false, so zero, negative and NaN products all land here.
  if (!(scaled > 0.0))  // also NaN
    whole = 0;
  else if (scaled >= 4294967295.0)
    whole = std::numeric_limits<std::uint32_t>::max();
  else
    whole = static_cast<std::uint32_t>(scaled);
  // Clearing the low bit rounds down to even (7 becomes 6). The result is then 0 or at least 2,
  // and 0 becomes 2.
  whole &= ~std::uint32_t{1};
  return whole < 3 ? 2 : whole;
}

// A band source over pixels that are all there already.
struct WholeImage {
  const std::uint8_t* pixels;
  std::size_t row_bytes;
};

// The count is not needed: every row is present, so band `first` starts first × row_bytes into the
// pixels.
const std::uint8_t* rows_of(void* context, std::uint32_t first, std::uint32_t) {
  const auto* image = static_cast<const WholeImage*>(context);
  return image->pixels + first * image->row_bytes;
}

// A band source that scales each band as it is asked for, into storage the thread keeps.
struct ScaledImage {
  std::span<const std::uint8_t> source;
  std::uint32_t width, height;
  ImageSize target;
  std::vector<std::uint8_t>* band;
};

// Resizes target rows first .. first + count - 1 into the band. The band holds kJpegBandRows rows,
// which is the most the encoder asks for. A nullptr makes the encoder abort, and the encode then
// answers none.
const std::uint8_t* scaled_rows_of(void* context, std::uint32_t first, std::uint32_t count) {
  const auto* image = static_cast<const ScaledImage*>(context);
  const std::span<std::uint8_t> out = std::span(*image->band).first(std::size_t{image->target.width} * count * 4);
  if (!resample::resize_bgrx_rows(image->source, image->width, image->height, out, image->target.width,
                                  image->target.height, first))
    return nullptr;
  return out.data();
}

constexpr std::uint32_t kMaxJpegSide = 65535;

bool encodable(std::uint32_t width, std::uint32_t height) {
  return width != 0 && height != 0 && width <= kMaxJpegSide && height <= kMaxJpegSide;
}

}  // namespace

// Example: 1920 × 1080 into 640 × 480 gives factors 0.333 and 0.444; the smaller gives 640 × 360.
// A larger box gives factor 1, and only the evening applies, so 1921 becomes 1920.
ImageSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                   std::uint32_t box_height) {
  const double by_width = static_cast<double>(box_width) / static_cast<double>(width);
  const double by_height = static_cast<double>(box_height) / static_cast<double>(height);
  // fmin answers the other operand when one is NaN (0 / 0).
  const double factor = std::fmin(std::fmin(by_width, by_height), 1.0);
  return {fit_side(width, factor), fit_side(height, factor)};
}

void scale_into(const BgraView& in, std::uint32_t box_width, std::uint32_t box_height, BgraImage& out) {
  const ImageSize target = fit_size(in.width, in.height, box_width, box_height);
  const std::uint64_t needed = std::uint64_t{in.width} * in.height * 4;
  const bool unchanged = target.width == in.width && target.height == in.height;
  // A failed resize, a short buffer or an empty image falls through to the plain copy below.
  if (!unchanged && in.bytes.size() >= needed && in.width != 0 && in.height != 0) {
    // A vector keeps its capacity when it shrinks and fills only what it grows by.
    out.bytes.resize(std::size_t{target.width} * target.height * 4);
    // From an opaque view the fourth byte is padding, so it is not read as alpha.
    const auto alpha = in.opaque ? resample::Alpha::ignored : resample::Alpha::read;
    if (resample::resize_bgra(in.bytes.first(needed), in.width, in.height, out.bytes, target.width,
                              target.height, resample::Kernels::best, alpha)) {
      out.width = target.width;
      out.height = target.height;
      return;
    }
  }
  // The copy takes every input byte, including any past width × height × 4.
  out.bytes.assign(in.bytes.begin(), in.bytes.end());
  out.width = in.width;
  out.height = in.height;
}

BgraImage scale_to_fit(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                       std::uint32_t box_width, std::uint32_t box_height) {
  BgraImage result;
  scale_into({pixels, width, height}, box_width, box_height, result);
  return result;
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> pixels,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint8_t quality) {
  if (!encodable(width, height) || pixels.size() < std::uint64_t{width} * height * 4) return std::nullopt;
  WholeImage image{pixels.data(), std::size_t{width} * 4};
  return encode_jpeg_bands(width, height, quality, rows_of, &image);
}

std::optional<std::vector<std::uint8_t>> encode_jpeg_fitted(const BgraView& in, std::uint32_t box_width,
                                                            std::uint32_t box_height, std::uint8_t quality) {
  const ImageSize target = fit_size(in.width, in.height, box_width, box_height);
  // At an unchanged size the pixels are encoded directly and no scaling takes place.
  if (target == ImageSize{in.width, in.height}) return encode_jpeg(in.bytes, in.width, in.height, quality);
  // These cases go through a whole scaled image instead of the band path: alpha that needs
  // reading, a target the encoder refuses, or a short buffer. scale_into copies a short buffer,
  // and encode_jpeg then refuses the copy.
  if (!in.opaque || !encodable(target.width, target.height) ||
      in.bytes.size() < std::uint64_t{in.width} * in.height * 4) {
    thread_local BgraImage scaled;
    scale_into(in, box_width, box_height, scaled);
    return encode_jpeg(scaled.bytes, scaled.width, scaled.height, quality);
  }
  thread_local std::vector<std::uint8_t> band;
  band.resize(std::size_t{target.width} * kJpegBandRows * 4);
  // The source span is trimmed to exactly width × height × 4 bytes.
  ScaledImage image{in.bytes.first(std::size_t{in.width} * in.height * 4), in.width, in.height, target, &band};
  return encode_jpeg_bands(target.width, target.height, quality, scaled_rows_of, &image);
}

std::string jpeg_data_url(std::span<const std::uint8_t> jpeg) {
  std::string url(kDataUrlPrefix);
  // Empty input gives the prefix alone.
  if (jpeg.empty()) return url;
  const std::size_t prefix = url.size();
  // GLib's encoder asks for room for one group more than the text, and the group the close writes.
  url.resize(prefix + (jpeg.size() / 3 + 1) * 4 + 4);
  char* out = url.data() + prefix;
  // state and save carry a partial three-byte group from the step call into the close.
  gint state = 0, save = 0;
  std::size_t written = g_base64_encode_step(jpeg.data(), jpeg.size(), FALSE, out, &state, &save);
  written += g_base64_encode_close(FALSE, out + written, &state, &save);
  // Trims to what was written. For example, 10 JPEG bytes reserve 20 characters and write 16,
  // ending in two '=' of padding.
  url.resize(prefix + written);
  return url;
}

}  // namespace drav_desktop_lib
