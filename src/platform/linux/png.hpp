// PNG bytes to an image, by libpng.
#pragma once

#include <QImage>
#include <cstdint>
#include <span>

namespace platform {

// True when bytes begin with the PNG signature.
bool is_png(std::span<const std::uint8_t> bytes);

// A null image when bytes are no PNG. Qt's image reader, even when told the
// format and its own PNG reader would do, first reads the metadata of every
// image plugin the system has, which costs the start-up its folder and a
// file opened per plugin; libpng (which Qt itself reads PNG with) needs none.
QImage read_png(std::span<const std::uint8_t> bytes);

}  // namespace platform
