/*
 * Checks the command layer in several parts. It checks that the dispatcher knows exactly the
 * commands the permission tables admit, and the form of the settings answer. It checks that a
 * performance change takes only its two boolean members, and that the typed argument readers name
 * the key and command when they fail. It also checks the parsing of channel references, how
 * autostart desktop entries are written and read, truncation by character in first_characters, and
 * the rewriting of lone surrogate escapes in JSON text before it is parsed.
 */
#include "lib/commands.hpp"
#include "lib/desktop_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "context/permissions.hpp"

#include "platform/autostart.hpp"
#include "platform/commands.hpp"

namespace drav_desktop_lib {
namespace {

using nlohmann::json;

// The command name is window_control, so the failure texts checked further down must name that
// command.
platform::Invoke call_with(json args) {
  // The responder is never answered here; its slot is not made.
  return platform::Invoke{platform::AppHandle(nullptr), "window_control", std::move(args), "main",
                          platform::Responder(nullptr)};
}

// Turns any reader's result into its error text, or nullopt on success, so that readers with
// different value types fit in one array.
template <typename T>
std::optional<std::string> error_of(const std::expected<T, std::string>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Joins the names with ", ", putting the separator only before the second and later names; an
// empty list gives "".
std::string listed(const std::vector<std::string_view>& names) {
  std::string text;
  for (auto name : names) text.append(text.empty() ? "" : ", ").append(name);
  return text;
}

// An admitted call that the dispatcher does not know is answered "not found".
TEST(Dispatcher, KnowsEveryCommandThePermissionTablesAdmit) {
  // Kept sorted, because it is compared with the sorted tables and fed to set_difference, which
  // needs sorted ranges.
  const std::vector<std::string_view> admitted = {
      "capture_ack",       "capture_sources", "capture_start",     "capture_stop",
      "change_server",     "check_updates",   "connect_info",      "connect_set_server",
      "download_update",   "flash",           "get_settings",      "notify",
      "refresh",           "restart_app",     "restart_to_update", "set_capture_excluded",
      "set_close_to_tray", "set_material",    "set_performance",   "set_ptt",
      "set_startup",       "update_status",   "window_control",
  };
  // Sorting makes the table order irrelevant. ASSERT stops the test here, because if the tables
  // change, the list above must be updated before the dispatcher check means anything.
  std::vector<std::string_view> tables(app_commands().begin(), app_commands().end());
  std::ranges::sort(tables);
  ASSERT_EQ(tables, admitted) << "the permission tables changed";

  // set_difference needs both ranges sorted, so this relies on dispatched_command_names returning
  // its names in sorted order.
  const std::vector<std::string_view> dispatched = dispatched_command_names();
  std::vector<std::string_view> missing, unknown;
  // missing holds the admitted names that are not dispatched; unknown holds the reverse.
  std::ranges::set_difference(admitted, dispatched, std::back_inserter(missing));
  std::ranges::set_difference(dispatched, admitted, std::back_inserter(unknown));
  EXPECT_TRUE(missing.empty()) << "admitted but not dispatched: " << listed(missing);
  EXPECT_TRUE(unknown.empty()) << "dispatched but never admitted: " << listed(unknown);
}

TEST(SettingsAnswer, ListsTheEightMembersInSortedOrder) {
  Config settings;
  settings.serverUrl = "https://chat.example.com";
  settings.hardwareAcceleration = false;
  // dump() writes the keys alphabetically, because nlohmann::json's default object is a sorted
  // map. The six Config fields plus launchOnStartup and restartRequired, which come from the last
  // two arguments, make the eight members.
  EXPECT_EQ(settings_answer(settings, true, true).dump(),
            R"({"closeToTray":true,"hardwareAcceleration":false,"launchOnStartup":true,"material":"none",)"
            R"("reduceBackgroundWork":true,"restartRequired":true,"serverUrl":"https://chat.example.com",)"
            R"("startHidden":false})");
  EXPECT_FALSE(settings_answer(settings, false, false)["restartRequired"].get<bool>());
}

TEST(PerformanceChange, AcceptsOnlyTheTwoBooleanMembers) {
  struct Case {
    const char* value;
    bool accepted;
    std::optional<bool> hardware, reduce;
  };
  // An empty object is accepted as a change of nothing. Any other key, a non-boolean or null
  // value, a different letter case, or a top value that is not an object rejects the whole change.
  const Case cases[] = {
      {R"({})", true, std::nullopt, std::nullopt},
      {R"({"hardwareAcceleration":false})", true, false, std::nullopt},
      {R"({"reduceBackgroundWork":true,"hardwareAcceleration":true})", true, true, true},
      {R"({"hardwareAcceleration":false,"startHidden":true})", false, {}, {}},
      {R"({"hardwareAcceleration":"false"})", false, {}, {}},
      {R"({"hardwareAcceleration":null})", false, {}, {}},
      {R"({"HardwareAcceleration":true})", false, {}, {}},
      {R"(null)", false, {}, {}},
      {R"([true])", false, {}, {}},
      {R"("hardwareAcceleration")", false, {}, {}},
  };
  for (const auto& c : cases) {
    const auto change = read_performance_change(json::parse(c.value));
    // ASSERT keeps the optional from being dereferenced when acceptance differs from the expected
    // result.
    ASSERT_EQ(change.has_value(), c.accepted) << c.value;
    if (!change) continue;
    EXPECT_EQ(change->hardware_acceleration, c.hardware) << c.value;
    EXPECT_EQ(change->reduce_background_work, c.reduce) << c.value;
  }
}

TEST(CommandArguments, RequiredAndOptionalReadersNameKeyAndCommand) {
  // One object holding each JSON type that the readers tell apart: string, bool, unsigned,
  // negative, fraction and null.
  const auto call = call_with(json::parse(R"({"s":"x","b":true,"n":5,"neg":-1,"f":1.5,"z":null})"));
  EXPECT_EQ(platform::string_arg(call, "s"), "x");
  EXPECT_EQ(platform::bool_arg(call, "b"), true);
  EXPECT_EQ(platform::u64_arg(call, "n"), 5u);
  EXPECT_EQ(platform::value_arg(call, "z"), json(nullptr));
  // The optional readers return an expected holding an optional. Null and a missing key both give
  // nullopt, while a value of the wrong type, like n read as a string, is an error.
  EXPECT_EQ(platform::optional_string_arg(call, "z").value(), std::nullopt);
  EXPECT_EQ(platform::optional_string_arg(call, "missing").value(), std::nullopt);
  EXPECT_EQ(platform::optional_string_arg(call, "s").value(), "x");
  EXPECT_EQ(platform::optional_u64_arg(call, "z").value(), std::nullopt);
  EXPECT_EQ(platform::optional_u64_arg(call, "n").value(), 5u);

  // Each failing call is paired with the key its error text must name.
  const std::pair<std::optional<std::string>, const char*> failures[] = {
      {error_of(platform::string_arg(call, "missing")), "missing"},
      {error_of(platform::string_arg(call, "b")), "b"},
      {error_of(platform::bool_arg(call, "s")), "s"},
      {error_of(platform::u64_arg(call, "neg")), "neg"},
      {error_of(platform::u64_arg(call, "f")), "f"},
      {error_of(platform::value_arg(call, "missing")), "missing"},
      {error_of(platform::optional_string_arg(call, "n")), "n"},
  };
  for (const auto& [error, key] : failures) {
    ASSERT_TRUE(error) << key;
    // The key must appear in backticks, so a key that is only a substring of other words does not
    // match by chance.
    EXPECT_NE(error->find(std::string("`") + key + "`"), std::string::npos) << *error;
    EXPECT_NE(error->find("`window_control`"), std::string::npos) << *error;
  }
}

TEST(ChannelReference, IsThePrefixAndADecimalId) {
  // Only the exact lower-case prefix followed by decimal digits that fit in 32 bits is taken. An
  // empty id, letters, a trailing space, a sign, 4294967296, a bare number and an upper-case
  // prefix are all refused.
  EXPECT_EQ(platform::parse_channel_id("__drav_channel__:7"), 7u);
  EXPECT_EQ(platform::parse_channel_id("__drav_channel__:4294967295"), 4294967295u);
  for (const char* bad : {"__drav_channel__:", "__drav_channel__:x", "__drav_channel__:1 ",
                          "__drav_channel__:-1", "__drav_channel__:4294967296", "7", "__DRAV_CHANNEL__:7"})
    EXPECT_FALSE(platform::parse_channel_id(bad)) << bad;
}

TEST(AutostartEntry, QuotesTheExecutableAsDesktopEntriesWant) {
  // A plain path is written unquoted. A space brings double quotes, and % is doubled even without
  // quotes. Inside the quotes, each quote, dollar, backtick and backslash gets a backslash, and
  // every backslash is then doubled again. So one backslash in the path becomes four, and a quote
  // becomes two backslashes and the quote.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/drav", "/usr/bin/drav"},
      {"/opt/my apps/drav", R"("/opt/my apps/drav")"},
      {"/opt/100%/drav", "/opt/100%%/drav"},
      {"/opt/a\"b$c`d/drav", R"("/opt/a\\"b\\$c\\`d/drav")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"", R"("")"},
  };
  for (const auto& [argument, quoted] : cases)
    EXPECT_EQ(platform::quote_exec_argument(argument), quoted) << argument;
  // The entry's lines come in a fixed order with Name and Exec filled in; an empty third argument
  // adds no further lines.
  EXPECT_EQ(platform::autostart_entry("DRAV", "/usr/bin/drav", {}),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=DRAV\nExec=/usr/bin/drav\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

}  // namespace
}  // namespace drav_desktop_lib

namespace drav_desktop_lib {
namespace {

TEST(FirstCharacters, CountsScalarValuesAndNeverSplitsOne) {
  // Counts are in characters, not bytes. Taking 2 from the three-character text with two-byte
  // accents keeps 3 bytes, and taking 2 from three 4-byte characters keeps 8 bytes. A count past
  // the length keeps everything, and a count of 0 keeps nothing.
  const std::string astral = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"", 5, ""},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {astral + astral + astral, 2, astral + astral},
      {std::string(201, 'x'), 200, std::string(200, 'x')},
      {"abc", 0, ""},
  };
  for (const auto& [text, count, expected] : cases)
    EXPECT_EQ(first_characters(text, count), expected) << text;
}

}  // namespace
}  // namespace drav_desktop_lib

