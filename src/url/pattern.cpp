/*
 * Parses a URL-pattern text limited to literals and "*" wildcards, and matches URLs against it.
 * parse first undoes backslash escapes into Ch records, then cuts the text at unescaped syntax
 * characters into protocol, userinfo, hostname, port, pathname, search and hash. It normalizes
 * each literal part as the URL parser would: lower-casing, host parsing, percent-encoding and
 * dropping a default port. Matching can then compare each Url field as a plain string against a
 * component's pieces. origin_pattern builds such a text for one serialized origin.
 */
#include "url/pattern.hpp"

#include <charconv>

#include "url/internal.hpp"

namespace url {
namespace {

using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Characters with a meaning in pattern syntax that this subset leaves out.
constexpr std::string_view kUnsupported = "(){}+";
// What origin_pattern escapes in a host.
constexpr std::string_view kEscapedInHost = "\\*(){}+?";

// One character of a pattern text after escapes are undone.
struct Ch {
  // escaped marks a character that followed a backslash: syntax tests skip it, while its byte is
  // still copied into a piece.
  char c;
  bool escaped;
};
using Chars = std::vector<Ch>;

// A lone backslash at the end fails the whole parse; "a\*" becomes {'a',false},{'*',true}.
std::optional<Chars> unescape(std::string_view text) {
  Chars out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i == text.size()) return std::nullopt;
      out.push_back({text[i], true});
    } else {
      out.push_back({text[i], false});
    }
  }
  return out;
}

// The first unescaped character of any in set at or after from, or end.
std::size_t find_syntax(const Chars& s, std::size_t from, std::size_t end, std::string_view set) {
  for (std::size_t i = from; i < end; ++i)
    if (!s[i].escaped && set.find(s[i].c) != std::string_view::npos) return i;
  // Giving back end when nothing is found lets callers test absence by comparing with end.
  return end;
}

// Splits s[begin, end) into literal pieces at each unescaped "*". Fails on
// syntax this subset leaves out; colon_ok lets an unescaped ":" stand for itself.
std::optional<Pattern::Component> component(const Chars& s, std::size_t begin, std::size_t end,
                                            bool colon_ok = false) {
  // Starts with one empty piece, and each unescaped "*" opens another, so "a*b*" gives
  // {"a","b",""} and a lone "*" gives two empty pieces.
  Pattern::Component out{{""}};
  for (std::size_t i = begin; i < end; ++i) {
    const Ch ch = s[i];
    if (!ch.escaped) {
      if (ch.c == '*') {
        out.pieces.emplace_back();
        continue;
      }
      if (kUnsupported.find(ch.c) != std::string_view::npos) return std::nullopt;
      if (ch.c == ':' && !colon_ok) return std::nullopt;  // a named group
    }
    // Escaped characters land here too, so "\*" puts a literal "*" into a piece.
    out.pieces.back().push_back(ch.c);
  }
  return out;
}

void lower(Pattern::Component& c) {
  for (std::string& piece : c.pieces)
    for (char& ch : piece) ch = ascii_lower(ch);
}

void encode(Pattern::Component& c, EncodeSet set) {
  for (std::string& piece : c.pieces) piece = percent_encode(piece, set);
}

bool valid_protocol(const Pattern::Component& c) {
  const std::string text = c.text();
  // The first character may be the wildcard's "*" from text(); the loop then checks only literal
  // bytes, so wildcards between pieces pass.
  if (text.empty() || !(is_ascii_alpha(text[0]) || text[0] == '*')) return false;
  for (const std::string& piece : c.pieces)
    for (char ch : piece)
      if (!(is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '-' || ch == '.')) return false;
  return true;
}

bool digits_only(const Pattern::Component& c) {
  for (const std::string& piece : c.pieces)
    for (char ch : piece)
      if (!is_ascii_digit(ch)) return false;
  return true;
}

}  // namespace

// One piece means a literal that must match exactly. Otherwise the value must start with the first
// piece and end with the last. For pieces {"a","b","c"} and "axbyc": middle is "axby", and "b" is
// found from index 1 at 2, so it matches.
bool Pattern::Component::matches(std::string_view value) const {
  if (pieces.size() == 1) return value == pieces[0];
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  // The size test keeps first and last from overlapping: pieces {"ab","ba"} fail on "aba", whose
  // size 3 is below 4.
  if (value.size() < first.size() + last.size() || !value.starts_with(first) || !value.ends_with(last))
    return false;
  // Taking each middle piece at its leftmost place leaves the most room for the rest.
  const std::string_view middle = value.substr(0, value.size() - last.size());
  std::size_t at = first.size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const auto found = middle.find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[i].size();
  }
  return true;
}

