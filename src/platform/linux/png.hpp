// PNG bytes to an image, by Qt's own PNG reader alone.
#pragma once

#include <QImage>
#include <cstdint>
#include <span>

namespace platform {

// True when bytes begin with the PNG signature.
bool is_png(std::span<const std::uint8_t> bytes);

// A null image when bytes are no PNG. Qt asks every image plugin whether it
// reads a named format before it uses its own reader, loading each of them;
// this reader asks none.
QImage read_png(std::span<const std::uint8_t> bytes);

}  // namespace platform
