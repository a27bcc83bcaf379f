// Small readers of text shared by the settings, the HTTP client and the
// update feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace drav_desktop_lib {

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// One or more decimal digits whose value fits in 64 bits; none for anything
// else (a sign, a space, an empty text).
std::optional<std::uint64_t> read_decimal(std::string_view digits);

// An optional "+" and then what read_decimal takes: a content length, a size
// in the update feed.
std::optional<std::uint64_t> read_unsigned_number(std::string_view text);

}  // namespace drav_desktop_lib
