// The program's icon image as the system's icon loader gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/window.hpp"

namespace platform {

// B, G, R, A rows from the top, as the system's icon bitmaps are read.
struct IconBitmaps {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> colour_bgra;
  std::optional<std::vector<std::uint8_t>> mask_bgra;  // none when the icon has no mask
};

// The system's standard icon size (0 where it has none).
LogicalSize system_icon_size();

// Decodes an embedded icon image at exactly width x height; none on failure.
std::optional<IconBitmaps> decode_icon_image(std::span<const std::uint8_t> encoded, int width, int height);

}  // namespace platform
