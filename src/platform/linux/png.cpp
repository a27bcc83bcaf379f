#include "platform/linux/png.hpp"

#include <QBuffer>
#include <QImageReader>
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
  if (!is_png(bytes) || bytes.size() > std::size_t(INT_MAX)) return {};
  QByteArray data =
      QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer, "png");
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

}  // namespace platform
