// The window backdrop facility: a system material drawn behind a window's
// page. Each operation gives success or the system's error.
#pragma once

#include <expected>
#include <string>

#include "platform/window.hpp"

namespace platform {

std::expected<void, std::string> clear_mica(const Window& window);
std::expected<void, std::string> clear_acrylic(const Window& window);
std::expected<void, std::string> apply_acrylic(const Window& window, Rgba tint);
// dark: the dark variant of the material rather than the light one.
std::expected<void, std::string> apply_mica(const Window& window, bool dark);

}  // namespace platform
