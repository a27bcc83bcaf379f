#include "url/pattern.hpp"

#include <charconv>

#include "url/internal.hpp"

namespace url {
namespace {

using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

constexpr std::string_view kUnsupported = "(){}\\+";

bool has_wildcard(std::string_view s) { return s.find('*') != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Percent-encodes the literal runs between wildcards, leaving each "*" in place.
std::string encode_literals(std::string_view s, EncodeSet set) {
  std::string out;
  for (;;) {
    const auto star = s.find('*');
    percent_encode_append(out, s.substr(0, star), set);
    if (star == std::string_view::npos) return out;
    out.push_back('*');
    s.remove_prefix(star + 1);
  }
}

bool valid_protocol(std::string_view s) {
  if (s.empty() || !(is_ascii_alpha(s[0]) || s[0] == '*')) return false;
  for (char c : s)
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '*')) return false;
  return true;
}

bool valid_port(std::string_view s) {
  for (char c : s)
    if (!(is_ascii_digit(c) || c == '*')) return false;
  return true;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last "*" take one more character and retry from there.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<Pattern> Pattern::parse(std::string_view text) {
  if (text.find_first_of(kUnsupported) != std::string_view::npos) return std::nullopt;
  if (text.find("*?") != std::string_view::npos) return std::nullopt;  // an optional-wildcard modifier

  Pattern p;
  p.text_ = std::string(text);

  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view protocol = text.substr(0, scheme_end);
  if (!valid_protocol(protocol)) return std::nullopt;
  p.protocol_ = lower(protocol);
  const bool literal_protocol = !has_wildcard(p.protocol_);
  const bool special = literal_protocol && is_special_scheme(p.protocol_);

  std::string_view rest = text.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    p.username_ = encode_literals(userinfo.substr(0, colon), EncodeSet::userinfo);
    p.password_ =
        colon == std::string_view::npos ? "" : encode_literals(userinfo.substr(colon + 1), EncodeSet::userinfo);
  }

  std::string_view hostname = authority;
  std::optional<std::string_view> port;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostname = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    hostname = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (hostname.find_first_of("[]") != std::string_view::npos && hostname[0] != '[') return std::nullopt;

  if (hostname.empty() || has_wildcard(hostname)) {
    if (hostname.find(':') != std::string_view::npos) return std::nullopt;
    p.hostname_ = special || !literal_protocol ? lower(hostname) : std::string(hostname);
  } else {
    auto parsed = parse_host(hostname, special);
    if (!parsed) return std::nullopt;
    p.hostname_ = std::move(*parsed);
  }

  if (port) {
    if (!valid_port(*port)) return std::nullopt;
    if (!port->empty() && !has_wildcard(*port)) {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
      if (ec != std::errc{} || end != port->data() + port->size() || value > 65535) return std::nullopt;
      const auto dflt = literal_protocol ? default_port(p.protocol_) : std::nullopt;
      p.port_ = dflt && *dflt == value ? "" : std::to_string(value);
    } else {
      p.port_ = std::string(*port);
    }
  }

  const auto path_end = rest.find_first_of("?#");
  const std::string_view pathname = rest.substr(0, path_end);
  if (pathname.find(':') != std::string_view::npos) return std::nullopt;  // a named group
  p.pathname_ = pathname.empty() ? (special ? "/" : "") : encode_literals(pathname, EncodeSet::path);
  rest = path_end == std::string_view::npos ? std::string_view{} : rest.substr(path_end);

  if (!rest.empty() && rest[0] == '?') {
    const auto hash_at = rest.find('#');
    const std::string_view search = rest.substr(1, hash_at == std::string_view::npos ? hash_at : hash_at - 1);
    if (search.find(':') != std::string_view::npos) return std::nullopt;
    p.search_ = encode_literals(search, special ? EncodeSet::special_query : EncodeSet::query);
    rest = hash_at == std::string_view::npos ? std::string_view{} : rest.substr(hash_at);
  }
  if (!rest.empty() && rest[0] == '#') {
    const std::string_view hash = rest.substr(1);
    if (hash.find(':') != std::string_view::npos) return std::nullopt;
    p.hash_ = encode_literals(hash, EncodeSet::fragment);
  }
  return p;
}

bool Pattern::matches(const Url& url) const {
  const std::string port = url.port ? std::to_string(*url.port) : std::string();
  return wildcard_match(protocol_, url.scheme) && wildcard_match(username_, url.username) &&
         wildcard_match(password_, url.password) && wildcard_match(hostname_, url.host.value_or("")) &&
         wildcard_match(port_, port) && wildcard_match(pathname_, url.pathname()) &&
         wildcard_match(search_, url.query.value_or("")) && wildcard_match(hash_, url.fragment.value_or(""));
}

bool Pattern::matches(std::string_view href) const {
  const auto parsed = url::parse(href);
  return parsed && matches(*parsed);
}

}  // namespace url
