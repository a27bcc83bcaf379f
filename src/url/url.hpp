// WHATWG URL parsing and serialisation (https://url.spec.whatwg.org/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

// A parsed URL record. Hosts are kept in their serialised form: a domain
// (ASCII, after IDNA), an IPv4 address in dotted decimal, an IPv6 address in
// brackets, an opaque host, or the empty host.
struct Url {
  std::string scheme;                      // lower case, without ":"
  std::string username;                    // percent-encoded
  std::string password;                    // percent-encoded
  std::optional<std::string> host;         // none for URLs without an authority
  std::optional<std::uint16_t> port;       // none when absent or the scheme's default
  std::vector<std::string> path;           // segments of a hierarchical path
  std::optional<std::string> opaque_path;  // set instead of path for e.g. "mailto:x"
  std::optional<std::string> query;        // without "?"
  std::optional<std::string> fragment;     // without "#"

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path.has_value(); }

  std::string href() const;      // the full serialisation
  std::string pathname() const;  // "/a/b", or the opaque path
  // The ASCII serialisation of the origin; "null" for an opaque origin.
  std::string origin() const;
  // host[:port], as URL.host gives it.
  std::string host_port() const;
};

// Parses input, optionally against a base URL. None when the standard's
// parser returns failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// Parses ref against base text: none when either fails.
std::optional<Url> join(std::string_view base, std::string_view ref);

// The default port of a special scheme, or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True for ftp, file, http, https, ws and wss (lower case).
bool is_special_scheme(std::string_view scheme);

// Parses a host as the URL parser does for a special URL (special = true:
// percent-decoding, IDNA, IPv4) or a non-special one (opaque host). Gives the
// serialised host, or none on failure. IPv6 addresses are written "[...]".
std::optional<std::string> parse_host(std::string_view input, bool special = true);

// The percent-encode sets of the WHATWG URL Standard, each a superset of the
// one before it except that fragment and query are siblings.
enum class EncodeSet : std::uint8_t {
  c0_control,     // C0 controls and bytes above 0x7E
  fragment,       // c0_control + space " < > `
  query,          // c0_control + space " # < >
  special_query,  // query + '
  path,           // query + ? ^ ` { }
  userinfo,       // path + / : ; = @ [ \ ] |
  component,      // userinfo + $ % & + ,
};

// UTF-8 percent-encodes input (taken as UTF-8 bytes): every byte in set
// becomes %XX with upper-case hex.
std::string percent_encode(std::string_view input, EncodeSet set);
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);

// Percent-decodes input to bytes; a "%" not followed by two hex digits is
// kept as it is.
std::string percent_decode(std::string_view input);

}  // namespace url
