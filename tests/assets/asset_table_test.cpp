// The local pages as the program serves them, checked against the files of dist/.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "context/assets.hpp"

namespace drav_desktop_lib {
namespace {

struct Expected {
  std::string key;
  std::string content_type;
  std::string file;  // in dist/
};

// What the program must serve; a page added to the build gets a line here too.
const std::vector<Expected> pages = {
    {"/connect.html", "text/html; charset=utf-8", "connect.html"},
    {"/connect.js", "text/javascript; charset=utf-8", "connect.js"},
    {"/style.css", "text/css; charset=utf-8", "style.css"},
    {"/icon.png", "image/png", "icon.png"},
    {"/updater.html", "text/html; charset=utf-8", "updater.html"},
    {"/updater.js", "text/javascript; charset=utf-8", "updater.js"},
    {"/updater.css", "text/css; charset=utf-8", "updater.css"},
};

std::vector<std::uint8_t> dist_file(const std::string& name) {
  std::ifstream in(std::string(DRAV_SOURCE_DIR) + "/dist/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AssetTable, ServesEveryPageWithItsTypeAndExactBytes) {
  const platform::AssetTable table = asset_table();
  for (const Expected& page : pages) {
    SCOPED_TRACE(page.key);
    const auto asset = table.find(page.key);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->content_type, page.content_type);
    EXPECT_EQ(asset->bytes, dist_file(page.file));
  }
}

TEST(AssetTable, HoldsThoseKeysAndNothingElse) {
  std::set<std::string> stored;
  for (const StoredAsset* asset : stored_assets()) {
    EXPECT_TRUE(stored.insert(asset->name).second) << asset->name;
  }
  std::set<std::string> expected;
  for (const Expected& page : pages) expected.insert(page.key);
  EXPECT_EQ(stored, expected);
}

TEST(AssetTable, FindsNothingUnderAnyOtherName) {
  const platform::AssetTable table = asset_table();
  using namespace std::string_view_literals;
  const std::string_view names[] = {
      "",
      "/",
      "/index.html",
      "connect.html",
      "/connect.html?x",
      "/connect.html#x",
      "/connect.html/",
      "//connect.html",
      "/./connect.html",
      "/../dist/connect.html",
      "/dist/connect.html",
      "/CONNECT.HTML",
      "/Connect.html",
      "/connect.htm",
      "/connect.html ",
      " /connect.html",
      "/connect%2Ehtml",
      "\\connect.html",
      "/connect.html\0"sv,
      "/icon.png\0.html"sv,
      "/packaged_config.hpp",
  };
  for (std::string_view name : names) EXPECT_FALSE(table.find(name)) << '"' << name << '"';
}

// A perfect hash looks at a few positions of a name and its length only, so every key
// has neighbours that land on its slot: any one character changed at a position the
// hash skips. Trying every position of every key is sure to include those, whatever
// positions the generator picked for the current set of files.
TEST(AssetTable, FindsNothingForANameThatDiffersInOneCharacter) {
  for (const Expected& page : pages) {
    for (std::size_t i = 0; i < page.key.size(); ++i) {
      for (char replacement : {'x', '/', '.', '\0', '\xff'}) {
        std::string name = page.key;
        if (name[i] == replacement) continue;
        name[i] = replacement;
        EXPECT_EQ(find_stored_asset(name), nullptr) << page.key << " changed at " << i;
      }
    }
  }
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

TEST(DecompressAsset, ExpandsAWholeStreamToExactlyTheStoredSize) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> noise(300'000);
  std::generate(noise.begin(), noise.end(), [&] { return static_cast<std::uint8_t>(random()); });
  const std::string text = "<p>hello</p>\r\n";
  const std::vector<std::vector<std::uint8_t>> inputs = {{}, {text.begin(), text.end()}, noise};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    const auto stream = compress(input);
    EXPECT_EQ(decompress_asset(stream, input.size()), input);
    // A size that does not match the stream is a damaged table, never a cut or padded page.
    EXPECT_FALSE(decompress_asset(stream, input.size() + 1));
    if (!input.empty()) {
      EXPECT_FALSE(decompress_asset(stream, input.size() - 1));
    }
    // A stream cut short does not expand.
    EXPECT_FALSE(decompress_asset(std::span(stream).first(stream.size() - 1), input.size()));
  }
  const std::vector<std::uint8_t> garbage = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  EXPECT_FALSE(decompress_asset(garbage, 6));
  EXPECT_FALSE(decompress_asset({}, 0));
}

// The text pages are UTF-8 with CRLF line ends, the last line ended too.
TEST(AssetTable, TextPagesAreUtf8WithCrlfLineEnds) {
  const platform::AssetTable table = asset_table();
  for (const Expected& page : pages) {
    if (!page.content_type.starts_with("text/")) continue;
    SCOPED_TRACE(page.key);
    const auto bytes = table.find(page.key)->bytes;
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_GE(text.size(), 2u);
    EXPECT_TRUE(text.ends_with("\r\n"));
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF")) << "byte order mark";
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
      }
      if (text[i] == '\r') {
        EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
      }
    }
    // Well-formed UTF-8: lead bytes followed by the right number of continuation bytes.
    for (std::size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const std::size_t length = lead < 0x80                   ? 1
                                 : lead >= 0xC2 && lead < 0xE0 ? 2
                                 : lead >= 0xE0 && lead < 0xF0 ? 3
                                 : lead >= 0xF0 && lead < 0xF5 ? 4
                                                               : 0;
      ASSERT_NE(length, 0u) << "bad UTF-8 lead byte at " << i;
      ASSERT_LE(i + length, text.size()) << "UTF-8 cut short at " << i;
      for (std::size_t k = 1; k < length; ++k)
        ASSERT_EQ(static_cast<unsigned char>(text[i + k]) & 0xC0, 0x80) << "bad UTF-8 at " << i;
      i += length;
    }
  }
}

TEST(AssetTable, IconIsA256PixelRgbaPng) {
  const auto icon = asset_table().find("/icon.png");
  ASSERT_TRUE(icon);
  const auto& b = icon->bytes;
  ASSERT_GE(b.size(), 33u);
  const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), b.begin()));
  EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "IHDR");
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
  };
  EXPECT_EQ(be32(16), 256u);  // width
  EXPECT_EQ(be32(20), 256u);  // height
  EXPECT_EQ(b[24], 8);        // bit depth
  EXPECT_EQ(b[25], 6);        // colour type: RGBA
}

}  // namespace
}  // namespace drav_desktop_lib
