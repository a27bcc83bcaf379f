#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/assets.hpp"
#include "context/packaged_config.hpp"

namespace drav_desktop_lib {
namespace {

std::vector<std::uint8_t> pixels(std::initializer_list<std::uint8_t> bytes) { return bytes; }

TEST(IconSide, ReportedSizesBelowOneBecome32) {
  EXPECT_EQ(icon_side(0), 32);
  EXPECT_EQ(icon_side(-5), 32);
  EXPECT_EQ(icon_side(1), 1);
  EXPECT_EQ(icon_side(48), 48);
}

TEST(IconRgba, KeepsRealAlphaAndSwapsToRgba) {
  const auto colour = pixels({1, 2, 3, 0, 4, 5, 6, 128});
  const auto mask = pixels({0, 0, 0, 0, 255, 255, 255, 0});
  EXPECT_EQ(icon_rgba(colour, mask), pixels({3, 2, 1, 0, 6, 5, 4, 128}));
  EXPECT_EQ(icon_rgba(colour, std::nullopt), pixels({3, 2, 1, 0, 6, 5, 4, 128}));
}

TEST(IconRgba, TakesAlphaFromTheMaskWhenEveryAlphaIsZero) {
  const auto colour = pixels({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0});
  const auto mask = pixels({0, 9, 9, 9, 1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(icon_rgba(colour, mask), pixels({3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 255}));
}

TEST(IconRgba, CoversOnlyThePixelsBothBuffersHold) {
  const auto colour = pixels({1, 2, 3, 0, 4, 5, 6, 0});
  const auto short_mask = pixels({0, 0, 0, 0});
  EXPECT_EQ(icon_rgba(colour, short_mask), pixels({3, 2, 1, 255, 6, 5, 4, 0}));
}

TEST(IconRgba, FailsWithoutAlphaOrMask) { EXPECT_FALSE(icon_rgba(pixels({1, 2, 3, 0}), std::nullopt)); }

TEST(SemVer, ParsesOnlyPlainVersions) {
  auto version = platform::parse_semver("0.7.0");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 0u);
  EXPECT_EQ(version->minor, 7u);
  EXPECT_EQ(version->patch, 0u);
  EXPECT_EQ(version->text(), "0.7.0");
  for (const char* bad : {"", "0.7", "0.7.0.1", "0.7.0-beta", "v0.7.0", "01.2.3", "0..1", "a.b.c", "0.7.0 "})
    EXPECT_FALSE(platform::parse_semver(bad)) << bad;
}

TEST(PackagedContext, CarriesTheBuildsValues) {
  const platform::PackagedContext context = build_app_context(asset_table());
  EXPECT_EQ(context.config.product_name, "DRAV");
  EXPECT_EQ(context.config.version, "0.7.0");
  EXPECT_EQ(context.config.identifier, app_identifier);
  EXPECT_EQ(context.config.frontend_dist, "../dist");
  EXPECT_EQ(context.config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/icon.png", "icons/icon.ico"}));
  EXPECT_EQ(context.config.plugins.dump(), R"({"deep-link":{"desktop":{"schemes":["drav","korvo"]}}})");
  EXPECT_EQ(context.package_info.name, "DRAV");
  EXPECT_EQ(context.package_info.version.text(), "0.7.0");
  EXPECT_EQ(context.package_info.authors, "");
  EXPECT_EQ(context.package_info.description.size(), 57u);
  EXPECT_EQ(context.package_info.package_name, "drav-desktop");
  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->width, 48u);
  EXPECT_EQ(context.default_window_icon->height, 48u);
  EXPECT_EQ(context.default_window_icon->rgba.size(), 9216u);
  // The artwork's corner is transparent and its middle is opaque.
  EXPECT_EQ(context.default_window_icon->rgba[3], 0);
  EXPECT_EQ(context.default_window_icon->rgba[(24 * 48 + 24) * 4 + 3], 255);
}

}  // namespace
}  // namespace drav_desktop_lib