namespace autostart_entries {

TEST(AutostartEntry, IsOffWhereTheDesktopDisabledIt) {
  // Only keys in the [Desktop Entry] group count, with blanks around = and CRLF line ends allowed.
  // Hidden=true or X-GNOME-Autostart-enabled=false turns the entry off, and values are
  // case-sensitive. Comments, other groups and empty text leave it on.
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/drav\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n", true},  // another group
      {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nHidden=True\n", true},  // booleans are lower case
      {"", true},
  };
  for (const auto& [text, enabled] : cases)
    EXPECT_EQ(platform::autostart_entry_enabled(text), enabled) << text;
}

}  // namespace autostart_entries

namespace platform_json {

using nlohmann::json;

TEST(LoneSurrogates, AreReadAsReplacementCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"t":"a\ud83d"})", R"({"t":"a\ufffd"})"},            // a text cut after a high surrogate
      {R"({"t":"\ude00b"})", R"({"t":"\ufffdb"})"},            // a low surrogate alone
      {R"({"t":"\ud83d\ude00"})", R"({"t":"\ud83d\ude00"})"},  // a pair stays
      {R"({"t":"\ud83d\ud83d\ude00"})", R"({"t":"\ufffd\ud83d\ude00"})"},
      {R"({"t":"\\ud83d"})", R"({"t":"\\ud83d"})"},  // an escaped backslash, then text
      {R"({"t":"\"\ud800"})", R"({"t":"\"\ufffd"})"},
      {R"({"\udbff":1})", R"({"\ufffd":1})"},  // keys too
      {R"({"t":"\u00e9\n"})", R"({"t":"\u00e9\n"})"},
      {R"(["\ud800)", R"(["\ufffd)"},  // cut short: the parser refuses it later
      {R"({"t":"\ud80"})", R"({"t":"\ud80"})"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(platform::replace_lone_surrogates(text), expected) << text;
    // Where the expected text is valid JSON, the rewritten text must parse as well; the text that
    // is cut short is left for the parser to refuse.
    if (json::accept(expected)) {
      EXPECT_TRUE(json::accept(platform::replace_lone_surrogates(text))) << text;
    }
  }
  // After parsing, the cut pair reads as x followed by the replacement character in UTF-8.
  EXPECT_EQ(json::parse(platform::replace_lone_surrogates(R"({"t":"x\ud83d"})"))["t"], "x\xEF\xBF\xBD");
}

}  // namespace platform_json
