/*
 * Checks two helpers behind the capture_sources command. The first reads the optional thumbWidth
 * argument as a 32-bit whole number, giving 320 when the argument is absent or null and an error
 * for any other type or range. The second writes a list of sources as compact JSON, with its keys
 * in a fixed order.
 */
#include "lib/capture_sources.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace drav_desktop_lib {
namespace {

using nlohmann::json;

// Builds a capture_sources call that holds only the given arguments; the app handle and the
// responder are null.
platform::Invoke call_with(json args) {
  return platform::Invoke{platform::AppHandle(nullptr), "capture_sources", std::move(args), "main",
                          platform::Responder(nullptr)};
}

TEST(ThumbWidthArgument, TakesA32BitWholeNumberAndDefaultsTo320) {
  struct Case {
    const char* args;
    std::optional<std::uint32_t> width;  // none: the argument error
  };
  // 4294967295 is the largest width accepted and one past it is refused. A number with a fraction
  // is refused even when the fraction is zero, as with 320.0. Negatives, strings, objects and
  // booleans are refused too.
  const Case cases[] = {
      {R"({})", 320},
      {R"({"thumbWidth":null})", 320},
      {R"({"thumbWidth":0})", 0},
      {R"({"thumbWidth":100000})", 100000},
      {R"({"thumbWidth":4294967295})", 4294967295u},
      {R"({"thumbWidth":4294967296})", std::nullopt},
      {R"({"thumbWidth":18446744073709551615})", std::nullopt},
      {R"({"thumbWidth":-1})", std::nullopt},
      {R"({"thumbWidth":1.5})", std::nullopt},
      {R"({"thumbWidth":320.0})", std::nullopt},
      {R"({"thumbWidth":"320"})", std::nullopt},
      {R"({"thumbWidth":{}})", std::nullopt},
      {R"({"thumbWidth":true})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto width = thumb_width_arg(call_with(json::parse(c.args)));
    if (c.width) {
      EXPECT_EQ(width, *c.width) << c.args;
    } else {
      ASSERT_FALSE(width.has_value()) << c.args;
      // The error text starts with a prefix that names both the key and the command.
      EXPECT_TRUE(width.error().starts_with("invalid args `thumbWidth` for command `capture_sources`: "))
          << width.error();
    }
  }
}

TEST(CaptureSourcesAnswer, IsCompactWithKeysInTableOrder) {
  EXPECT_EQ(capture_sources_json({}), "[]");
  // The second source has no thumbnail, so it is written as null. Its name holds quotes, which are
  // escaped, and multi-byte UTF-8, which is written as raw bytes.
  const std::vector<CaptureSource> sources = {
      {"screen:0", "screen", "Screen 1", "", "data:image/jpeg;base64,/9j/", 1920, 1080, true},
      {"window:-2", "window", "a \"quoted\" \xE2\x80\x94 title", "Notepad", std::nullopt, 64, 48, false},
  };
  EXPECT_EQ(
      capture_sources_json(sources),
      R"([{"id":"screen:0","kind":"screen","name":"Screen 1","app":"","thumb":"data:image/jpeg;base64,/9j/",)"
      R"("width":1920,"height":1080,"primary":true},)"
      R"({"id":"window:-2","kind":"window","name":"a \"quoted\" )"
      "\xE2\x80\x94"
      R"( title","app":"Notepad","thumb":null,"width":64,"height":48,"primary":false}])");
}

}  // namespace
}  // namespace drav_desktop_lib
