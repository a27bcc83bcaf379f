#include "platform/icon.hpp"

#include <QImage>

#include "platform/linux/png.hpp"

namespace platform {

// The large icon size that window managers show in task switchers.
LogicalSize system_icon_size() { return {48, 48}; }

std::optional<IconBitmaps> decode_icon_image(std::span<const std::uint8_t> encoded, int width, int height) {
  QImage decoded;
  if (is_png(encoded))
    decoded = read_png(encoded);
  else
    decoded.loadFromData(encoded.data(), qsizetype(encoded.size()));
  if (decoded.isNull() || width <= 0 || height <= 0) return std::nullopt;
  const bool alpha = decoded.hasAlphaChannel();
  const QImage scaled = decoded.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_ARGB32);  // B, G, R, A bytes on little-endian
  IconBitmaps icon{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}, std::nullopt};
  icon.colour_bgra.resize(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const uchar* row = scaled.constScanLine(y);
    std::uint8_t* out = icon.colour_bgra.data() + std::size_t(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      out[x * 4 + 0] = row[x * 4 + 0];
      out[x * 4 + 1] = row[x * 4 + 1];
      out[x * 4 + 2] = row[x * 4 + 2];
      out[x * 4 + 3] = alpha ? row[x * 4 + 3] : 0;
    }
  }
  if (!alpha) icon.mask_bgra = std::vector<std::uint8_t>(icon.colour_bgra.size(), 0);
  return icon;
}

}  // namespace platform
