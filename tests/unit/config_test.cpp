/*
 * Checks the settings store. parse_settings reads a JSON object by key, or an array by position,
 * into a Config, and gives the defaults in full on any fault. serialize_settings writes a fixed
 * form that reads back the same. The file functions read, load with a state that tells what was
 * found, and write by replacing the file while following links. The ShellSave fixture drives a
 * Shell through save_settings and flush_settings to check three things: concurrent or bursty saves
 * leave the latest snapshot on disk; a file refused at start is moved aside as .bad by the first
 * save only; and temporaries left by crashed saves are removed at start.
 */
#include "lib/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/build_settings.hpp"
#include "lib/shell.hpp"

namespace drav_desktop_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The defaults with some fields changed.
Config defaults_with(const std::function<void(Config&)>& change) {
  // Starts from the defaults, so each case names only the fields it changes.
  Config c = default_config();
  change(c);
  return c;
}

// A config where every field differs from its default.
Config all_changed() {
  // All six fields differ from their defaults, so a field that is dropped or misread makes a
  // comparison fail.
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
  // The default server comes from the build settings and must not be empty.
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
  // Used as the test's name suffix by the generator at the instantiation, so it may hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  Config expected;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const AcceptedCase& c) { return os << c.name; }

class ParseAccepted : public testing::TestWithParam<AcceptedCase> {};

TEST_P(ParseAccepted, GivesExpectedConfig) {
  EXPECT_EQ(parse_settings(GetParam().text), GetParam().expected);
}

// In the array form, element i fills the i-th field in the order serverUrl, closeToTray, material,
// startHidden, hardwareAcceleration, reduceBackgroundWork. Missing trailing elements keep their
// defaults, so ["", false] changes only the first two fields.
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
       // Empty strings are kept as given; they are not replaced by the defaults.
       c.serverUrl = "";
       c.material = "";
     })},
    {"StringEscapesDecoded", R"({"serverUrl": "a\"b\\c\/d\n\u0001\u00e9\ud83d\ude00"})",
     defaults_with([](Config& c) { c.serverUrl = "a\"b\\c/d\n\x01\xC3\xA9\xF0\x9F\x98\x80"; })},
    {"RawUtf8Kept", "{\"material\": \"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\"}",
     defaults_with([](Config& c) { c.material = "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"; })},
};

// The lambda names each instance after its case, so a failure reads as
// Reader/ParseAccepted.GivesExpectedConfig/EmptyStrings.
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

// Any fault anywhere gives the whole default Config, never a mix of what was read and the
// defaults.
TEST_P(ParseInvalid, GivesDefaultsInFull) { EXPECT_EQ(parse_settings(GetParam().text), default_config()); }

// A prefix that sets two fields away from their defaults before the faulty member that follows it.
const std::string kSet = R"("closeToTray": false, "material": "mica", )";

// Cases holding a NUL use the s suffix so the std::string keeps the bytes after it; a plain
// literal would end at the NUL. Only space, tab, CR and LF count as blanks; a byte order mark,
// form feed, vertical tab, no-break space and NUL are refused on either side of the value.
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

// Same naming as the accepted cases, under the same Reader prefix.
INSTANTIATE_TEST_SUITE_P(Reader, ParseInvalid, testing::ValuesIn(kInvalid),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseSettings, DeepNestingInSkippedValueIsFine) {
  // 100000 levels of nesting in a skipped value, deep enough that a reader recursing once per
  // level could run out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse_settings("{\"x\": " + deep + ", \"startHidden\": true}"),
            defaults_with([](Config& c) { c.startHidden = true; }));
  // The extra } after the object is stray text, so the defaults come back.
  EXPECT_EQ(parse_settings("{\"x\": " + deep + "}}"), default_config());
}

// ---- Writer ----

