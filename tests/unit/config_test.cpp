#include "lib/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/build_settings.hpp"

namespace drav_desktop_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The defaults with some fields changed.
Config defaults_with(const std::function<void(Config&)>& change) {
  Config c = default_config();
  change(c);
  return c;
}

// A config where every field differs from its default.
Config all_changed() {
  return defaults_with([](Config& c) {
    c.serverUrl = "https://other.example:8443";
    c.closeToTray = false;
    c.material = "mica";
    c.startHidden = true;
    c.hardwareAcceleration = false;
    c.reduceBackgroundWork = false;
  });
}

TEST(ConfigDefaults, EveryFieldAtItsDefault) {
  const Config c = default_config();
  EXPECT_EQ(c.serverUrl, build::default_server);
  EXPECT_FALSE(c.serverUrl.empty());
  EXPECT_TRUE(c.closeToTray);
  EXPECT_EQ(c.material, "none");
  EXPECT_FALSE(c.startHidden);
  EXPECT_TRUE(c.hardwareAcceleration);
  EXPECT_TRUE(c.reduceBackgroundWork);
}

// ---- Reader: accepted forms ----

struct AcceptedCase {
  const char* name;
  std::string text;
  Config expected;
};

std::ostream& operator<<(std::ostream& os, const AcceptedCase& c) { return os << c.name; }

class ParseAccepted : public testing::TestWithParam<AcceptedCase> {};

TEST_P(ParseAccepted, GivesExpectedConfig) {
  EXPECT_EQ(parse_settings(GetParam().text), GetParam().expected);
}

const AcceptedCase kAccepted[] = {
    {"EmptyObject", "{}", default_config()},
    {"EmptyArray", "[]", default_config()},
    {"ShortArrayRestDefault", R"(["", false])", defaults_with([](Config& c) {
       c.serverUrl = "";
       c.closeToTray = false;
     })},
    {"FullArray", R"(["https://other.example:8443", false, "mica", true, false, false])", all_changed()},
    {"FullObjectAnyOrder",
     R"({"reduceBackgroundWork": false, "startHidden": true, "material": "mica",
         "hardwareAcceleration": false, "closeToTray": false,
         "serverUrl": "https://other.example:8443"})",
     all_changed()},
    {"SomeKeysRestDefault", R"({"startHidden": true})",
     defaults_with([](Config& c) { c.startHidden = true; })},
    {"UnknownKeysAnyValue",
     R"({"a": 1, "b": -2.5e3, "c": "x", "d": null, "e": true, "f": [], "g": {},
         "h": 18446744073709551615, "closeToTray": false})",
     defaults_with([](Config& c) { c.closeToTray = false; })},
    {"UnknownKeyNestedValue", R"({"x": {"a": [1, {"b": [[null], {"c": {}}]}], "d": "e"}, "material": "m"})",
     defaults_with([](Config& c) { c.material = "m"; })},
    // Known names inside a skipped value are not fields: no type check, no
    // duplicate check, no value taken.
    {"KnownNamesInsideSkippedValue",
     R"({"x": {"material": 1, "material": "a", "closeToTray": null},
         "y": [{"material": "b"}], "material": "c"})",
     defaults_with([](Config& c) { c.material = "c"; })},
    {"DuplicatedUnknownKey", R"({"x": 1, "x": [2], "startHidden": true})",
     defaults_with([](Config& c) { c.startHidden = true; })},
    {"KeysAreCaseSensitive", R"({"CloseToTray": 5, "closetotray": null, "closeToTray": false})",
     defaults_with([](Config& c) { c.closeToTray = false; })},
    {"BlanksAround", " \t\r\n{\"startHidden\" : true }\n\t\r ",
     defaults_with([](Config& c) { c.startHidden = true; })},
    {"BlanksAroundArray", "\n[ \"\" ]\n", defaults_with([](Config& c) { c.serverUrl = ""; })},
    {"CrLfLines", "{\r\n  \"closeToTray\": false,\r\n  \"material\": \"none\"\r\n}\r\n",
     defaults_with([](Config& c) { c.closeToTray = false; })},
    {"OtherMaterialKept", R"({"material": "weird"})", defaults_with([](Config& c) { c.material = "weird"; })},
    {"EmptyStrings", R"({"serverUrl": "", "material": ""})", defaults_with([](Config& c) {
       c.serverUrl = "";
       c.material = "";
     })},
    {"StringEscapesDecoded", R"({"serverUrl": "a\"b\\c\/d\n\u0001\u00e9\ud83d\ude00"})",
     defaults_with([](Config& c) { c.serverUrl = "a\"b\\c/d\n\x01\xC3\xA9\xF0\x9F\x98\x80"; })},
    {"RawUtf8Kept", "{\"material\": \"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\"}",
     defaults_with([](Config& c) { c.material = "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"; })},
};

