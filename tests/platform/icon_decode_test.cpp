// Embedded icon images: a PNG is read without Qt's image plugins (not even
// their folder is read); other formats still decode.
#include <gtest/gtest.h>
#include <QLoggingCategory>
#include <QString>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/icon.hpp"
#include "platform/linux/png.hpp"

namespace {

// 2 x 2 RGBA: red, green / blue, white at alpha 128.
const std::vector<std::uint8_t> kPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d,
    0x24, 0x00, 0x00, 0x00, 0x13, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
    0x1f, 0x0c, 0x81, 0x34, 0x08, 0x34, 0x00, 0x00, 0x49, 0x49, 0x09, 0x78, 0x28, 0xa0, 0xdb, 0x77,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// A 2 x 2, 24-bit bottom-up BMP of the same colours, without alpha.
std::vector<std::uint8_t> bmp_bytes() {
  std::vector<std::uint8_t> out = {'B', 'M'};
  const std::uint32_t row = 8;  // 6 bytes of pixels, padded to 4
  put_le(out, 54 + 2 * row, 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);
  put_le(out, 2, 4);
  put_le(out, 2, 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  for (int i = 0; i < 6; ++i) put_le(out, 0, 4);
  const std::vector<std::uint8_t> bottom = {255, 0, 0, 255, 255, 255, 0, 0};  // blue, white (B, G, R)
  const std::vector<std::uint8_t> top = {0, 0, 255, 0, 255, 0, 0, 0};         // red, green
  out.insert(out.end(), bottom.begin(), bottom.end());
  out.insert(out.end(), top.begin(), top.end());
  return out;
}

bool image_plugin_loaded() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/imageformats/") != std::string::npos) return true;
  return false;
}

// Whether this process's Qt looks into its image plugin folder while the
// probe lives, as Qt's plugin loader reports it when its logging is on.
// Qt reads the folder once per process: a test that decodes another format
// before the PNG passes whatever the PNG reader does. (A watch on the folder
// itself would see every other program on the machine that reads it.)
class PluginFolderProbe {
 public:
  PluginFolderProbe() {
    seen() = false;
    QLoggingCategory::setFilterRules(QStringLiteral("qt.core.plugin.factoryloader.debug=true"));
    previous_ = qInstallMessageHandler(&PluginFolderProbe::note);
  }
  ~PluginFolderProbe() {
    qInstallMessageHandler(previous_);
    QLoggingCategory::setFilterRules(QString());
  }
  bool looked() const { return seen(); }

 private:
  static bool& seen() {
    static bool looked = false;
    return looked;
  }
  static void note(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (message.contains(QStringLiteral("imageformats"))) seen() = true;
  }
  QtMessageHandler previous_ = nullptr;
};

struct Pixel {
  std::uint8_t b, g, r, a;
};

Pixel pixel(const platform::IconBitmaps& icon, int x, int y) {
  const std::uint8_t* p = icon.colour_bgra.data() + (std::size_t(y) * icon.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(IconDecode, APngDecodesWithoutLoadingImagePlugins) {
  const PluginFolderProbe plugins;
  const auto icon = platform::decode_icon_image(kPng, 2, 2);
  ASSERT_TRUE(icon);
  EXPECT_FALSE(icon->mask_bgra);
  const Pixel red = pixel(*icon, 0, 0), soft_white = pixel(*icon, 1, 1);
  EXPECT_EQ((std::vector<int>{red.b, red.g, red.r, red.a}), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(soft_white.a, 128);
  EXPECT_FALSE(image_plugin_loaded());
  EXPECT_FALSE(plugins.looked()) << "Qt's image plugin folder was read";
}

TEST(IconDecode, OtherFormatsStillDecode) {
  const PluginFolderProbe plugins;
  const auto icon = platform::decode_icon_image(bmp_bytes(), 2, 2);
  ASSERT_TRUE(icon);
  const Pixel blue = pixel(*icon, 0, 1);
  EXPECT_EQ((std::vector<int>{blue.b, blue.g, blue.r}), (std::vector<int>{255, 0, 0}));
  EXPECT_TRUE(icon->mask_bgra);   // no alpha: the mask says what shows
  EXPECT_TRUE(plugins.looked());  // the probe sees Qt's reader at work
}

TEST(IconDecode, BytesThatAreNoImageGiveNone) {
  std::vector<std::uint8_t> cut(kPng.begin(), kPng.begin() + 30);       // a PNG's signature and a cut header
  std::vector<std::uint8_t> cut_data(kPng.begin(), kPng.begin() + 50);  // a whole header, the pixels cut
  const std::vector<std::uint8_t> text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  for (const auto& bytes : {cut, cut_data, text, std::vector<std::uint8_t>{}}) {
    EXPECT_FALSE(platform::decode_icon_image(bytes, 2, 2));
    EXPECT_TRUE(platform::read_png(bytes).isNull());
  }
  EXPECT_TRUE(platform::read_png(bmp_bytes()).isNull());  // the PNG reader reads PNG alone
}

}  // namespace