TEST(SerializeSettings, ExactForm) {
  // The writer uses a two-space indent, puts the fields in declaration order and ends with } and
  // no newline.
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
  // It includes the surrounding quotes, so a case can be matched against a whole line of the file.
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
  // Each value is tried in both string fields. Neither is the last member, so both lines end with
  // a comma.
  for (int field = 0; field < 2; ++field) {
    Config c = default_config();
    (field == 0 ? c.serverUrl : c.material) = e.value;
    const std::string text = serialize_settings(c);
    const std::string line =
        field == 0 ? "  \"serverUrl\": " + e.written + ",\n" : "  \"material\": " + e.written + ",\n";
    // The exact line must be present, and reading the text back must give the same Config.
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(parse_settings(text), c);
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, SerializeEscapes, testing::ValuesIn(kEscapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerializeSettings, InvalidUtf8IsReplacedNotThrown) {
  Config c = default_config();
  // A stray \xFF and a two-byte lead \xC3 cut off at the end are each written as one replacement
  // character, without an exception.
  c.serverUrl =
      "a\xFF"
      "b\xC3";
  std::string text;
  ASSERT_NO_THROW(text = serialize_settings(c));
  EXPECT_NE(text.find("\"serverUrl\": \"a\xEF\xBF\xBD"
                      "b\xEF\xBF\xBD\",\n"),
            std::string::npos)
      << text;
  // The replacement is what reads back, so the saved value differs from the invalid one held in
  // memory.
  EXPECT_EQ(parse_settings(text).serverUrl,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(SerializeSettings, RoundTrip) {
  // The empty-string case checks that "" survives the round trip and does not fall back to a
  // default.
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
    // mkdtemp fills in the XXXXXX in place, so it gets the string's writable buffer. Each test
    // gets a fresh folder.
    std::string tmpl = (fs::temp_directory_path() / "drav_config_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps TearDown from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Every entry below dir_, as paths relative to it.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    // Listing everything catches stray temporaries or .bad files; the sort makes comparisons
    // independent of directory order.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      out.push_back(e.path().lexically_relative(dir_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string contents(const fs::path& p) {
    // Binary mode keeps CR and NUL bytes exactly as they are on disk.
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
  // A missing file, a missing chain of folders, and a folder standing at the path all give the
  // defaults.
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
  // A trailing NUL is a fault, so the whole file must be read as bytes and not stop at the NUL as
  // a C string would.
  put(p, "{\"startHidden\": true}\0"s);
  EXPECT_EQ(read_settings_file(p), default_config());
}

TEST_F(SettingsFile, WritesIntoMissingNestedFolder) {
  const fs::path p = dir_ / "a" / "b" / "c" / "config.json";
  ASSERT_TRUE(write_settings_file(p, all_changed()));
  EXPECT_EQ(contents(p), serialize_settings(all_changed()));
  EXPECT_EQ(read_settings_file(p), all_changed());
  // Missing folders are made, and no temporary is left beside the file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/config.json"}));
}

TEST_F(SettingsFile, ReplacesExistingFile) {
  const fs::path p = dir_ / "config.json";
  // The old content is longer than the new text, so a write that only overwrote from the start
  // would leave old bytes at the end.
  put(p, "old content that is longer than the new settings text" + std::string(1000, ' '));
  const Config c = defaults_with([](Config& c) { c.material = "acrylic"; });
  ASSERT_TRUE(write_settings_file(p, c));
  EXPECT_EQ(contents(p), serialize_settings(c));
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(SettingsFile, PathWithoutFolderWritesInWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // A bare name has an empty parent path; the write must still land in the working folder.
  const bool ok = write_settings_file("config.json", all_changed());
  // The working folder is restored before the ASSERT, so a failure does not leave the process
  // inside a folder TearDown removes.
  fs::current_path(before);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_settings_file(dir_ / "config.json"), all_changed());
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(SettingsFile, ParentIsRegularFileFailsAndLeavesNothing) {
  put(dir_ / "blocker", "x");
  // Both a file as the direct parent and one further up fail, and neither makes anything nor
  // changes the blocker.
  EXPECT_FALSE(write_settings_file(dir_ / "blocker" / "config.json", all_changed()));
  EXPECT_FALSE(write_settings_file(dir_ / "blocker" / "sub" / "config.json", all_changed()));
  EXPECT_EQ(entries(), std::vector<std::string>{"blocker"});
  EXPECT_EQ(contents(dir_ / "blocker"), "x");
}

// Here the temporary file is made and the final rename fails: it must be
// removed again, and what stands at the path is untouched.
TEST_F(SettingsFile, RenameFailureRemovesTemporaryFile) {
  const fs::path p = dir_ / "config.json";
  // A folder at the target lets the temporary be written but makes the final rename fail.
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
    // b holds more than 3000 characters, so a save of b takes longer to write than a save of a.
    c.serverUrl = "https://b.example/" + std::string(3000, 'b');  // unlike a, longer than a page
    c.startHidden = true;
  });
  ASSERT_TRUE(write_settings_file(p, a));

  std::atomic<bool> stop{false};
  std::atomic<int> failed_writes{0};
  std::atomic<int> torn_reads{0};
  // Each saver writes its own Config 300 times, and any false return counts as a failure.
  auto saver = [&](const Config& c) {
    for (int i = 0; i < 300; ++i) {
      if (!write_settings_file(p, c)) ++failed_writes;
    }
  };
  std::thread reader([&] {
    while (!stop) {
      const Config seen = read_settings_file(p);
      // Anything other than a or b, including the defaults that a half-written file would give,
      // counts as a torn read.
      if (seen != a && seen != b) ++torn_reads;
    }
  });
  // std::cref passes the Configs by reference; std::thread would copy them otherwise.
  std::thread t1(saver, std::cref(a));
  std::thread t2(saver, std::cref(b));
  t1.join();
  t2.join();
  // stop is set only after both savers are joined, so the reader covers every write.
  stop = true;
  reader.join();

  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(torn_reads, 0);
  const Config last = read_settings_file(p);
  EXPECT_TRUE(last == a || last == b);
  const std::string text = contents(p);
  EXPECT_TRUE(text == serialize_settings(a) || text == serialize_settings(b));
  // No temporaries from the 600 writes are left in the folder.
  EXPECT_EQ(entries(), (std::vector<std::string>{"cfg", "cfg/config.json"}));
}

// ---- What stands at the path ----

// Runs load_settings_file in a child process, so that a reader that blocks
// (on a FIFO) or reads without end (from /dev/zero) fails the test instead
// of hanging it or eating the machine's memory: the child has 20 s and
// 256 MiB more than it starts with. The state found; -1 when the child was
// stopped, 100 when it read something other than the defaults, 101 when
// it took more than 64 MiB on the way.
int load_state_in_child(const fs::path& p) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // VmData is in kiB; reading it makes the limit relative to what the forked child already uses.
    long data_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmData:")) data_kib = std::atol(line.c_str() + 7);
    // The limit is the current size in bytes plus 256 << 20 bytes, so 10000 kiB in use gives
    // 10240000 + 268435456 bytes.
    const rlim_t limit = rlim_t(data_kib) * 1024 + (rlim_t{256} << 20);
    const rlimit data{limit, limit};
    ::setrlimit(RLIMIT_DATA, &data);
    ::alarm(20);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto loaded = load_settings_file(p);
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is in kilobytes on Linux, so 64 * 1024 is 64 MiB. _exit skips the destructors and
    // atexit handlers of the forked copy of the test process.
    if (after.ru_maxrss - before.ru_maxrss > 64 * 1024) ::_exit(101);
    ::_exit(loaded.config == default_config() ? static_cast<int>(loaded.state) : 100);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A state from 0 to 255 comes back as the exit code; 100 and 101 must not collide with the state
  // values.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SettingsFile, LoadTellsWhatWasFound) {
  const fs::path p = dir_ / "config.json";
  // The text is [" and "] around max_settings_file_size - 4 letters, exactly the limit; one added
  // space makes it one byte too long. The expected serverUrl is that text with its first two and
  // last two characters removed.
  const std::string at_limit = "[\"" + std::string(max_settings_file_size - 4, 'a') + "\"]";
  struct Case {
    const char* name;
    std::function<void()> make;
    SettingsFileState state;
    std::string server = {};  // serverUrl when valid
  };
  // An empty file is invalid, not missing. A dangling link counts as missing, while a link to
  // itself is unreadable.
  const Case cases[] = {
      {"missing", [] {}, SettingsFileState::missing},
      {"valid", [&] { put(p, R"({"serverUrl": "https://x.example"})"); }, SettingsFileState::valid,
       "https://x.example"},
      {"a typo", [&] { put(p, R"({"serverUrl": "https://x.example",})"); }, SettingsFileState::invalid},
      {"empty", [&] { put(p, ""); }, SettingsFileState::invalid},
      {"a folder", [&] { fs::create_directory(p); }, SettingsFileState::unreadable},
      {"a dangling link", [&] { fs::create_symlink("nowhere.json", p); }, SettingsFileState::missing},
      {"a link loop", [&] { fs::create_symlink("config.json", p); }, SettingsFileState::unreadable},
      {"exactly the limit", [&] { put(p, at_limit); }, SettingsFileState::valid,
       at_limit.substr(2, at_limit.size() - 4)},
      {"past the limit", [&] { put(p, at_limit + " "); }, SettingsFileState::unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears the folder that an earlier case left at the path.
    fs::remove_all(p);
    c.make();
    const LoadedSettings loaded = load_settings_file(p);
    EXPECT_EQ(loaded.state, c.state);
    EXPECT_EQ(loaded.config, c.state == SettingsFileState::valid
                                 ? defaults_with([&](Config& d) { d.serverUrl = c.server; })
                                 : default_config());
  }
  // A missing parent folder counts as missing too, not unreadable.
  EXPECT_EQ(load_settings_file(dir_ / "gone" / "config.json").state, SettingsFileState::missing);
}

// Neither is ever opened for reading: a FIFO with no writer would block the
// open, and /dev/zero never ends.
TEST_F(SettingsFile, FifoAndDeviceAreUnreadableWithoutWaiting) {
  // The FIFO has no writer, and each path is tried in the limited child so that a blocking open or
  // an endless read ends the test instead of hanging it.
  const fs::path fifo = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path to_fifo = dir_ / "to-fifo.json";
  fs::create_symlink(fifo, to_fifo);
  const fs::path to_zero = dir_ / "to-zero.json";
  fs::create_symlink("/dev/zero", to_zero);

  for (const fs::path& p : {fifo, to_fifo, to_zero}) {
    EXPECT_EQ(load_state_in_child(p), static_cast<int>(SettingsFileState::unreadable)) << p;
  }
}

TEST_F(SettingsFile, WriteThroughALinkKeepsTheLink) {
  fs::create_directory(dir_ / "cfg");
  fs::create_directory(dir_ / "dotfiles");
  const fs::path p = dir_ / "cfg" / "config.json";
  const fs::path real = dir_ / "dotfiles" / "drav.json";
  struct Case {
    const char* name;
    fs::path link_text;
    bool real_exists;
  };
  // The link text may be relative or absolute, and the target may not exist yet.
  const Case cases[] = {
      {"relative", "../dotfiles/drav.json", true},
      {"absolute", real, true},
      {"to a missing file", "../dotfiles/drav.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are removed so that each case starts with only the link it makes.
    fs::remove(p);
    fs::remove(real);
    if (c.real_exists) put(real, "old");
    fs::create_symlink(c.link_text, p);

    ASSERT_TRUE(write_settings_file(p, all_changed()));
    EXPECT_TRUE(fs::is_symlink(p));
    // The link keeps its original text, so it is neither replaced nor rewritten as an absolute
    // path.
    EXPECT_EQ(fs::read_symlink(p), c.link_text);
    EXPECT_EQ(contents(real), serialize_settings(all_changed()));
    EXPECT_EQ(read_settings_file(p), all_changed());
    // The link stays in cfg, the file stays in dotfiles, and no temporary is left in either
    // folder.
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"cfg", "cfg/config.json", "dotfiles", "dotfiles/drav.json"}));
  }

  // A chain of links is followed to its end.
  fs::remove(p);
  // p leads to middle.json, which leads to the real file. Both links must stay links, and the real
  // file gets the text.
  fs::create_symlink("middle.json", p);
  fs::create_symlink("../dotfiles/drav.json", dir_ / "cfg" / "middle.json");
  ASSERT_TRUE(write_settings_file(p, default_config()));
  EXPECT_TRUE(fs::is_symlink(p));
  EXPECT_TRUE(fs::is_symlink(dir_ / "cfg" / "middle.json"));
  EXPECT_EQ(read_settings_file(real), default_config());
}

// A link to something that is not a file, or into a missing folder, is not
// written through: the link itself is replaced, and what it led to is left.
TEST_F(SettingsFile, WriteReplacesALinkThatLeadsToNoFile) {
  // The targets are a FIFO, a folder, a file in a missing folder, and the link itself. In each
  // case the link is replaced by a regular file, and the FIFO and the folder are left as they
  // were.
  const fs::path p = dir_ / "config.json";
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  for (const fs::path& target :
       {fifo, dir_ / "folder", dir_ / "missing" / "config.json", fs::path("config.json")}) {
    SCOPED_TRACE(target.string());
    fs::remove(p);
    fs::create_symlink(target, p);
    ASSERT_TRUE(write_settings_file(p, all_changed()));
    EXPECT_FALSE(fs::is_symlink(p));
    EXPECT_EQ(contents(p), serialize_settings(all_changed()));
  }
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "fifo", "folder"}));
}

// ---- Saves of the shell's settings ----

class ShellSave : public SettingsFile {
 protected:
  fs::path path() const { return dir_ / "config.json"; }
  // The shell as start-up makes it, from what the file held.
  std::unique_ptr<Shell> start() {
    // The loaded state is handed to the Shell, and the first save uses it to decide whether to
    // move the old file aside.
    auto [config, file_state] = load_settings_file(path());
    return std::make_unique<Shell>(path(), std::move(config), file_state);
  }
  // A save, and the wait for it to reach the disk.
  static void save(Shell& shell) {
    save_settings(shell);
    ASSERT_TRUE(flush_settings(shell));
  }
};

// Two saves at once: whichever writes last must also have taken the later
// snapshot, so the file ends with every change made before the saves.
TEST_F(ShellSave, ConcurrentSavesLeaveTheLastChangeOnDisk) {
  auto shell = start();
  constexpr int kRounds = 150;
  int stale_rounds = 0;
  // std::barrier needs a noexcept completion. It runs once per round, after both threads arrive
  // and before either goes on, so no change is in flight while it flushes and compares the file
  // with the settings in memory.
  std::barrier round_end(2, [&]() noexcept {
    if (!flush_settings(*shell) || read_settings_file(path()) != shell->settings.copy()) ++stale_rounds;
  });
  auto saver = [&](int who) {
    for (int round = 0; round < kRounds; ++round) {
      // Each thread changes a different field, so the file must hold both threads' latest changes
      // to match.
      shell->settings.with([&](Config& c) {
        if (who == 0)
          c.material = "m" + std::to_string(round);
        else
          c.serverUrl = "https://s" + std::to_string(round) + ".example";
      });
      save_settings(*shell);
      round_end.arrive_and_wait();
    }
  };
  std::thread a(saver, 0);
  std::thread b(saver, 1);
  a.join();
  b.join();
  EXPECT_EQ(stale_rounds, 0);
  // The last round is kRounds - 1, so thread 0 last wrote m149.
  EXPECT_EQ(read_settings_file(path()).material, "m" + std::to_string(kRounds - 1));
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

// A burst of changes, as from a user flicking a switch, while a write is
// slow to finish: no save waits for the disk, and the file ends with the
// last change.
TEST_F(ShellSave, QuickChangesDoNotWaitForTheDiskAndTheLastIsWritten) {
  auto shell = start();
  // The test locks the shell's save_lock before the burst, so any save that needed it before
  // returning would block.
  std::unique_lock write_under_way(shell->save_lock);
  auto changes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) {
      shell->settings.with([&](Config& c) {
        c.closeToTray = !c.closeToTray;
        c.material = "m" + std::to_string(i);
      });
      save_settings(*shell);
    }
  });
  // Only a bound on a hang: the saves are to return while the write is held.
  const bool returned = changes.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The lock is released before the final wait, so a save that did block can finish and the test
  // ends instead of hanging.
  write_under_way.unlock();
  changes.wait();
  EXPECT_TRUE(returned) << "a save waited for the write under way";

  ASSERT_TRUE(flush_settings(*shell));
  const Config on_disk = read_settings_file(path());
  // The last loop pass has i = 1999, and 2000 toggles from the default true leave closeToTray
  // true.
  EXPECT_EQ(on_disk.material, "m1999");
  EXPECT_TRUE(on_disk.closeToTray);  // toggled an even number of times
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

// Whoever reads the file while saves replace it finds a whole one.
TEST_F(ShellSave, ReadersNeverSeeAPartlyWrittenFile) {
  auto shell = start();
  // A first save makes a valid file before the reader starts; otherwise the missing state would
  // count as partial.
  save(*shell);
  std::atomic<bool> saving{true};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (saving)
      if (load_settings_file(path()).state != SettingsFileState::valid) ++partial;
  });
  for (int i = 0; i < 300; ++i) {
    // Long enough to take more than one write call.
    shell->settings.with(
        [&](Config& c) { c.serverUrl = "https://" + std::string(5000 + i, 'a') + ".example"; });
    // Each save is waited for, so 300 whole replacements happen while the reader runs.
    save(*shell);
  }
  saving = false;
  reader.join();
  EXPECT_EQ(partial.load(), 0);
}

// The shell going away (the end of the process) waits for the save asked
// for just before.
TEST_F(ShellSave, ChangeRightBeforeTheEndIsWritten) {
  {
    auto shell = start();
    shell->settings.with([](Config& c) { c.startHidden = true; });
    // The unique_ptr ends at the brace, so the Shell's destructor must finish this save before the
    // file is read.
    save_settings(*shell);
  }
  EXPECT_TRUE(read_settings_file(path()).startHidden);
}

// A file the reader refused at start is moved to config.json.bad by the
// first save, and only by that one.
TEST_F(ShellSave, FileRefusedAtStartIsKeptAsBad) {
  // The comma between the two members is missing, so the reader refuses the file.
  const std::string typo = "{\"serverUrl\": \"https://mine.example\" \"closeToTray\": false}";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> check_bad;
  };
  const fs::path bad = dir_ / "config.json.bad";
  const Case cases[] = {
      {"a typo", [&] { put(path(), typo); }, [&] { EXPECT_EQ(contents(bad), typo); }},
      {"a folder",
       [&] {
         fs::create_directory(path());
         put(path() / "inside", "x");
       },
       [&] { EXPECT_EQ(contents(bad / "inside"), "x"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); },
       [&] { EXPECT_EQ(fs::symlink_status(bad).type(), fs::file_type::fifo); }},
      // The link is what moves; what it leads to is never touched.
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
         fs::create_symlink("fifo", path());
       },
       [&] {
         EXPECT_EQ(fs::read_symlink(bad), "fifo");
         EXPECT_EQ(fs::symlink_status(dir_ / "fifo").type(), fs::file_type::fifo);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path());
    fs::remove_all(bad);
    fs::remove(dir_ / "fifo");
    // An older .bad is placed first, so the move must replace it.
    put(bad, "an older .bad");
    c.make();

    auto shell = start();
    // A refused file leaves the Shell with the defaults in memory.
    EXPECT_EQ(shell->settings.copy(), default_config());
    shell->settings.with([](Config& s) { s.startHidden = true; });
    save(*shell);
    c.check_bad();
    // After the first save, config.json is a regular file even when a link stood there.
    EXPECT_FALSE(fs::is_symlink(path()));
    EXPECT_EQ(read_settings_file(path()), defaults_with([](Config& s) { s.startHidden = true; }));

    // Later saves replace config.json only.
    shell->settings.with([](Config& s) { s.material = "mica"; });
    save(*shell);
    // The second save finds .bad just as the first one left it.
    c.check_bad();
    EXPECT_EQ(read_settings_file(path()).material, "mica");
  }
}

