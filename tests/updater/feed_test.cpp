#include "updater/feed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/text.hpp"

namespace drav_desktop_lib {
namespace {

const std::string sha = std::string(86, 'A') + "==";

// A feed laid out the usual way, with the size only in its files list.
std::string usual_feed(std::string_view eol) {
  std::string feed;
  for (std::string_view line : {"version: 1.4.0", "files:", "  - url: Setup-1.4.0.exe",
                                "    sha512: OTHER", "    size: 73400320", "path: Setup-1.4.0.exe"})
    feed.append(line).append(eol);
  feed.append("sha512: ").append(sha).append(eol);
  feed.append("releaseDate: '2024-05-01T10:00:00.000Z'").append(eol);
  return feed;
}

TEST(FeedLines, SplitAtLineFeedsWithCarriageReturnsBelongingToTheLineEnd) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"a\rb\n", {"a\rb"}},      // a carriage return elsewhere is text
      {"a\r", {"a\r"}},          // ... also at the very end without a line feed
      {"a\r\r\n", {"a\r"}},      // only the one right before the line feed goes
  };
  for (const auto& c : cases) EXPECT_EQ(feed_lines(c.text), c.lines) << c.text;
}

TEST(FeedNumber, OptionalPlusThenDigitsThatFitIn64Bits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"73400320", 73400320},
      {"+12", 12},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {" 12", std::nullopt},
      {"12a", std::nullopt},
      {"1.5", std::nullopt},
      {"'12'", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is no decimal digit here
  };
  for (const auto& c : cases) EXPECT_EQ(read_unsigned_number(c.text), c.value) << c.text;
}

TEST(FeedValue, TrimsThenDropsApostrophesThenQuotationMarksAtTheEnds) {
  struct Case {
    std::string_view raw;
    std::string_view value;
  };
  const Case cases[] = {
      {" 1.4.0", "1.4.0"},
      {"\t1.4.0 \r", "1.4.0"},
      {" '1.4.0'", "1.4.0"},
      {" \"1.4.0\"", "1.4.0"},
      {" ''1.4.0'", "1.4.0"},
      {" \"'1.4.0'\"", "'1.4.0'"},  // quotation marks outside apostrophes: the apostrophes stay
      {" '\"1.4.0\"'", "1.4.0"},
      {" ' 1.4.0 '", " 1.4.0 "},    // nothing is trimmed after the quotes go
      {" it's", "it's"},
      {"", ""},
      {" ''", ""},
      {"\xC2\xA0" "1.4.0\xE3\x80\x80", "1.4.0"},  // Unicode white space
  };
  for (const auto& c : cases) EXPECT_EQ(feed_value(c.raw), c.value) << c.raw;
}

TEST(FeedFields, UsualFeedWithLfCrlfOrNoFinalLineEndReadsTheSame) {
  const FeedFields expected{.version = "1.4.0", .path = "Setup-1.4.0.exe", .sha512 = sha, .size = 73400320};
  EXPECT_EQ(read_feed_fields(usual_feed("\n")), expected);
  EXPECT_EQ(read_feed_fields(usual_feed("\r\n")), expected);
  std::string no_final_end = usual_feed("\n");
  no_final_end.pop_back();
  EXPECT_EQ(read_feed_fields(no_final_end), expected);
  std::string crlf_no_final_end = usual_feed("\r\n");
  crlf_no_final_end.resize(crlf_no_final_end.size() - 2);
  EXPECT_EQ(read_feed_fields(crlf_no_final_end), expected);
}