// Literal "*" and "\" are written escaped so they are not read back as a wildcard or an escape;
// other characters are written bare.
std::string Pattern::Component::text() const {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back('*');
    for (char c : pieces[i]) {
      if (c == '*' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

std::optional<Pattern> Pattern::parse(std::string_view text) {
  const auto chars = unescape(text);
  if (!chars) return std::nullopt;
  const Chars& s = *chars;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (!s[i].escaped && s[i].c == '*' && !s[i + 1].escaped && s[i + 1].c == '?')
      return std::nullopt;  // an optional-wildcard modifier

  Pattern p;
  p.text_ = std::string(text);

  // protocol "://"
  const std::size_t colon = find_syntax(s, 0, n, ":");
  // With no unescaped ":", colon is n and the first test fails, so every pattern needs an
  // unescaped "://".
  if (colon + 2 >= n || s[colon + 1].c != '/' || s[colon + 2].c != '/' || s[colon + 1].escaped ||
      s[colon + 2].escaped)
    return std::nullopt;
  auto protocol = component(s, 0, colon);
  if (!protocol) return std::nullopt;
  lower(*protocol);
  if (!valid_protocol(*protocol)) return std::nullopt;
  p.protocol_ = std::move(*protocol);
  const bool literal_protocol = p.protocol_.literal();
  const std::string& scheme = p.protocol_.pieces[0];
  // A wildcard protocol counts as non-special, for host parsing and for the empty-path default
  // below.
  const bool special = literal_protocol && is_special_scheme(scheme);

  // [username[:password]@]hostname[:port]
  const std::size_t authority_begin = colon + 3;
  const std::size_t authority_end = find_syntax(s, authority_begin, n, "/?#");
  std::size_t host_begin = authority_begin;
  std::size_t at = authority_end;
  for (std::size_t i = authority_begin; i < authority_end; ++i)
    if (!s[i].escaped && s[i].c == '@') at = i;  // the last one, as the URL parser takes it
  if (at != authority_end) {
    // The first unescaped ":" before "@" splits username from password; a further unescaped ":" in
    // the password fails, since component gets no colon_ok there.
    const std::size_t split = find_syntax(s, authority_begin, at, ":");
    auto username = component(s, authority_begin, split);
    if (!username) return std::nullopt;
    encode(*username, EncodeSet::userinfo);
    p.username_ = std::move(*username);
    if (split != at) {
      auto password = component(s, split + 1, at);
      if (!password) return std::nullopt;
      encode(*password, EncodeSet::userinfo);
      p.password_ = std::move(*password);
    }
    host_begin = at + 1;
  }

  std::size_t host_end = authority_end;
  // A bracketed host ends after its "]", and only ":" with a port may follow, as in "[::1]:8080".
  if (host_begin < authority_end && !s[host_begin].escaped && s[host_begin].c == '[') {
    const std::size_t close = find_syntax(s, host_begin, authority_end, "]");
    if (close == authority_end) return std::nullopt;
    host_end = close + 1;
    if (host_end != authority_end && (s[host_end].escaped || s[host_end].c != ':')) return std::nullopt;
  } else {
    host_end = find_syntax(s, host_begin, authority_end, ":");
  }
  auto hostname = component(s, host_begin, host_end, /*colon_ok=*/true);
  if (!hostname) return std::nullopt;
  if (hostname->literal() && !hostname->pieces[0].empty()) {
    auto parsed = parse_host(hostname->pieces[0], special);
    if (!parsed) return std::nullopt;
    hostname->pieces[0] = std::move(*parsed);
  } else if (special || !literal_protocol) {
    lower(*hostname);
  }
  p.hostname_ = std::move(*hostname);

  if (host_end != authority_end) {
    auto port = component(s, host_end + 1, authority_end);
    if (!port || !digits_only(*port)) return std::nullopt;
    if (port->literal() && !port->pieces[0].empty()) {
      const std::string& digits = port->pieces[0];
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
      const auto dflt = literal_protocol ? default_port(scheme) : std::nullopt;
      port->pieces[0] = dflt && *dflt == value ? "" : std::to_string(value);
    }
    p.port_ = std::move(*port);
  }

  // [/pathname][?search][#hash]
  const std::size_t path_end = find_syntax(s, authority_end, n, "?#");
  // With no path written, special schemes get "/", the shortest path a special URL has, and others
  // get "".
  if (path_end == authority_end) {
    p.pathname_ = Component{{special ? "/" : ""}};
  } else {
    auto pathname = component(s, authority_end, path_end);
    if (!pathname) return std::nullopt;
    encode(*pathname, EncodeSet::path);
    p.pathname_ = std::move(*pathname);
  }
  std::size_t next = path_end;
  // next < n means find_syntax stopped on an unescaped "?" or "#", so checking c alone is enough.
  if (next < n && s[next].c == '?') {
    const std::size_t search_end = find_syntax(s, next + 1, n, "#");
    auto search = component(s, next + 1, search_end);
    if (!search) return std::nullopt;
    encode(*search, special ? EncodeSet::special_query : EncodeSet::query);
    p.search_ = std::move(*search);
    next = search_end;
  }
  // Anything left starts with the unescaped "#", which is skipped.
  if (next < n) {
    auto hash = component(s, next + 1, n);
    if (!hash) return std::nullopt;
    encode(*hash, EncodeSet::fragment);
    p.hash_ = std::move(*hash);
  }
  return p;
}

bool Pattern::matches(const Url& url) const {
  // Absent port, host, query and fragment are compared as empty strings, so an absent query and an
  // empty one both match an empty search.
  const std::string port = url.port ? std::to_string(*url.port) : std::string();
  return protocol_.matches(url.scheme) && username_.matches(url.username) &&
         password_.matches(url.password) && hostname_.matches(url.host.value_or("")) && port_.matches(port) &&
         pathname_.matches(url.pathname()) && search_.matches(url.query.value_or("")) &&
         hash_.matches(url.fragment.value_or(""));
}

bool Pattern::matches(std::string_view href) const {
  // An href that does not parse matches nothing.
  const auto parsed = url::parse(href);
  return parsed && matches(*parsed);
}

std::optional<std::string> origin_pattern(std::string_view origin) {
  const auto parsed = parse(origin);
  if (!parsed || !parsed->host || parsed->origin() == "null" || parsed->origin() != origin)
    return std::nullopt;
  std::string out = parsed->scheme + "://";
  for (char c : *parsed->host) {
    // Host characters that pattern syntax would read, such as "*" or "(", are escaped; "[" and "]"
    // are not, since hostname parsing handles a bracketed host itself.
    if (kEscapedInHost.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  if (parsed->port) out += ":" + std::to_string(*parsed->port);
  out += "/*";
  return out;
}

}  // namespace url