TEST_F(ShellSave, GoodOrMissingFileMakesNoBad) {
  // A valid or missing file makes no .bad; two saves leave only config.json.
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "valid" : "missing");
    fs::remove(path());
    if (exists) put(path(), serialize_settings(all_changed()));
    auto shell = start();
    save(*shell);
    save(*shell);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
    EXPECT_EQ(read_settings_file(path()), exists ? all_changed() : default_config());
  }
}

// Through a link, the file it leads to is kept beside itself, and the link stays.
TEST_F(ShellSave, BadFileBehindALinkIsKeptBesideIt) {
  fs::create_directory(dir_ / "dotfiles");
  const fs::path real = dir_ / "dotfiles" / "drav.json";
  put(real, "{oops}");
  // The link leads to a file the reader refuses. The .bad goes beside that file in dotfiles, the
  // link stays, and the new settings are written through it.
  fs::create_symlink("dotfiles/drav.json", path());
  auto shell = start();
  save(*shell);
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(contents(dir_ / "dotfiles" / "drav.json.bad"), "{oops}");
  EXPECT_EQ(read_settings_file(path()), default_config());
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "dotfiles", "dotfiles/drav.json",
                                                 "dotfiles/drav.json.bad"}));
}

TEST_F(ShellSave, StartRemovesTemporariesOfCrashedSaves) {
  // tmp- followed by exactly six characters is removed; three or seven are kept.
  const std::vector<std::string> stale = {
      "config.json.tmp-Ab12cd",  // a save's name for its file while it renames it
      "config.json.tmp-zzzzzz",
      "config.json.x9Y2zQ",  // the form older versions used
      "config.json.Q00000",
  };
  // Names that only come close are kept: another base name, an extra prefix, or a suffix of the
  // wrong length.
  const std::vector<std::string> kept = {
      "config.json",         "config.json.bad",         "config.json.backup",  // a person's
      "config.json.tmp-abc", "config.json.tmp-abcdefg", "other.json.tmp-Ab12cd",
      "config.json.tmp-Ab1", "xconfig.json.tmp-Ab12cd",
  };
  for (const auto& name : stale) put(dir_ / name, "{");
  for (const auto& name : kept) put(dir_ / name, "{}");
  // It matches a stale name, but it is a folder, so it is kept; only files are removed.
  fs::create_directory(dir_ / "config.json.tmp-Fo1der");  // not a file: not ours

  auto shell = start();
  std::vector<std::string> expected = kept;
  expected.push_back("config.json.tmp-Fo1der");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
}

}  // namespace
}  // namespace drav_desktop_lib
