// The basic URL parser and the URL serialisers of the WHATWG URL Standard.
// The parser walks the input byte by byte: every decision it takes is on an
// ASCII byte, and a code point above U+007E is percent-encoded (or kept, in a
// host) byte by byte, which is what UTF-8 percent-encoding it whole gives.
#include "url/url.hpp"

#include <algorithm>
#include <charconv>

#include "url/internal.hpp"

namespace url {
namespace {

using detail::encode_byte;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

constexpr int kEof = -1;

enum class State : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

bool is_percent_2e(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && ascii_lower(s[2]) == 'e';
}

bool is_single_dot(std::string_view s) { return s == "." || is_percent_2e(s); }

bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && is_percent_2e(s.substr(1))) || (is_percent_2e(s.substr(0, 3)) && s[3] == '.');
    case 6:
      return is_percent_2e(s.substr(0, 3)) && is_percent_2e(s.substr(3));
    default:
      return false;
  }
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// The code points that end an authority, a host or a path segment.
bool ends_authority(char c, bool special) {
  return c == '/' || c == '?' || c == '#' || (special && c == '\\');
}

std::size_t authority_length(std::string_view s, bool special) {
  std::size_t i = 0;
  while (i < s.size() && !ends_authority(s[i], special)) ++i;
  return i;
}

bool is_file_host_end(char c) { return c == '/' || c == '\\' || c == '?' || c == '#'; }

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Removes ASCII tabs and newlines and turns ill-formed UTF-8 into U+FFFD,
// into out; false, leaving out alone, when input needs neither.
bool clean_input(std::string_view input, std::string& out) {
  std::size_t i = 0;
  for (; i < input.size(); ++i) {
    const char c = input[i];
    if (is_tab_or_newline(c)) break;
    if (static_cast<unsigned char>(c) >= 0x80) {
      const int step = detail::utf8_step(input, i);
      if (step < 0) break;
      i += std::size_t(step) - 1;
    }
  }
  if (i == input.size()) return false;
  out.reserve(input.size() + 8);
  out.append(input.data(), i);
  while (i < input.size()) {
    const char c = input[i];
    if (is_tab_or_newline(c)) {
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
    } else {
      const int step = detail::utf8_step(input, i);
      if (step > 0) {
        out.append(input.data() + i, std::size_t(step));
        i += std::size_t(step);
      } else {
        out += "\xEF\xBF\xBD";
        i += std::size_t(-step);
      }
    }
  }
  return true;
}

void append_path(std::string& out, const Url& url) {
  if (url.opaque_path) {
    out += *url.opaque_path;
    return;
  }
  for (const auto& segment : url.path) {
    out += '/';
    out += segment;
  }
}

