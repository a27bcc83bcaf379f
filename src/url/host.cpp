// Host parsing (WHATWG URL Standard, "Hosts (domains and IP addresses)"):
// IPv4 and IPv6 addresses, opaque hosts of non-special URLs, and domains,
// which go through UTS 46 (libidn2) only when they need to.
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "url/internal.hpp"

namespace url {
namespace {

using detail::ascii_lower;
using detail::hex_value;
using detail::is_ascii_digit;

constexpr bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ------------------------------------------------------------------

// Values past 2^32 all fail as addresses, so the parsers saturate here rather
// than overflow.
constexpr std::uint64_t kIpv4TooBig = std::uint64_t{1} << 33;

// One dotted part: decimal, octal with a leading "0", or hex after "0x".
// None when it holds a digit outside its radix.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || unsigned(d) >= radix) return std::nullopt;
    value = value * radix + unsigned(d);
    if (value > kIpv4TooBig) value = kIpv4TooBig;
  }
  return value;
}

// True when the last dotted part (ignoring one trailing dot) is a number, in
// which case the host must be an IPv4 address or nothing.
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) return false;
    s.remove_suffix(1);
  }
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = s.find('.');
    if (count == 4) return std::nullopt;  // a fifth part
    auto n = parse_ipv4_number(s.substr(0, dot));
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((a >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// ---- IPv6 ------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(char(at(p))) >= 0) {
      value = value * 0x10 + unsigned(hex_value(char(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(char(at(p)))) return std::nullopt;
        int ipv4_piece = -1;
        while (at(p) != -1 && is_ascii_digit(char(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;  // no leading zeros
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = std::uint16_t(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = std::uint16_t(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (a[i] >> shift) & 0xF;
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Domains ---------------------------------------------------------------

constexpr int kIdnaFlags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;

struct IdnFree {
  void operator()(void* p) const { idn2_free(p); }
};

bool is_rtl_code_point(std::uint32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// [begin, end) of the basic code points in an A-label ("xn--" + basic + "-"
// + deltas), or of the whole label when it is not one.
std::pair<std::size_t, std::size_t> basic_part(std::string_view label) {
  if (!label.starts_with("xn--")) return {0, label.size()};
  const std::size_t d = label.rfind('-');
  return d < 4 ? std::pair<std::size_t, std::size_t>{4, 4} : std::pair<std::size_t, std::size_t>{4, d};
}

// libidn2 applies the IDNA2008 hyphen rules (no "--" in the 3rd and 4th
// positions, no leading or trailing "-") that URLs leave off (UTS 46 with
// CheckHyphens=false). To get past them, each "-" of the label is swapped for
// a stand-in, a digit (or failing that a letter) the label lacks. Punycode's
// deltas depend only on how many basic code points there are, not which, so
// the A-label of the swapped label is that of the real one with the stand-in
// in place of "-" among its basic code points, and swapping back gives the
// real A-label. Labels with right-to-left characters are left failing: there
// a digit and "-" differ under the bidi rule.
bool idna_label_past_hyphen_rules(const std::string& label, std::string& out) {
  // Digits first: a letter could compose with a combining mark after it.
  static constexpr std::string_view kStandIns = "0123456789qxzjkvwyfgbhmpcduolnrtseia";
  char stand_in = 0;
  for (char d : kStandIns) {
    const char upper = char(d & ~0x20);
    if (label.find(d) == std::string::npos && (is_ascii_digit(d) || label.find(upper) == std::string::npos)) {
      stand_in = d;
      break;
    }
  }
  if (!stand_in) return false;

  std::string swapped = label;
  const auto [lb, le] = basic_part(label);
  std::size_t count = 0;
  for (std::size_t i = lb; i < le; ++i)
    if (swapped[i] == '-') {
      swapped[i] = stand_in;
      ++count;
    }
  if (count == 0) return false;

  std::uint8_t* raw = nullptr;
  if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(swapped.c_str()), &raw, kIdnaFlags) != IDN2_OK)
    return false;
  std::unique_ptr<std::uint8_t, IdnFree> holder(raw);
  std::string result(reinterpret_cast<const char*>(raw));

  const auto [rb, re] = basic_part(result);
  std::size_t seen = 0;
  for (std::size_t i = rb; i < re; ++i) seen += result[i] == stand_in;
  if (seen != count) return false;  // the mapping made some too: ambiguous

  const bool alabel = result.starts_with("xn--");
  if (alabel) {
    std::uint32_t* u = nullptr;
    if (idn2_to_unicode_8z4z(result.c_str(), &u, 0) != IDN2_OK) return false;
    std::unique_ptr<std::uint32_t, IdnFree> uholder(u);
    std::size_t len = 0;
    for (; u[len]; ++len) {
      if (is_rtl_code_point(u[len])) return false;
      if (u[len] == std::uint32_t(stand_in)) u[len] = '-';
    }
    // A decoded label must not itself look like an A-label.
    if (len >= 4 && u[0] == 'x' && u[1] == 'n' && u[2] == '-' && u[3] == '-') return false;
  }
  for (std::size_t i = rb; i < re; ++i)
    if (result[i] == stand_in) result[i] = '-';
  if (!alabel && result.starts_with("xn--")) return false;
  if (label.starts_with("xn--") && result != label) return false;
  out += result;
  return true;
}

// UTS 46 ToASCII of one label (non-ASCII, or an A-label in lower case).
bool idna_label(std::string_view label, std::string& out) {
  if (label.find('\0') != std::string_view::npos) return false;
  const std::string z(label);
  std::uint8_t* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(z.c_str()), &raw, kIdnaFlags);
  if (rc == IDN2_OK) {
    std::unique_ptr<std::uint8_t, IdnFree> holder(raw);
    out += reinterpret_cast<const char*>(raw);
    return true;
  }
  if (rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND) return idna_label_past_hyphen_rules(z, out);
  return false;
}

// Length of a full stop that UTS 46 maps to "." (U+3002, U+FF0E, U+FF61) at
// s[i], or 0.
std::size_t ideographic_dot_at(std::string_view s, std::size_t i) {
  if (i + 3 > s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]),
             b2 = static_cast<unsigned char>(s[i + 2]);
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x82) return 3;
  if (b0 == 0xEF && b1 == 0xBC && b2 == 0x8E) return 3;
  if (b0 == 0xEF && b1 == 0xBD && b2 == 0xA1) return 3;
  return 0;
}

// Domain to ASCII with beStrict=false, label by label: an ASCII label that is
// not an A-label is only lower-cased; the others go through UTS 46
// (non-transitional) in libidn2. domain is well-formed UTF-8.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    bool ascii = true;
    std::size_t sep = 0;
    while (i < domain.size()) {
      const auto b = static_cast<unsigned char>(domain[i]);
      if (b == '.') {
        sep = 1;
        break;
      }
      if (b >= 0x80) {
        ascii = false;
        if ((sep = ideographic_dot_at(domain, i))) break;
      }
      ++i;
    }
    const std::string_view label = domain.substr(start, i - start);
    if (ascii) {
      const std::size_t at = out.size();
      out += label;
      for (std::size_t k = at; k < out.size(); ++k) out[k] = ascii_lower(out[k]);
      if (label.size() >= 4 && out.compare(at, 4, "xn--") == 0) {
        const std::string alabel = out.substr(at);
        out.resize(at);
        if (!idna_label(alabel, out)) return std::nullopt;
      }
    } else if (!idna_label(label, out)) {
      return std::nullopt;
    }
    if (i >= domain.size()) break;
    out += '.';
    i += sep;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Well-formed UTF-8 with no U+FFFD (which is what a decoder turns bad bytes
// into, and is not allowed in a domain either way).
bool is_clean_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const int step = detail::utf8_step(s, i);
    if (step < 0) return false;
    if (step == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0) return false;
    i += std::size_t(step);
  }
  return true;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  return percent_encode(input, EncodeSet::c0_control);
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    return serialize_ipv6(*a);
  }
  if (!special) return parse_opaque_host(input);
  if (input.empty()) return std::nullopt;

  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  if (!is_clean_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

}  // namespace url
