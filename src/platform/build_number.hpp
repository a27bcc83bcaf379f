// The Windows build number out of the registry's text for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// The registry value is read into this many UTF-16 units, its terminating
// zero included; a longer value fails the read, which gives build 0.
inline constexpr std::size_t build_number_buffer_units = 32;

// The build from the text the registry read reported: the units it filled
// and the size in bytes it reported (terminating zero included). The text is
// decoded (invalid units read as U+FFFD), trimmed of Unicode white space and
// read as an unsigned 32-bit decimal number; anything else gives 0.
std::uint32_t build_number_from_registry_text(std::span<const char16_t> buffer, std::size_t reported_bytes);

// Steps of the same, for a text already cut to its reported length.
std::uint32_t build_number_from_text(std::u16string_view text);

}  // namespace platform
