// URL patterns for the permission tables: a subset of the WHATWG URL Pattern
// Standard (https://urlpattern.spec.whatwg.org/) in its constructor-string form.
//
// Supported: "protocol://[username[:password]@]hostname[:port][/pathname][?search][#hash]"
// where every component is literal text or literal text mixed with "*", each
// "*" matching any run of characters (the standard's full wildcard). A
// backslash makes the next character literal ("\*" is a star). Hostnames may
// be IPv6 literals in brackets.
//   - Omitted username, password, search and hash match anything.
//   - An omitted port matches only a URL without a port, i.e. the scheme's
//     default port (the parser drops it); "*" also matches a URL without one.
//     A literal port equal to the literal scheme's default becomes empty.
//   - An omitted pathname is "/" for a special scheme, else empty.
//   - Protocol and hostname are compared in lower case; a fully literal hostname
//     goes through the URL host parser (IDNA, IPv4 forms) like the URL's own.
//   - Literal pathname, search, hash and userinfo text is percent-encoded as
//     the URL parser would encode it.
// Not supported (the pattern is rejected): named groups (":name"), regular
// expression groups "(...)", "{...}" groups, the modifiers "?" (after "*")
// and "+", patterns without "://", and relative patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"

namespace url {

class Pattern {
 public:
  // None when text is not a pattern of the supported subset.
  static std::optional<Pattern> parse(std::string_view text);

  // True when every component of url matches.
  bool matches(const Url& url) const;
  // Parses href first; false when it does not parse.
  bool matches(std::string_view href) const;

  // The text the pattern was parsed from.
  const std::string& text() const { return text_; }

  // The canonical components in pattern syntax ("*" a wildcard, "\*" a star).
  std::string protocol() const { return protocol_.text(); }
  std::string username() const { return username_.text(); }
  std::string password() const { return password_.text(); }
  std::string hostname() const { return hostname_.text(); }
  std::string port() const { return port_.text(); }
  std::string pathname() const { return pathname_.text(); }
  std::string search() const { return search_.text(); }
  std::string hash() const { return hash_.text(); }

  friend bool operator==(const Pattern& a, const Pattern& b) { return a.text_ == b.text_; }

  // A component: literal pieces with a wildcard between each two.
  struct Component {
    std::vector<std::string> pieces{"", ""};  // the default: "*"
    bool matches(std::string_view value) const;
    bool literal() const { return pieces.size() == 1; }
    std::string text() const;
  };

 private:
  Pattern() = default;

  std::string text_;
  Component protocol_, username_, password_, hostname_, port_{{""}}, pathname_, search_, hash_;
};

// The pattern text that matches every page of origin, an ASCII origin
// serialisation such as "https://chat.example.com:8443": the origin with its
// pattern syntax characters escaped, followed by "/*". None when origin is
// not the origin of a URL with a host ("null", or not a URL).
std::optional<std::string> origin_pattern(std::string_view origin);

}  // namespace url