INSTANTIATE_TEST_SUITE_P(Reader, ParseAccepted, testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reader: invalid forms ----
//
// Where the form allows, each case sets fields to non-defaults before the
// fault, so a reader that keeps what it read so far is caught.

struct InvalidCase {
  const char* name;
  std::string text;
};

std::ostream& operator<<(std::ostream& os, const InvalidCase& c) { return os << c.name; }

class ParseInvalid : public testing::TestWithParam<InvalidCase> {};

TEST_P(ParseInvalid, GivesDefaultsInFull) { EXPECT_EQ(parse_settings(GetParam().text), default_config()); }

const std::string kSet = R"("closeToTray": false, "material": "mica", )";

const InvalidCase kInvalid[] = {
    // Not an object or array at the top.
    {"Nothing", ""},
    {"OnlyBlanks", " \t\r\n"},
    {"Number", "1"},
    {"String", R"("x")"},
    {"True", "true"},
    {"False", "false"},
    {"Null", "null"},
    // Before the value.
    {"ByteOrderMark", "\xEF\xBB\xBF{\"closeToTray\": false}"},
    {"ByteOrderMarkAfterBlank", " \xEF\xBB\xBF{\"closeToTray\": false}"},
    {"LeadingFormFeed", "\f{\"closeToTray\": false}"},
    {"LeadingVerticalTab", "\v{\"closeToTray\": false}"},
    {"LeadingNoBreakSpace", "\xC2\xA0{\"closeToTray\": false}"},
    {"LeadingNul", "\0{\"closeToTray\": false}"s},
    // After the value.
    {"SecondObject", "{\"closeToTray\": false}{}"},
    {"SecondObjectAfterBlank", "{\"closeToTray\": false}\n{\"startHidden\": true}"},
    {"StrayChar", "{\"closeToTray\": false}x"},
    {"StrayComma", "{\"closeToTray\": false},"},
    {"TrailingFormFeed", "{\"closeToTray\": false}\f"},
    {"TrailingNul", "{\"closeToTray\": false}\0"s},
    {"TrailingNulThenJunk", "{\"closeToTray\": false}\0junk"s},
    {"ArrayThenChar", "[\"\", false] ]"},
    // Wrong value for a known key.
    {"FlagNull", "{" + kSet + R"("startHidden": null})"},
    {"FlagNumber", "{" + kSet + R"("startHidden": 1})"},
    {"FlagString", "{" + kSet + R"("startHidden": "true"})"},
    {"TextFlag", "{" + kSet + R"("serverUrl": true})"},
    {"TextNumber", "{" + kSet + R"("serverUrl": 5})"},
    {"TextNull", R"({"closeToTray": false, "material": null})"},
    {"KnownKeyObject", "{" + kSet + R"("serverUrl": {}})"},
    {"KnownKeyArray", "{" + kSet + R"("reduceBackgroundWork": [true]})"},
    // A known key twice, even with the same value.
    {"MaterialTwice", R"({"closeToTray": false, "material": "a", "material": "b"})"},
    {"MaterialTwiceSameValue", R"({"closeToTray": false, "material": "a", "material": "a"})"},
    {"FlagTwiceAfterOthers", "{" + kSet + R"("closeToTray": true})"},
    // Array form.
    {"SevenElements", R"(["https://x.example", false, "mica", true, false, false, true])"},
    {"SevenElementsLastNull", R"(["https://x.example", false, "mica", true, false, false, null])"},
    {"FirstElementFlag", "[true]"},
    {"SecondElementString", R"(["", "false"])"},
    {"ThirdElementNumber", R"(["", false, 1])"},
    {"LastElementWrong", R"(["", false, "mica", true, false, "no"])"},
    {"ElementNull", R"(["", false, null])"},
    {"ElementObject", R"(["", false, {}])"},
    {"ElementArray", R"([[], false])"},
    // Malformed JSON, also inside skipped values.
    {"Unterminated", "{" + kSet},
    {"TrailingCommaInObject", R"({"closeToTray": false,})"},
    {"TrailingCommaInArray", R"(["", false,])"},
    {"MalformedSkippedValue", R"({"closeToTray": false, "x": [1, {"a": }]})"},
    {"UnclosedSkippedValue", R"({"closeToTray": false, "x": [1, 2})"},
    {"BareWordInSkippedValue", R"({"closeToTray": false, "x": nope})"},
    {"SingleQuotes", R"({'closeToTray': false})"},
    {"Comment", "{\"closeToTray\": false /* c */}"},
    {"InvalidUtf8InValue", "{\"closeToTray\": false, \"material\": \"\xFF\"}"},
    {"InvalidUtf8InUnknownKey", "{\"closeToTray\": false, \"\xC3\": 1}"},
    {"InvalidUtf8InSkippedValue", "{\"closeToTray\": false, \"x\": [\"\xED\xA0\x80\"]}"},
    {"LoneSurrogateEscape", R"({"closeToTray": false, "material": "\ud800"})"},
    {"RawControlCharInString", "{\"closeToTray\": false, \"material\": \"a\tb\"}"},
    {"NulInString", "{\"closeToTray\": false, \"material\": \"a\0b\"}"s},
    {"LeadingZeroNumber", R"({"closeToTray": false, "x": 01})"},
};

INSTANTIATE_TEST_SUITE_P(Reader, ParseInvalid, testing::ValuesIn(kInvalid),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseSettings, DeepNestingInSkippedValueIsFine) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse_settings("{\"x\": " + deep + ", \"startHidden\": true}"),
            defaults_with([](Config& c) { c.startHidden = true; }));
  EXPECT_EQ(parse_settings("{\"x\": " + deep + "}}"), default_config());
}

// ---- Writer ----

TEST(SerializeSettings, ExactForm) {
  const Config c = defaults_with([](Config& c) { c.serverUrl = ""; });
  EXPECT_EQ(serialize_settings(c),
            "{\n"
            "  \"serverUrl\": \"\",\n"
            "  \"closeToTray\": true,\n"
            "  \"material\": \"none\",\n"
            "  \"startHidden\": false,\n"
            "  \"hardwareAcceleration\": true,\n"
            "  \"reduceBackgroundWork\": true\n"
            "}");
  EXPECT_EQ(serialize_settings(all_changed()),
            "{\n"
            "  \"serverUrl\": \"https://other.example:8443\",\n"
            "  \"closeToTray\": false,\n"
            "  \"material\": \"mica\",\n"
            "  \"startHidden\": true,\n"
            "  \"hardwareAcceleration\": false,\n"
            "  \"reduceBackgroundWork\": false\n"
            "}");
}

struct EscapeCase {
  const char* name;
  std::string value;
  std::string written;  // the JSON string as it appears in the file
};

std::ostream& operator<<(std::ostream& os, const EscapeCase& c) { return os << c.name; }

class SerializeEscapes : public testing::TestWithParam<EscapeCase> {};

const EscapeCase kEscapes[] = {
    {"Plain", "https://a.example/p?q=1", R"("https://a.example/p?q=1")"},
    {"Quote", "a\"b", R"("a\"b")"},
    {"Backslash", "a\\b", R"("a\\b")"},
    {"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
    {"OtherControls", "\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
    {"DelUnchanged", "\x7f", "\"\x7f\""},
    {"NonAsciiUnchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
};

TEST_P(SerializeEscapes, WrittenAsJsonStringAndReadBack) {
  const EscapeCase& e = GetParam();
  for (int field = 0; field < 2; ++field) {
    Config c = default_config();
    (field == 0 ? c.serverUrl : c.material) = e.value;
    const std::string text = serialize_settings(c);
    const std::string line =
        field == 0 ? "  \"serverUrl\": " + e.written + ",\n" : "  \"material\": " + e.written + ",\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(parse_settings(text), c);
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, SerializeEscapes, testing::ValuesIn(kEscapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerializeSettings, InvalidUtf8IsReplacedNotThrown) {
  Config c = default_config();
  c.serverUrl =
      "a\xFF"
      "b\xC3";
  std::string text;
  ASSERT_NO_THROW(text = serialize_settings(c));
  EXPECT_NE(text.find("\"serverUrl\": \"a\xEF\xBF\xBD"
                      "b\xEF\xBF\xBD\",\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(parse_settings(text).serverUrl,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(SerializeSettings, RoundTrip) {
  for (const Config& c : {default_config(), all_changed(), defaults_with([](Config& c) {
                            c.serverUrl = "";
                            c.material = "";
                          })}) {
    EXPECT_EQ(parse_settings(serialize_settings(c)), c);
  }
}

// ---- Files ----

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "drav_config_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Every entry below dir_, as paths relative to it.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      out.push_back(fs::relative(e.path(), dir_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static void put(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }

  fs::path dir_;
};

TEST_F(SettingsFile, MissingOrUnreadableGivesDefaults) {
  EXPECT_EQ(read_settings_file(dir_ / "config.json"), default_config());
  EXPECT_EQ(read_settings_file(dir_ / "no" / "such" / "config.json"), default_config());
  EXPECT_EQ(read_settings_file(dir_), default_config());  // a folder
}

TEST_F(SettingsFile, ReadsWholeFileAsBytes) {
  const fs::path p = dir_ / "config.json";
  put(p, serialize_settings(all_changed()));
  EXPECT_EQ(read_settings_file(p), all_changed());
  // Larger than one read, with the field at the very end.
  put(p, "{\"x\": \"" + std::string(100000, 'a') + "\", \"startHidden\": true}");
  EXPECT_EQ(read_settings_file(p), defaults_with([](Config& c) { c.startHidden = true; }));
  put(p, "{\"startHidden\": true}\0"s);
  EXPECT_EQ(read_settings_file(p), default_config());
}

TEST_F(SettingsFile, WritesIntoMissingNestedFolder) {
  const fs::path p = dir_ / "a" / "b" / "c" / "config.json";
  ASSERT_TRUE(write_settings_file(p, all_changed()));
  EXPECT_EQ(contents(p), serialize_settings(all_changed()));
  EXPECT_EQ(read_settings_file(p), all_changed());
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/config.json"}));
}

TEST_F(SettingsFile, ReplacesExistingFile) {
  const fs::path p = dir_ / "config.json";
  put(p, "old content that is longer than the new settings text" + std::string(1000, ' '));
  const Config c = defaults_with([](Config& c) { c.material = "acrylic"; });
  ASSERT_TRUE(write_settings_file(p, c));
  EXPECT_EQ(contents(p), serialize_settings(c));
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(SettingsFile, PathWithoutFolderWritesInWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const bool ok = write_settings_file("config.json", all_changed());
  fs::current_path(before);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_settings_file(dir_ / "config.json"), all_changed());
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(SettingsFile, ParentIsRegularFileFailsAndLeavesNothing) {
  put(dir_ / "blocker", "x");
  EXPECT_FALSE(write_settings_file(dir_ / "blocker" / "config.json", all_changed()));
  EXPECT_FALSE(write_settings_file(dir_ / "blocker" / "sub" / "config.json", all_changed()));
  EXPECT_EQ(entries(), std::vector<std::string>{"blocker"});
  EXPECT_EQ(contents(dir_ / "blocker"), "x");
}

// Here the temporary file is made and the final rename fails: it must be
// removed again, and what stands at the path is untouched.
TEST_F(SettingsFile, RenameFailureRemovesTemporaryFile) {
  const fs::path p = dir_ / "config.json";
  fs::create_directory(p);
  put(p / "inside", "keep");
  EXPECT_FALSE(write_settings_file(p, all_changed()));
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "config.json/inside"}));
  EXPECT_EQ(contents(p / "inside"), "keep");
}

TEST_F(SettingsFile, ConcurrentSavesNeverTearTheFile) {
  const fs::path p = dir_ / "cfg" / "config.json";
  const Config a = all_changed();
  const Config b = defaults_with([](Config& c) {
    c.serverUrl = "https://b.example/" + std::string(3000, 'b');  // unlike a, longer than a page
    c.startHidden = true;
  });
  ASSERT_TRUE(write_settings_file(p, a));

  std::atomic<bool> stop{false};
  std::atomic<int> failed_writes{0};
  std::atomic<int> torn_reads{0};
  auto saver = [&](const Config& c) {
    for (int i = 0; i < 300; ++i) {
      if (!write_settings_file(p, c)) ++failed_writes;
    }
  };
  std::thread reader([&] {
    while (!stop) {
      const Config seen = read_settings_file(p);
      if (seen != a && seen != b) ++torn_reads;
    }
  });
  std::thread t1(saver, std::cref(a));
  std::thread t2(saver, std::cref(b));
  t1.join();
  t2.join();
  stop = true;
  reader.join();

  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(torn_reads, 0);
  const Config last = read_settings_file(p);
  EXPECT_TRUE(last == a || last == b);
  const std::string text = contents(p);
  EXPECT_TRUE(text == serialize_settings(a) || text == serialize_settings(b));
  EXPECT_EQ(entries(), (std::vector<std::string>{"cfg", "cfg/config.json"}));
}

}  // namespace
}  // namespace drav_desktop_lib
