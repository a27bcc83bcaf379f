#include "capture/image.hpp"

#include <glib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "capture/resample.hpp"

namespace drav_desktop_lib {

namespace {

constexpr std::string_view kDataUrlPrefix = "data:image/jpeg;base64,";

// The largest worst-case JPEG buffer a thread keeps between calls (7680 x 2160 needs about
// 50 MB of address space, of which only the bytes written are ever touched).
constexpr unsigned long kKeptBufferLimit = 64ul << 20;

std::uint32_t fit_side(std::uint32_t side, double factor) {
  const double scaled = static_cast<double>(side) * factor;
  std::uint32_t whole;
  if (!(scaled > 0.0))  // also NaN
    whole = 0;
  else if (scaled >= 4294967295.0)
    whole = std::numeric_limits<std::uint32_t>::max();
  else
    whole = static_cast<std::uint32_t>(scaled);
  whole &= ~std::uint32_t{1};
  return whole < 3 ? 2 : whole;
}

// One TurboJPEG compressor and its worst-case output buffer per thread: a new compressor costs
// more than encoding a small thumbnail, and the reused buffer spares a large allocation a frame.
struct JpegEncoder {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;

  JpegEncoder() : handle(tjInitCompress()) {}
  ~JpegEncoder() {
    if (buffer != nullptr) tjFree(buffer);
    if (handle != nullptr) tjDestroy(handle);
  }
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
};

}  // namespace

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
  if (!unchanged && in.bytes.size() >= needed && in.width != 0 && in.height != 0) {
    // A vector keeps its capacity when it shrinks and fills only what it grows by.
    out.bytes.resize(std::size_t{target.width} * target.height * 4);
    const auto alpha = in.opaque ? resample::Alpha::ignored : resample::Alpha::read;
    if (resample::resize_bgra(in.bytes.first(needed), in.width, in.height, out.bytes, target.width,
                              target.height, resample::Kernels::best, alpha)) {
      out.width = target.width;
      out.height = target.height;
      return;
    }
  }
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
  constexpr std::uint32_t kMaxSide = 65535;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  if (pixels.size() < std::uint64_t{width} * height * 4) return std::nullopt;

  thread_local JpegEncoder encoder;
  if (encoder.handle == nullptr) return std::nullopt;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const unsigned long worst = tjBufSize(w, h, TJSAMP_420);
  if (worst == static_cast<unsigned long>(-1)) return std::nullopt;

  if (worst > kKeptBufferLimit) {
    // Beyond any frame the callers make: let TurboJPEG size and grow a buffer of its own.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc =
        tjCompress2(encoder.handle, pixels.data(), w, 0, h, TJPF_BGRA, &out, &size, TJSAMP_420, quality, 0);
    std::optional<std::vector<std::uint8_t>> jpeg;
    if (rc == 0 && out != nullptr) jpeg.emplace(out, out + size);
    tjFree(out);
    return jpeg;
  }
  if (encoder.capacity < worst) {
    if (encoder.buffer != nullptr) tjFree(encoder.buffer);
    encoder.buffer = tjAlloc(static_cast<int>(worst));
    encoder.capacity = encoder.buffer != nullptr ? worst : 0;
    if (encoder.buffer == nullptr) return std::nullopt;
  }
  // With TJFLAG_NOREALLOC the encoder writes into the buffer, whose size it takes as tjBufSize.
  unsigned char* out = encoder.buffer;
  unsigned long size = encoder.capacity;
  if (tjCompress2(encoder.handle, pixels.data(), w, 0, h, TJPF_BGRA, &out, &size, TJSAMP_420, quality,
                  TJFLAG_NOREALLOC) != 0)
    return std::nullopt;
  return std::vector<std::uint8_t>(out, out + size);
}

std::string jpeg_data_url(std::span<const std::uint8_t> jpeg) {
  std::string url(kDataUrlPrefix);
  if (jpeg.empty()) return url;
  const std::size_t prefix = url.size();
  // GLib's encoder asks for room for one group more than the text, and the group the close writes.
  url.resize(prefix + (jpeg.size() / 3 + 1) * 4 + 4);
  char* out = url.data() + prefix;
  gint state = 0, save = 0;
  std::size_t written = g_base64_encode_step(jpeg.data(), jpeg.size(), FALSE, out, &state, &save);
  written += g_base64_encode_close(FALSE, out + written, &state, &save);
  url.resize(prefix + written);
  return url;
}

}  // namespace drav_desktop_lib
