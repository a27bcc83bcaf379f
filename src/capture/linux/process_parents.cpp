// The parent of each running process, from /proc/<pid>/stat.
#include <charconv>
#include <filesystem>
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

ParentMap read_process_parents() {
  ParentMap parents;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto pid = number_of(entry.path().filename().native());
    if (!pid) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    if (auto parent = parent_in_stat(line)) parents.emplace(*pid, *parent);
  }
  return parents;
}

}  // namespace drav_desktop_lib
