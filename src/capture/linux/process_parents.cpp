// The parent of a running process, from /proc/<pid>/stat.
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "capture/audio_tree.hpp"

namespace drav_desktop_lib {

namespace {

std::optional<std::uint32_t> number_of(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fourth field of a stat line; the second, the command name in
// parentheses, may hold blanks and parentheses itself.
std::optional<std::uint32_t> parent_in_stat(const std::string& line) {
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 4 > line.size()) return std::nullopt;
  const std::string_view rest = std::string_view(line).substr(name_end + 4);  // past ") S "
  return number_of(rest.substr(0, rest.find(' ')));
}

}  // namespace

std::optional<std::uint32_t> read_process_parent(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;  // ended
  return parent_in_stat(line);
}

}  // namespace drav_desktop_lib
