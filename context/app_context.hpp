// The packaged application context: what the program carries from its build.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/context.hpp"

namespace drav_desktop_lib {

// Builds the record once at start; it takes the asset table over.
platform::PackagedContext build_app_context(platform::AssetTable assets);

// The system's icon size, with 32 for a dimension it reports below 1.
int icon_side(int reported);

// Turns an icon's B, G, R, A colour pixels into R, G, B, A. When every alpha
// byte is 0 the alpha comes from the mask instead: 255 where the mask pixel's
// first byte is 0, else 0. None when the alpha must come from a missing mask.
std::optional<std::vector<std::uint8_t>> icon_rgba(std::span<const std::uint8_t> colour_bgra,
                                                   std::optional<std::span<const std::uint8_t>> mask_bgra);

}  // namespace drav_desktop_lib
