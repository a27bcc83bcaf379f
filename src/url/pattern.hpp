// URL patterns for the permission tables: a subset of the WHATWG URL Pattern
// Standard (https://urlpattern.spec.whatwg.org/) in its constructor-string form.
//
// Supported: "protocol://[username[:password]@]hostname[:port][/pathname][?search][#hash]"
// where every component is literal text or literal text mixed with "*", each
// "*" matching any run of characters (the standard's full wildcard). Hostnames
// may be IPv6 literals in brackets.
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
// expression groups "(...)", "{...}" groups, the modifiers "?" (after "*") and
// "+", backslash escapes, patterns without "://", and relative patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

  // The canonical components; "*" stands for a wildcard.
  const std::string& protocol() const { return protocol_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& port() const { return port_; }
  const std::string& pathname() const { return pathname_; }
  const std::string& search() const { return search_; }
  const std::string& hash() const { return hash_; }

  friend bool operator==(const Pattern& a, const Pattern& b) { return a.text_ == b.text_; }

 private:
  Pattern() = default;

  std::string text_;
  std::string protocol_, username_ = "*", password_ = "*", hostname_, port_, pathname_, search_ = "*",
                         hash_ = "*";
};

// Matches text against a component pattern in which each "*" matches any run
// of characters (none included) and every other character only itself.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace url