void append_port(std::string& out, std::uint16_t port) {
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, port);
  out.append(buf, r.ptr);
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "ws";
    case 3:
      return s == "ftp" || s == "wss";
    case 4:
      return s == "http" || s == "file";
    case 5:
      return s == "https";
    default:
      return false;
  }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<Url> parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; so do tabs and newlines
  // anywhere.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string_view input = raw.substr(b, e - b);
  std::string cleaned;
  if (clean_input(input, cleaned)) input = cleaned;

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool special = false;
  std::uint32_t port = 0;
  bool port_seen = false;

  const auto n = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t p = 0;
  auto at = [&](std::ptrdiff_t i) -> int {
    return i < n ? static_cast<unsigned char>(input[std::size_t(i)]) : kEof;
  };
  auto rest = [&](std::ptrdiff_t i) { return input.substr(std::size_t(std::min(i, n))); };
  auto copy_authority = [&](const Url& from) {
    url.username = from.username;
    url.password = from.password;
    url.host = from.host;
    url.port = from.port;
  };

  for (;;) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (c != kEof && is_ascii_alpha(char(c))) {
          buffer += ascii_lower(char(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme: {
        std::ptrdiff_t end = p;
        while (end < n && is_scheme_char(input[std::size_t(end)])) ++end;
        if (at(end) != ':') {
          // Not a scheme after all: start over.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
          break;
        }
        for (std::ptrdiff_t i = p; i < end; ++i) buffer += ascii_lower(input[std::size_t(i)]);
        p = end;
        url.scheme = std::move(buffer);
        buffer.clear();
        special = is_special_scheme(url.scheme);
        if (url.scheme == "file") {
          state = State::file;
        } else if (special && base && base->scheme == url.scheme) {
          state = State::special_relative_or_authority;
        } else if (special) {
          state = State::special_authority_slashes;
        } else if (at(p + 1) == '/') {
          state = State::path_or_authority;
          ++p;
        } else {
          url.opaque_path.emplace();
          state = State::opaque_path;
        }
        break;
      }

      case State::no_scheme:
        if (!base || (base->has_opaque_path() && c != '#')) return std::nullopt;
        if (base->has_opaque_path()) {
          url.scheme = base->scheme;
          special = base->is_special();
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment.emplace();
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        special = is_special_scheme(url.scheme);
        if (c == '/' || (special && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority(*base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority(*base);
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/')
          ++p;
        else
          --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority: {
        // The authority runs to the first "/", "?" or "#" ("\\" too when
        // special). Up to its last "@" it is userinfo, where earlier "@"s are
        // data, and the first ":" ends the username.
        const std::ptrdiff_t end = p + std::ptrdiff_t(authority_length(rest(p), special));
        const std::string_view authority = input.substr(std::size_t(p), std::size_t(end - p));
        const std::size_t last_at = authority.rfind('@');
        std::ptrdiff_t host_start = p;
        if (last_at != std::string_view::npos) {
          if (last_at + 1 == authority.size()) return std::nullopt;  // "user@" and no host
          const std::string_view userinfo = authority.substr(0, last_at);
          const std::size_t colon = userinfo.find(':');
          percent_encode_append(url.username, userinfo.substr(0, colon), EncodeSet::userinfo);
          if (colon != std::string_view::npos)
            percent_encode_append(url.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
          host_start += std::ptrdiff_t(last_at) + 1;
        }
        p = host_start - 1;
        state = State::host;
        break;
      }

      case State::host: {
        // The host runs to a ":" outside brackets, or to the end of the
        // authority.
        std::ptrdiff_t end = p;
        bool inside_brackets = false;
        for (; end < n; ++end) {
          const char ch = input[std::size_t(end)];
          if (ch == ':' && !inside_brackets) break;
          if (ends_authority(ch, special)) break;
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
        }
        const std::string_view text = input.substr(std::size_t(p), std::size_t(end - p));
        const bool port_follows = at(end) == ':';
        if (text.empty() && (port_follows || special)) return std::nullopt;
        auto host = parse_host(text, special);
        if (!host) return std::nullopt;
        url.host = std::move(*host);
        if (port_follows) {
          p = end;
          state = State::port;
        } else {
          p = end - 1;
          state = State::path_start;
        }
        break;
      }

      case State::port:
        if (c != kEof && is_ascii_digit(char(c))) {
          port = port * 10 + unsigned(c - '0');
          if (port > 65535) return std::nullopt;
          port_seen = true;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (port_seen) {
            const auto dflt = default_port(url.scheme);
            if (dflt && *dflt == port)
              url.port.reset();
            else
              url.port = std::uint16_t(port);
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url.scheme = "file";
        special = true;
        url.host.emplace();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest(p)))
              shorten_path(url);
            else
              url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host: {
        std::ptrdiff_t end = p;
        while (end < n && !is_file_host_end(input[std::size_t(end)])) ++end;
        const std::string_view text = input.substr(std::size_t(p), std::size_t(end - p));
        if (is_windows_drive_letter(text)) {
          // "file://C:/x": the drive letter opens the path; read it again there.
          --p;
          state = State::path;
          break;
        }
        if (text.empty()) {
          url.host.emplace();
        } else {
          auto host = parse_host(text, true);
          if (!host) return std::nullopt;
          if (*host == "localhost") host->clear();
          url.host = std::move(*host);
        }
        p = end - 1;
        state = State::path_start;
        break;
      }

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        // A whole segment at a time; its end is the c the steps below see.
        std::ptrdiff_t end = p;
        while (end < n && !ends_authority(input[std::size_t(end)], special)) ++end;
        if (end > p) {
          percent_encode_append(buffer, input.substr(std::size_t(p), std::size_t(end - p)), EncodeSet::path);
          p = end;
        }
        const int e = at(p);
        const bool slash = e == '/' || (special && e == '\\');
        if (is_double_dot(buffer)) {
          shorten_path(url);
          if (!slash) url.path.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!slash) url.path.emplace_back();
        } else {
          if (url.path.empty() && is_windows_drive_letter(buffer) && url.scheme == "file") buffer[1] = ':';
          url.path.push_back(std::move(buffer));
        }
        buffer.clear();
        if (e == '?') {
          url.query.emplace();
          state = State::query;
        } else if (e == '#') {
          url.fragment.emplace();
          state = State::fragment;
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is escaped so that the
          // path never ends in a bare space.
          const int next = at(p + 1);
          *url.opaque_path += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          encode_byte(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query: {
        // The query runs to the first "#": encode it in one go.
        const std::string_view tail = rest(p);
        const std::size_t hash = tail.find('#');
        percent_encode_append(*url.query, tail.substr(0, hash),
                              special ? EncodeSet::special_query : EncodeSet::query);
        if (hash == std::string_view::npos) return url;
        p += static_cast<std::ptrdiff_t>(hash);
        url.fragment.emplace();
        state = State::fragment;
        break;
      }

      case State::fragment:
        percent_encode_append(*url.fragment, rest(p), EncodeSet::fragment);
        return url;
    }
    if (p >= n) break;
    ++p;
  }
  return url;
}

std::optional<Url> join(std::string_view base, std::string_view ref) {
  const auto b = parse(base);
  if (!b) return std::nullopt;
  return parse(ref, &*b);
}

std::string Url::href() const {
  std::string out;
  std::size_t size = scheme.size() + 3 + username.size() + password.size() + 2 + (host ? host->size() : 0) +
                     6 + (opaque_path ? opaque_path->size() : 0) + (query ? query->size() + 1 : 0) +
                     (fragment ? fragment->size() + 1 : 0) + 2;
  for (const auto& s : path) size += s.size() + 1;
  out.reserve(size);
  out += scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      append_port(out, *port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back as a host.
    out += "/.";
  }
  append_path(out, *this);
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::pathname() const {
  std::string out;
  append_path(out, *this);
  return out;
}

std::string Url::host_port() const {
  if (!host) return {};
  std::string out = *host;
  if (port) {
    out += ':';
    append_port(out, *port);
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL carries the origin of the URL in its path, for http(s).
    const auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme;
    out += "://";
    out += host_port();
    return out;
  }
  return "null";
}

}  // namespace url
