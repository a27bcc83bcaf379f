/*
 * Reads the options of "capture_start" and the source id a page names. An object is matched by key
 * and an array by position, and both go through read_field with the index into field_names. A
 * wrong type or range on any known field ends the read with its problem text. clamp_options then
 * fills in defaults and holds each value to its range. parse_source_id splits on the first colon
 * and reads an unsigned monitor index or a signed 64-bit window handle.
 */
#include "capture/start_options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace drav_desktop_lib {

using nlohmann::json;

namespace {

constexpr std::string_view expected_record = "struct StartOptions";
// This order is both the array's element order and read_field's case numbers, so reordering it
// changes both.
constexpr std::array<std::string_view, 4> field_names = {"fps", "maxHeight", "quality", "audio"};

std::unexpected<std::string> bad_field(std::string_view name, const json& value, std::string_view wanted) {
  return std::unexpected("invalid value for " + std::string(name) + ": " + value.dump() + ", expected " +
                         std::string(wanted));
}

// A whole number up to `largest`: negative, fractional and non-numbers are refused.
template <typename T>
std::expected<std::optional<T>, std::string> whole_field(std::string_view name, const json& value) {
  // Null reads as left out, in either form, so the default applies later in clamp_options.
  if (value.is_null()) return std::optional<T>();
  const std::uint64_t largest = std::numeric_limits<T>::max();
  // Parsed non-negative integers are unsigned in nlohmann::json, so negatives and fractions such
  // as 30.5 fail here. For quality, 300 is over 255 and fails with "a whole number from 0 to 255".
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > largest)
    return bad_field(name, value, "a whole number from 0 to " + std::to_string(largest));
  return std::optional<T>(static_cast<T>(value.get<std::uint64_t>()));
}

std::expected<std::optional<bool>, std::string> bool_field(std::string_view name, const json& value) {
  if (value.is_null()) return std::optional<bool>();
  if (!value.is_boolean()) return bad_field(name, value, "a boolean");
  return std::optional<bool>(value.get<bool>());
}

// Reads field `index` (in the order of field_names) into options.
std::expected<void, std::string> read_field(std::size_t index, const json& value, StartOptions& options) {
  const std::string_view name = field_names[index];
  switch (index) {
    case 0: {
      auto fps = whole_field<std::uint32_t>(name, value);
      if (!fps) return std::unexpected(fps.error());
      options.fps = *fps;
      return {};
    }
    case 1: {
      auto height = whole_field<std::uint32_t>(name, value);
      if (!height) return std::unexpected(height.error());
      options.maxHeight = *height;
      return {};
    }
    case 2: {
      auto quality = whole_field<std::uint8_t>(name, value);
      if (!quality) return std::unexpected(quality.error());
      options.quality = *quality;
      return {};
    }
    // Index 3, audio; callers only pass indexes below field_names.size().
    default: {
      auto audio = bool_field(name, value);
      if (!audio) return std::unexpected(audio.error());
      options.audio = *audio;
      return {};
    }
  }
}

std::expected<StartOptions, std::string> read_object(const json& value) {
  StartOptions options;
  // Keys are read in the object's iteration order, and the first known key with a bad value ends
  // the whole read.
  for (const auto& [key, member] : value.items()) {
    const auto known = std::find(field_names.begin(), field_names.end(), key);
    if (known == field_names.end()) continue;
    if (auto read = read_field(static_cast<std::size_t>(known - field_names.begin()), member, options); !read)
      return std::unexpected(read.error());
  }
  return options;
}

std::expected<StartOptions, std::string> read_array(const json& value) {
  const std::string length = std::to_string(value.size());
  // Three elements give "invalid length 3, expected struct StartOptions with 4 elements"; five
  // give "invalid length 5, expected fewer elements in array".
  if (value.size() < field_names.size())
    return std::unexpected("invalid length " + length + ", expected " + std::string(expected_record) +
                           " with 4 elements");
  if (value.size() > field_names.size())
    return std::unexpected("invalid length " + length + ", expected fewer elements in array");
  StartOptions options;
  for (std::size_t i = 0; i < field_names.size(); ++i)
    if (auto read = read_field(i, value[i], options); !read) return std::unexpected(read.error());
  return options;
}

// Digits alone, with no sign, blank or other character; none on overflow.
template <typename T>
std::optional<T> digits_value(std::string_view digits) {
  // Refuses a sign explicitly whatever T is, so "+5" and "-5" both fail.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing text such as "12x"; an out-of-range value also yields none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> signed_value(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = digits_value<std::uint64_t>(text);
  if (!magnitude) return std::nullopt;
  // A negative may reach 2^63, so "-9223372036854775808" is accepted, while "9223372036854775808"
  // exceeds 2^63−1 and is refused.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (*magnitude > limit) return std::nullopt;
  // Two's complement: the negation of 2^63 is the smallest value itself.
  return negative ? static_cast<std::int64_t>(~*magnitude + 1) : static_cast<std::int64_t>(*magnitude);
}

}  // namespace

std::expected<StartOptions, std::string> read_start_options(const json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected " +
                         std::string(expected_record));
}

StreamSettings clamp_options(const StartOptions& options) {
  StreamSettings settings;
  // Missing fps gives 30; 0 becomes 1 and 120 becomes 60.
  settings.fps = std::clamp<std::uint32_t>(options.fps.value_or(30), 1, 60);
  settings.max_height = std::clamp<std::uint32_t>(options.maxHeight.value_or(1080), 240, 2160);
  // Missing quality gives 88; 20 becomes 40 and 100 becomes 95.
  settings.quality = std::clamp<std::uint8_t>(options.quality.value_or(88), 40, 95);
  settings.audio = options.audio.value_or(true);
  return settings;
}

std::optional<SourceId> parse_source_id(std::string_view text) {
  // Only the first colon splits, so "screen:1:2" leaves "1:2" as the number, which then fails.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = text.substr(0, colon);
  std::string_view number = text.substr(colon + 1);
  if (kind == "screen") {
    // A screen index may carry one leading '+', but never '-'; "screen:++1" still fails in
    // digits_value.
    if (number.starts_with('+')) number.remove_prefix(1);
    const auto index = digits_value<std::uint64_t>(number);
    if (!index) return std::nullopt;
    return ScreenSourceId{*index};
  }
  if (kind == "window") {
    // A window handle may be negative, matching window_source_id's signed form of handles with the
    // top bit set.
    const auto handle = signed_value(number);
    if (!handle) return std::nullopt;
    return WindowSourceId{*handle};
  }
  return std::nullopt;
}

}  // namespace drav_desktop_lib
