// Game activity: which known game runs, told to the main page as the event "activity".
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace drav_desktop_lib {

struct GameRow {
  std::string_view exe;    // executable file name, lower case
  std::string_view title;  // as shown to the user
};

// 90 rows in a fixed order; keys unique, several rows may share a title.
extern const std::array<GameRow, 90> game_table;

// The name under which a Minecraft: Java Edition runtime process is listed (row 13's key).
inline constexpr std::string_view minecraft_java_name = "javaw.exe#minecraft";

// Text made valid UTF-8 (ill-formed bytes become U+FFFD), then lower-cased by the full
// Unicode lower-case mapping, independent of the user's locale.
std::string lower_case(std::string_view utf8);

// The title of the row whose key equals the lower-cased name exactly.
std::optional<std::string_view> game_for_name(std::string_view name);

// The game of the first process, in the given order, whose name is in game_table.
std::optional<std::string_view> find_game(std::span<const std::string> names);

// The "activity" payload for a game ({"name": title, "type": 0}), or null for none.
nlohmann::json activity_payload(std::optional<std::string_view> title);

// Compares the game found now with the title reported last and updates it. Answers the
// payload to emit, or nothing when the detected game is unchanged (titles compared).
std::optional<nlohmann::json> activity_change(std::optional<std::string>& last,
                                              std::optional<std::string_view> now);

// One scan over the names of the running processes: find_game, then activity_change.
std::optional<nlohmann::json> activity_scan(std::optional<std::string>& last,
                                            std::span<const std::string> names);

// The name matched for one process, from the raw contents of /proc/<pid>/cmdline and
// /proc/<pid>/comm: the last component of argv[0], split on '/' or '\' (so Windows paths
// of games run under a compatibility layer work), else comm without its line break. A Java
// runtime started with Minecraft's client main class is named minecraft_java_name. Empty
// when neither file gives a name.
std::string process_name(std::string_view cmdline, std::string_view comm);

// The names of the running processes in ascending process id order; processes that end or
// cannot be read while they are listed are left out. Empty when proc cannot be read.
std::vector<std::string> running_process_names(const std::filesystem::path& proc = "/proc");

struct ActivityWatchSettings {
  std::chrono::milliseconds interval = std::chrono::seconds(20);
  std::function<std::vector<std::string>()> list_processes = [] { return running_process_names(); };
};

// The watcher thread's body; never returns. Sleeps interval, scans, emits "activity"
// through emit_to_main when the detected game changed, and again.
[[noreturn]] void activity_watch_loop(platform::AppHandle app, ActivityWatchSettings settings = {});

}  // namespace drav_desktop_lib
