#include "lib/text.hpp"

#include <array>
#include <limits>

namespace drav_desktop_lib {

namespace {

// Unicode White_Space, beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> wide_white_space = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t white_space_at_start(std::string_view text) {
  if (!text.empty() && is_ascii_white_space(text.front())) return 1;
  for (auto space : wide_white_space)
    if (text.starts_with(space)) return space.size();
  return 0;
}

std::size_t white_space_at_end(std::string_view text) {
  if (!text.empty() && is_ascii_white_space(text.back())) return 1;
  for (auto space : wide_white_space)
    if (text.ends_with(space)) return space.size();
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_at_end(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::uint64_t> read_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> read_unsigned_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return read_decimal(text);
}

}  // namespace drav_desktop_lib
