// Pieces shared by the URL parser's translation units.
#pragma once

#include <array>
#include <cstdint>

#include "url/ascii.hpp"
#include "url/url.hpp"

namespace url::detail {

extern const std::array<std::uint8_t, 256> kEncodeTable;

inline bool in_set(unsigned char b, EncodeSet set) {
  return kEncodeTable[b] & (1u << static_cast<unsigned>(set));
}

// Appends one byte, percent-encoded when it is in set.
inline void encode_byte(std::string& out, unsigned char b, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(b, set)) {
    out.push_back(static_cast<char>(b));
    return;
  }
  const char enc[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
  out.append(enc, 3);
}

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_ascii_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or,
// negated, the number of bytes that make up the ill-formed subsequence there
// (each such subsequence decodes to one U+FFFD, as the Encoding Standard's
// UTF-8 decoder does). i must be < s.size().
int utf8_step(std::string_view s, std::size_t i);

}  // namespace url::detail
