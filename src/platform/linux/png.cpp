#include "platform/linux/png.hpp"

#include <png.h>

#include <algorithm>
#include <climits>
#include <iterator>

namespace platform {

bool is_png(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return bytes.size() >= sizeof signature &&
         std::equal(std::begin(signature), std::end(signature), bytes.begin());
}

QImage read_png(std::span<const std::uint8_t> bytes) {
  if (!is_png(bytes)) return {};
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return {};
  png.format = PNG_FORMAT_RGBA;
  // 16-bit samples are taken as they are, cut to their high byte, as other
  // readers do, rather than as linear light.
  png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  // A null image when its size cannot be had.
  QImage image(int(std::min<png_uint_32>(png.width, INT_MAX)),
               int(std::min<png_uint_32>(png.height, INT_MAX)), QImage::Format_RGBA8888);
  if (image.isNull()) {
    png_image_free(&png);
    return {};
  }
  // One component is one byte in this format: the row stride in bytes.
  if (!png_image_finish_read(&png, nullptr, image.bits(), png_int_32(image.bytesPerLine()), nullptr))
    return {};
  return image;
}

}  // namespace platform
