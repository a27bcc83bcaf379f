// What a page asks of a capture session: the options of "capture_start", their limits, and
// the source id it names. Plain data, no display needed.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace drav_desktop_lib {

// Every field may be left out; null counts as left out.
struct StartOptions {
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> maxHeight;
  std::optional<std::uint8_t> quality;
  std::optional<bool> audio;
  friend bool operator==(const StartOptions&, const StartOptions&) = default;
};

// An object (keys matched exactly, unknown keys passed over) or an array of exactly four
// elements in the order fps, maxHeight, quality, audio. The error is the problem text that goes
// into the platform's argument error; it names "struct StartOptions" as what was expected.
std::expected<StartOptions, std::string> read_start_options(const nlohmann::json& value);

// The options with their defaults filled in and held to what a stream can do.
struct StreamSettings {
  std::uint32_t fps = 30;           // 1..60
  std::uint32_t max_height = 1080;  // 240..2160
  std::uint8_t quality = 88;        // 40..95
  bool audio = true;
  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};
StreamSettings clamp_options(const StartOptions& options);

// "screen:" with a monitor index, or "window:" with a window handle as a signed number.
struct ScreenSourceId {
  std::uint64_t index = 0;
  friend bool operator==(const ScreenSourceId&, const ScreenSourceId&) = default;
};
struct WindowSourceId {
  std::int64_t handle = 0;
  friend bool operator==(const WindowSourceId&, const WindowSourceId&) = default;
};
using SourceId = std::variant<ScreenSourceId, WindowSourceId>;

// None for any other text: another prefix or letter case, a blank, a sign where none may
// stand, a number out of range, anything after the number.
std::optional<SourceId> parse_source_id(std::string_view text);

}  // namespace drav_desktop_lib
