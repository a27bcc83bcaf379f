// Host parsing (WHATWG URL Standard, "Hosts (domains and IP addresses)"):
// IPv4 and IPv6 addresses, opaque hosts of non-special URLs, and domains,
// which go through UTS 46 (ICU) only when they need to.
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "url/internal.hpp"

namespace url {
namespace {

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

// UTS 46 as URLs use it: non-transitional, CheckBidi and CheckJoiners, no
// STD3 rules. CheckHyphens and VerifyDnsLength are off too; ICU has no
// options for those two, so the errors they would add are masked out below.
constexpr std::uint32_t kUts46Options =
    UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;

constexpr std::uint32_t kHyphenErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t kDnsLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Opened once; an ICU UTS 46 instance is immutable and may be used from any
// thread. Null when ICU could not open one (no data): every domain that
// needs it then fails.
const UIDNA* uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(kUts46Options, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// Runs converter over in into out, growing out once when ICU asks for more.
template <typename Converter>
bool icu_convert(Converter convert, std::string_view in, std::string& out, UIDNAInfo& info) {
  if (in.size() > std::size_t(INT32_MAX / 4)) return false;
  out.resize(std::max<std::size_t>(in.size() * 2, 64));
  for (int attempt = 0; attempt < 2; ++attempt) {
    info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n =
        convert(in.data(), std::int32_t(in.size()), out.data(), std::int32_t(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(std::size_t(n));
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.resize(std::size_t(n));
    return true;
  }
  return false;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// With CheckHyphens off, UTS 46 still refuses a label that is "xn--" + more
// once decoded (ICU reports it only as a hyphen error, which is masked out).
bool decodes_to_ace_prefix(const UIDNA* idna, std::string_view ascii) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = ascii.find('.', start);
    const std::string_view label = ascii.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (starts_with_ace_prefix(label)) {
      std::string unicode;
      UIDNAInfo info;
      const auto to_unicode = [idna](const char* s, std::int32_t n, char* d, std::int32_t c, UIDNAInfo* i,
                                     UErrorCode* e) {
        return uidna_labelToUnicodeUTF8(idna, s, n, d, c, i, e);
      };
      if (!icu_convert(to_unicode, label, unicode, info) || starts_with_ace_prefix(unicode)) return true;
    }
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// Domain to ASCII with beStrict=false. An ASCII domain none of whose labels
// starts with "xn--" is only lower-cased, which is what UTS 46 would make of
// it; anything else goes through ICU whole, since the bidi rule looks at
// every label of a domain that has a right-to-left one. domain is well-formed
// UTF-8.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool plain = true;
  for (std::size_t i = 0; i < domain.size() && plain; ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) plain = false;
    if ((i == 0 || domain[i - 1] == '.') && starts_with_ace_prefix(domain.substr(i))) plain = false;
  }
  std::string out;
  if (plain) {
    out.reserve(domain.size());
    for (char c : domain) out += ascii_lower(c);
  } else {
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    UIDNAInfo info;
    const auto to_ascii = [idna](const char* s, std::int32_t n, char* d, std::int32_t c, UIDNAInfo* i,
                                 UErrorCode* e) { return uidna_nameToASCII_UTF8(idna, s, n, d, c, i, e); };
    if (!icu_convert(to_ascii, domain, out, info)) return std::nullopt;
    const std::uint32_t errors = info.errors & ~(kHyphenErrors | kDnsLengthErrors);
    if (errors != 0) return std::nullopt;
    if ((info.errors & UIDNA_ERROR_HYPHEN_3_4) && decodes_to_ace_prefix(idna, out)) return std::nullopt;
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
