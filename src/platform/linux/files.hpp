// Small file helpers of the Linux layer.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// Writes text to path through a temporary file beside it renamed over it,
// creating missing parent folders.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::string& text);

}  // namespace platform
