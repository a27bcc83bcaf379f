#include "platform/build_number.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/decimal.hpp"

namespace platform {
namespace {

constexpr char32_t replacement_character = U'\uFFFD';

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::vector<char32_t> decode_utf16(std::u16string_view text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      points.push_back(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      points.push_back(replacement_character);
    } else {
      points.push_back(unit);
    }
  }
  return points;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::uint32_t build_number_from_text(std::u16string_view text) {
  const std::vector<char32_t> points = decode_utf16(text);
  auto first = std::find_if_not(points.begin(), points.end(), is_white_space);
  auto last = std::find_if_not(points.rbegin(), std::make_reverse_iterator(first), is_white_space).base();
  std::string ascii;
  for (auto it = first; it != last; ++it) {
    if (*it > 0x7F) return 0;
    ascii.push_back(static_cast<char>(*it));
  }
  return parse_u32_decimal(ascii).value_or(0);
}

std::uint32_t build_number_from_registry_text(std::span<const char16_t> buffer, std::size_t reported_bytes) {
  const std::size_t units = reported_bytes < 2 ? 0 : reported_bytes / 2 - 1;
  return build_number_from_text(std::u16string_view(buffer.data(), std::min(units, buffer.size())));
}

}  // namespace platform
