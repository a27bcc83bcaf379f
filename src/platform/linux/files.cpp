#include "platform/linux/files.hpp"

#include <fstream>

namespace platform {

std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  const auto temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return std::unexpected("cannot write " + temporary);
  }
  std::filesystem::rename(temporary, path, error);
  if (error) return std::unexpected(error.message());
  return {};
}

}  // namespace platform
