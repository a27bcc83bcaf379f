/*
 * Turns the text of the update feed into an offered update, and compares versions. feed_lines
 * splits the text into lines. read_feed_fields reads the top-level "key: value" lines through
 * feed_value. read_update_feed then keeps the result only with a version, a digest and a bare
 * installer name. parse_version_triple uses next_version_part to build triples that compare field
 * by field. The returned views point into the caller's text, so that text must outlive them.
 */
#include "updater/feed.hpp"

#include "lib/text.hpp"
#include "url/ascii.hpp"

namespace drav_desktop_lib {

namespace {

// Strips every repeat of c at both ends, so "''1.2''" with c = '\'' gives "1.2".
std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

bool ends_with_exe_any_case(std::string_view path) {
  // Of all characters only "E" and "X" lower-case to "e" and "x", so a
  // Unicode lower-casing ends in ".exe" exactly when the last four bytes do
  // in ASCII.
  return path.size() >= 4 && url::ascii_iequals(path.substr(path.size() - 4), ".exe");
}

}  // namespace

std::string update_feed_url(std::string_view location, std::string_view file) {
  while (location.ends_with('/')) location.remove_suffix(1);
  std::string url(location);
  url += '/';
  url += file;
  return url;
}

std::string feed_request_url(std::string_view location, std::int64_t unix_seconds) {
  // A clock before the epoch, such as -5, still gives "latest.yml?t=0".
  return update_feed_url(location, "latest.yml?t=" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds));
}

std::vector<std::string_view> feed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    // Only a "\r" right before a "\n" is dropped; a last line with no "\n" keeps its "\r".
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view feed_value(std::string_view raw) {
  // The order matters: ` "'1.0'" ` loses its spaces, keeps its single quotes because '"' is at the
  // ends, then loses the double quotes, giving '1.0' with its single quotes.
  return trim_char(trim_char(trim_white_space(raw), '\''), '"');
}

FeedFields read_feed_fields(std::string_view text) {
  const std::vector<std::string_view> lines = feed_lines(text);
  FeedFields fields;
  for (std::string_view line : lines) {
    // A line starting with a space or "-" is nested or a list entry, so it never sets a top-level
    // key.
    if (!line.empty() && (line.front() == ' ' || line.front() == '-')) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim_white_space(line.substr(0, colon));
    const std::string_view value = feed_value(line.substr(colon + 1));
    if (key == "version")
      fields.version = std::string(value);
    else if (key == "path")
      fields.path = std::string(value);
    else if (key == "sha512")
      fields.sha512 = std::string(value);
    else if (key == "size")
      fields.size = read_unsigned_number(value);
  }
  if (fields.size) return fields;
  // Feeds often give the size only in their "files" list.
  constexpr std::string_view size_key = "size:";
  // This handles a file entry such as "    size: 73400320" under "files".
  for (std::string_view line : lines) {
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.starts_with(size_key)) continue;
    if (auto size = read_unsigned_number(trim_white_space(trimmed.substr(size_key.size())))) {
      fields.size = size;
      break;
    }
  }
  return fields;
}

bool is_installer_name(std::string_view path) {
  if (path.find('/') != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find("..") != std::string_view::npos)
    return false;
  // A control character (a NUL above all) would cut or bend the file name
  // the download and the installer start are given.
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return ends_with_exe_any_case(path);
}

std::optional<UpdateInfo> read_update_feed(std::string_view text) {
  FeedFields fields = read_feed_fields(text);
  if (!fields.path || !is_installer_name(*fields.path) || !fields.version || !fields.sha512)
    return std::nullopt;
  return UpdateInfo{.version = std::move(*fields.version),
                    .path = std::move(*fields.path),
                    .sha512 = std::move(*fields.sha512),
                    .size = fields.size};
}

std::optional<std::uint64_t> next_version_part(VersionPieces& pieces) {
  if (pieces.exhausted) return std::nullopt;
  const std::size_t dot = pieces.rest.find('.');
  const std::string_view piece = pieces.rest.substr(0, dot);
  if (dot == std::string_view::npos)
    pieces.exhausted = true;
  else
    pieces.rest.remove_prefix(dot + 1);
  // A piece that is not a decimal number counts as 0, so "1.x.3" gives 1, 0, 3.
  return read_decimal(piece).value_or(0);
}

VersionTriple parse_version_triple(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  // "v2.10.0-beta" becomes "2.10.0", which reads as {2, 10, 0} and counts above 2.9.9 since each
  // part compares as a number.
  text = text.substr(0, text.find_first_of("-+"));
  VersionPieces pieces{text};
  VersionTriple triple;
  triple.major = next_version_part(pieces).value_or(0);
  triple.minor = next_version_part(pieces).value_or(0);
  triple.patch = next_version_part(pieces).value_or(0);
  return triple;
}

bool is_newer_version(std::string_view offered, std::string_view current) {
  // Equal triples are not newer, so "1.2" and "1.2.0" offer no update.
  return parse_version_triple(offered) > parse_version_triple(current);
}

}  // namespace drav_desktop_lib
