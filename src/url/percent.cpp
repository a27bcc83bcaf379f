// Percent-encoding and decoding (WHATWG URL Standard, "Percent-encoded bytes").
#include "url/internal.hpp"
#include "url/utf8.hpp"

namespace url {
namespace detail {
namespace {

constexpr std::uint8_t bit(EncodeSet s) { return std::uint8_t(1u << static_cast<unsigned>(s)); }

// One byte per input byte; bit n is set when the byte belongs to EncodeSet n.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](EncodeSet s, std::string_view chars) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bit(s);
  };
  for (unsigned c = 0; c < 256; ++c)
    if (c < 0x20 || c > 0x7E) t[c] = 0xFF;
  add(EncodeSet::fragment, " \"<>`");
  add(EncodeSet::query, " \"#<>");
  add(EncodeSet::special_query, " \"#<>'");
  add(EncodeSet::path, " \"#<>?^`{}");
  add(EncodeSet::userinfo, " \"#<>?^`{}/:;=@[\\]|");
  add(EncodeSet::component, " \"#<>?^`{}/:;=@[\\]|$%&+,");
  return t;
}

}  // namespace

constinit const std::array<std::uint8_t, 256> kEncodeTable = make_table();

}  // namespace detail

void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::uint8_t mask = detail::bit(set);
  std::size_t run = 0;  // start of the pending stretch copied as it is
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto b = static_cast<unsigned char>(input[i]);
    if (!(detail::kEncodeTable[b] & mask)) continue;
    out.append(input.data() + run, i - run);
    const char enc[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
    out.append(enc, 3);
    run = i + 1;
  }
  out.append(input.data() + run, input.size() - run);
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  percent_encode_append(out, input, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    int hi, lo;
    if (c == '%' && i + 2 < input.size() && (hi = detail::hex_value(input[i + 1])) >= 0 &&
        (lo = detail::hex_value(input[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace url

namespace url::detail {

int utf8_step(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lower || b > upper) return -k;
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

}  // namespace url::detail

namespace url {

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int step = detail::utf8_step(bytes, i);
    const auto length = static_cast<std::size_t>(step > 0 ? step : -step);
    if (step > 0)
      text.append(bytes.substr(i, length));
    else
      text.append(replacement_character);
    i += length;
  }
  return text;
}

}  // namespace url