TEST(FeedFields, LineRules) {
  struct Case {
    const char* name;
    std::string feed;
    FeedFields fields;
  };
  const Case cases[] = {
      {"later lines replace earlier ones", "path: a.exe\npath: b.exe\nversion: 1\nversion: 2\n",
       {.version = "2", .path = "b.exe"}},
      {"indented and list lines are not top-level", " version: 1\n- path: a.exe\n  sha512: x\n", {}},
      {"a line starting with a tab is top-level", "\tversion: 1\n", {.version = "1"}},
      {"keys are trimmed and compared exactly", "  \nVersion: 1\nPATH: a.exe\n version : 2\nversion : 3\n",
       {.version = "3"}},
      {"the first colon splits key and value", "path: C:a.exe\nversion:1:2\n",
       {.version = "1:2", .path = "C:a.exe"}},
      {"lines without a colon and other keys do nothing", "version 1\nnotes: x\n\nsha512:\n", {.sha512 = ""}},
      {"quoted values", "version: 'v1.4.1'\npath: \"Setup.exe\"\nsha512: \"'ab'\"\n",
       {.version = "v1.4.1", .path = "Setup.exe", .sha512 = "'ab'"}},
      {"a quoted top-level size is read without its quotes", "size: '42'\n", {.size = 42}},
      {"a valid top-level size wins over the list's", "files:\n  - size: 7\nsize: +42\n", {.size = 42}},
      {"a bad top-level size falls back to the indented one", "size: big\nfiles:\n  - url: a.exe\n    size: 7\n",
       {.size = 7}},
      {"a later bad size undoes a good one; the fallback ignores the quoted one",
       "size: '42'\nsize: none\n", {}},
      {"the fallback takes the first valid size line, list items aside",
       "files:\n  - size: 1\n    size: x\n    size: 8\n    size: 9\n", {.size = 8}},
      {"the fallback reads top-level lines too", "size: 5\nsize: -1\n", {.size = 5}},
      {"the fallback wants size: right at the start", "files:\n  - sizes: 7\n    file size: 8\n    size : 9\n", {}},
      {"the fallback does not remove quotes", "files:\n    size: '7'\n", {}},
      {"no size anywhere", "version: 1\n", {.version = "1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_feed_fields(c.feed), c.fields) << c.name;
}

TEST(InstallerName, BareNameEndingInExeInAnyCase) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {"Setup-1.4.0.exe", true},
      {"SETUP.EXE", true},
      {"setup.ExE", true},
      {".exe", true},
      {"\xC3\x9C" "ber.exe", true},
      {"", false},
      {"exe", false},
      {"setup.exe.zip", false},
      {"setup.exe ", false},
      {"dir/setup.exe", false},
      {"dir\\setup.exe", false},
      {"../setup.exe", false},
      {"..setup.exe", false},
      {"setup..exe", false},
      {std::string("evil\0.exe", 9), false},
      {"new\nline.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_installer_name(c.path), c.accepted) << c.path;
}

TEST(UpdateFeed, NeedsAValidPathAVersionAndASha512) {
  struct Case {
    const char* name;
    std::string feed;
    std::optional<UpdateInfo> info;
  };
  const Case cases[] = {
      {"complete", usual_feed("\n"),
       UpdateInfo{.version = "1.4.0", .path = "Setup-1.4.0.exe", .sha512 = sha, .size = 73400320}},
      {"size is optional", "version: 1.4.0\npath: a.EXE\nsha512: x\n",
       UpdateInfo{.version = "1.4.0", .path = "a.EXE", .sha512 = "x"}},
      {"an empty sha512 counts as present", "version: 1\npath: a.exe\nsha512:\n",
       UpdateInfo{.version = "1", .path = "a.exe", .sha512 = ""}},
      {"an empty version counts as present", "version: ''\npath: a.exe\nsha512: x\n",
       UpdateInfo{.version = "", .path = "a.exe", .sha512 = "x"}},
      {"no path", "version: 1\nsha512: x\n", std::nullopt},
      {"empty path", "version: 1\npath:\nsha512: x\n", std::nullopt},
      {"no version", "path: a.exe\nsha512: x\n", std::nullopt},
      {"no sha512", "version: 1\npath: a.exe\n", std::nullopt},
      {"path with a slash", "version: 1\npath: x/a.exe\nsha512: x\n", std::nullopt},
      {"path starting with two dots", "version: 1\npath: ..a.exe\nsha512: x\n", std::nullopt},
      {"path ending in .exe.zip", "version: 1\npath: a.exe.zip\nsha512: x\n", std::nullopt},
      {"only the list names a path", "version: 1\nfiles:\n  - path: a.exe\nsha512: x\n", std::nullopt},
      {"empty feed", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_update_feed(c.feed), c.info) << c.name;
}

TEST(Utf8Lossy, KeepsValidTextAndReplacesEachIllFormedSequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + r + "z"},
      {"\xE2\x82", r},                  // cut short: one replacement for the whole
      {"\xE2\x82z", r + "z"},
      {"\xC0\xAF", r + r},              // overlong
      {"\xED\xA0\x80", r + r + r},      // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(VersionTriple, ParsesTheFirstThreePiecesOfTheCorePart) {
  struct Case {
    std::string_view text;
    VersionTriple triple;
  };
  const Case cases[] = {
      {"1.4.0", {1, 4, 0}},
      {"v1.4.0", {1, 4, 0}},
      {"vv1.4.0", {1, 4, 0}},
      {"V1.4.0", {0, 4, 0}},
      {"1.4", {1, 4, 0}},
      {"1", {1, 0, 0}},
      {"1.4.0-beta.2", {1, 4, 0}},
      {"1.4.0+build.7", {1, 4, 0}},
      {"1.4-rc.1.5", {1, 4, 0}},
      {"1.4.0.9", {1, 4, 0}},
      {"1.x.3", {1, 0, 3}},
      {"1..3", {1, 0, 3}},
      {" 1.4.0", {0, 4, 0}},
      {"1.4.5 ", {1, 4, 0}},
      {"", {0, 0, 0}},
      {"-1.2.3", {0, 0, 0}},
      {"18446744073709551615.0.1", {18446744073709551615ull, 0, 1}},
      {"18446744073709551616.0.1", {0, 0, 1}},
      {"010.2.3", {10, 2, 3}},
  };
  for (const auto& c : cases) {
    const VersionTriple t = parse_version_triple(c.text);
    EXPECT_EQ(t, c.triple) << c.text << " gave " << t.major << "." << t.minor << "." << t.patch;
  }
}

TEST(VersionTriple, NextPartGivesEachPieceThenNone) {
  VersionPieces pieces{"7..x."};
  EXPECT_EQ(next_version_part(pieces), 7u);
  EXPECT_EQ(next_version_part(pieces), 0u);  // empty
  EXPECT_EQ(next_version_part(pieces), 0u);  // not a number
  EXPECT_EQ(next_version_part(pieces), 0u);  // empty, after the last dot
  EXPECT_EQ(next_version_part(pieces), std::nullopt);

  VersionPieces empty{""};
  EXPECT_EQ(next_version_part(empty), 0u);
  EXPECT_EQ(next_version_part(empty), std::nullopt);
}

TEST(VersionComparison, NewerOnlyWhenTheTripleIsGreater) {
  struct Case {
    std::string_view offered, current;
    bool newer;
  };
  const Case cases[] = {
      {"1.4.0", "1.4.0", false},
      {"v1.4.1", "1.4.0", true},
      {"1.4.0-beta", "1.4.0", false},
      {"1.4.1-beta", "1.4.0", true},
      {"1.3.9", "1.4.0", false},
      {"1.10.0", "1.9.9", true},  // numbers, not texts
      {"2.0.0", "1.99.99", true},
      {"1.4", "1.4.0", false},
      {"0.7.0", "0.7.0", false},
      {"0.7.1", "0.7.0", true},
      {"garbage", "0.7.0", false},
      {"1.0.0", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.offered, c.current), c.newer) << c.offered << " vs " << c.current;
}

TEST(FeedUrls, JoinTheLocationAndTheFileWithOneSlash) {
  EXPECT_EQ(update_feed_url("https://updates.example", "Setup.exe"), "https://updates.example/Setup.exe");
  EXPECT_EQ(update_feed_url("https://updates.example/desktop/", "Setup.exe"),
            "https://updates.example/desktop/Setup.exe");
  EXPECT_EQ(feed_request_url("https://updates.example", 1714557600),
            "https://updates.example/latest.yml?t=1714557600");
  EXPECT_EQ(feed_request_url("http://127.0.0.1:1/", -5), "http://127.0.0.1:1/latest.yml?t=0");
}

}  // namespace
}  // namespace drav_desktop_lib
