// ASCII case: the one lower-casing of the URL parser and of every other
// place that compares schemes, header names or file endings case-blind.
#pragma once

#include <string>
#include <string_view>

namespace url {

// "A" to "Z" made "a" to "z"; every other byte, non-ASCII ones included, kept.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace url
