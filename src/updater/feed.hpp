// The update feed "latest.yml" as the check reads it: a few top-level
// "key: value" lines with rules of their own (no general YAML parser), and the
// version comparison. Plain functions over text; no I/O.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/update_info.hpp"
#include "url/utf8.hpp"

namespace drav_desktop_lib {

// The longest feed body that is read; one byte more fails the check.
inline constexpr std::size_t feed_body_limit = 10'485'760;

inline constexpr std::string_view feed_unreadable_message = "The update feed couldn't be read.";

// The address of file under the update feed location: location, one "/",
// file. A trailing "/" of location is not doubled.
std::string update_feed_url(std::string_view location, std::string_view file);

// The feed request: location + "/latest.yml?t=" + unix_seconds (0 when negative).
std::string feed_request_url(std::string_view location, std::int64_t unix_seconds);

using url::utf8_lossy;

// The lines of text: each ends at a line feed, a carriage return right
// before it included in the line end; what follows the last line feed is a
// last line when it is not empty.
std::vector<std::string_view> feed_lines(std::string_view text);

// A value as written after the colon: white space removed at both ends, then
// every "'" at either end, then every '"' at either end.
std::string_view feed_value(std::string_view raw);

// The four keys as read, before any check of their values.
struct FeedFields {
  std::optional<std::string> version{};
  std::optional<std::string> path{};
  std::optional<std::string> sha512{};
  std::optional<std::uint64_t> size{};

  bool operator==(const FeedFields&) const = default;
};

// Reads the top-level keys (the last of each wins; a "size" is read by
// read_unsigned_number, and a bad one clears an earlier good one); when no valid top-level size remains, the
// first line of all that reads "size:" and a number once trimmed gives it.
FeedFields read_feed_fields(std::string_view text);

// A bare installer file name: no control characters, no "/", "\"
// or "..", ending in ".exe" in any case.
bool is_installer_name(std::string_view path);

// The update the feed offers; none when it has no valid path, no version or
// no sha512 (the check then fails with feed_unreadable_message).
std::optional<UpdateInfo> read_update_feed(std::string_view text);

struct VersionTriple {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// The dot-separated pieces of a version text, taken one at a time.
struct VersionPieces {
  std::string_view rest{};
  bool exhausted = false;
};

// The next piece's number: 0 when it is not decimal digits fitting in 64
// bits (an empty piece included); none when no piece is left.
std::optional<std::uint64_t> next_version_part(VersionPieces& pieces);

// Leading "v"s dropped, cut at the first "-" or "+", then the first three
// pieces as major, minor, patch (missing or malformed ones are 0).
VersionTriple parse_version_triple(std::string_view text);

// True only when offered's triple is greater than current's.
bool is_newer_version(std::string_view offered, std::string_view current);

}  // namespace drav_desktop_lib
