// The window-system-neutral steps of a grab: the crop of a window picture, the copy out of the
// grab buffer and the cursor drawn over it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "capture/grab.hpp"

namespace drav_desktop_lib {

void PrintTo(const CropRegion& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ") " << r.width << "x" << r.height;
}

namespace {

struct CropCase {
  const char* name;
  ScreenRect window;
  std::optional<ScreenRect> frame;
  std::optional<CropRegion> want;
};

class WindowCropTest : public testing::TestWithParam<CropCase> {};

TEST_P(WindowCropTest, GivesTheRegion) {
  const CropCase& c = GetParam();
  EXPECT_EQ(window_crop(c.window, c.frame), c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowCropTest,
    testing::Values(
        CropCase{
            "no frame: the whole rectangle", {100, 200, 900, 800}, std::nullopt, CropRegion{0, 0, 800, 600}},
        CropCase{"frame equal to the rectangle",
                 {100, 200, 900, 800},
                 ScreenRect{100, 200, 900, 800},
                 CropRegion{0, 0, 800, 600}},
        // Invisible resize borders of 7 pixels left, right and bottom, none on top.
        CropCase{"resize borders",
                 {100, 200, 900, 800},
                 ScreenRect{107, 200, 893, 793},
                 CropRegion{7, 0, 786, 593}},
        CropCase{"negative screen coordinates",
                 {-1920, -40, -1000, 500},
                 ScreenRect{-1913, -40, -1007, 493},
                 CropRegion{7, 0, 906, 533}},
        CropCase{"frame larger than the rectangle",
                 {0, 0, 100, 50},
                 ScreenRect{-10, -10, 200, 200},
                 CropRegion{0, 0, 100, 50}},
        CropCase{"frame running past the right edge",
                 {0, 0, 100, 50},
                 ScreenRect{30, 5, 300, 40},
                 CropRegion{30, 5, 70, 35}},
        CropCase{"inverted frame keeps one pixel",
                 {0, 0, 100, 50},
                 ScreenRect{40, 20, 10, 5},
                 CropRegion{40, 20, 1, 1}},
        CropCase{
            "frame starting at the right edge", {0, 0, 100, 50}, ScreenRect{100, 0, 150, 50}, std::nullopt},
        CropCase{"frame starting beyond the bottom edge",
                 {0, 0, 100, 50},
                 ScreenRect{0, 60, 100, 90},
                 std::nullopt},
        CropCase{"frame ending on the last pixel",
                 {0, 0, 100, 50},
                 ScreenRect{99, 49, 100, 50},
                 CropRegion{99, 49, 1, 1}},
        CropCase{"no width", {10, 10, 10, 60}, std::nullopt, std::nullopt},
        CropCase{"negative height", {10, 60, 20, 10}, std::nullopt, std::nullopt},
        CropCase{"wider than 32 bits can count", {INT32_MIN, 0, INT32_MAX, 10}, std::nullopt, std::nullopt}));

std::vector<std::uint8_t> numbered(std::uint32_t w, std::uint32_t h) {
  // Pixel (x, y) holds B = x, G = y, R = 7, A = 0.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (y * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 0;
    }
  return px;
}

TEST(CopyRegion, CopiesTheRowsOfTheRegionOpaque) {
  const auto picture = numbered(20, 10);
  const BgraImage image = copy_region(picture, 20, 10, {7, 2, 5, 3});
  ASSERT_EQ(image.width, 5u);
  ASSERT_EQ(image.height, 3u);
  ASSERT_EQ(image.bytes.size(), 5u * 3 * 4);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 5; ++x) {
      const std::uint8_t* p = image.bytes.data() + (y * 5 + x) * 4;
      EXPECT_EQ(p[0], 7 + x);
      EXPECT_EQ(p[1], 2 + y);
      EXPECT_EQ(p[2], 7);
      EXPECT_EQ(p[3], 255) << "every grabbed pixel is opaque";
    }
}

TEST(CopyRegion, WholePictureAndTheLastPixel) {
  const auto picture = numbered(6, 4);
  EXPECT_EQ(copy_region(picture, 6, 4, {0, 0, 6, 4}).bytes.size(), picture.size());
  const BgraImage last = copy_region(picture, 6, 4, {5, 3, 1, 1});
  EXPECT_EQ(last.bytes, (std::vector<std::uint8_t>{5, 3, 7, 255}));
}

TEST(CopyRegionDeathTest, ARegionOutsideThePictureIsFatal) {
  const auto picture = numbered(6, 4);
  EXPECT_DEATH(copy_region(picture, 6, 4, {5, 0, 2, 1}), "outside");
  EXPECT_DEATH(copy_region(picture, 6, 4, {0, 3, 1, 2}), "outside");
  EXPECT_DEATH(copy_region(std::span(picture).first(10), 6, 4, {0, 0, 1, 1}), "outside");
}

BgraImage grey(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
  BgraImage image{std::vector<std::uint8_t>(std::size_t{w} * h * 4, level), w, h};
  for (std::size_t i = 3; i < image.bytes.size(); i += 4) image.bytes[i] = 255;
  return image;
}

const std::uint8_t* at(const BgraImage& image, std::uint32_t x, std::uint32_t y) {
  return image.bytes.data() + (std::size_t{y} * image.width + x) * 4;
}

// An opaque green 8 x 6 cursor with its hotspot at (5, 3).
CursorImage green_cursor(std::int32_t pointer_x, std::int32_t pointer_y) {
  CursorImage c;
  c.width = 8;
  c.height = 6;
  c.argb.assign(48, 0xFF00FF00u);
  c.hotspot_x = 5;
  c.hotspot_y = 3;
  c.pointer_x = pointer_x;
  c.pointer_y = pointer_y;
  return c;
}

TEST(DrawCursor, HotspotLandsOnThePointer) {
  // Pointer at screen (105, 203), hotspot (5, 3), grab from (100, 200): top-left at (0, 0).
  BgraImage image = grey(20, 20, 50);
  draw_cursor(image, green_cursor(105, 203), 100, 200);
  EXPECT_EQ(at(image, 0, 0)[1], 255);
  EXPECT_EQ(at(image, 0, 0)[0], 0);
  EXPECT_EQ(at(image, 7, 5)[1], 255);
  EXPECT_EQ(at(image, 8, 5)[1], 50) << "right of the cursor";
  EXPECT_EQ(at(image, 7, 6)[1], 50) << "below the cursor";
}

TEST(DrawCursor, ClippedAtTheImageEdges) {
  BgraImage image = grey(10, 10, 50);
  draw_cursor(image, green_cursor(2, 1), 0, 0);  // top-left at (-3, -2)
  EXPECT_EQ(at(image, 0, 0)[1], 255);
  EXPECT_EQ(at(image, 4, 3)[1], 255);
  EXPECT_EQ(at(image, 5, 3)[1], 50);
  EXPECT_EQ(at(image, 4, 4)[1], 50);

  BgraImage corner = grey(10, 10, 50);
  draw_cursor(corner, green_cursor(17, 14), 0, 0);  // top-left at (12, 11): wholly outside
  EXPECT_EQ(corner.bytes, grey(10, 10, 50).bytes);
  draw_cursor(corner, green_cursor(14, 12), 0, 0);  // top-left at (9, 9): one pixel inside
  EXPECT_EQ(at(corner, 9, 9)[1], 255);
  EXPECT_EQ(at(corner, 8, 9)[1], 50);
}

TEST(DrawCursor, BlendsPremultipliedPixelsOver) {
  BgraImage image = grey(4, 4, 200);
  CursorImage c;
  c.width = 2;
  c.height = 1;
  // Half-transparent black (the usual shadow), and a fully transparent pixel.
  c.argb = {0x80000000u, 0x00000000u};
  draw_cursor(image, c, 0, 0);
  EXPECT_NEAR(at(image, 0, 0)[0], 200 * 127 / 255.0, 1);
  EXPECT_EQ(at(image, 0, 0)[3], 255) << "stays opaque";
  EXPECT_EQ(at(image, 1, 0)[0], 200);
}

TEST(DrawCursor, MalformedCursorIsNotDrawn) {
  BgraImage image = grey(4, 4, 9);
  CursorImage c = green_cursor(0, 0);
  c.argb.pop_back();
  draw_cursor(image, c, 0, 0);
  EXPECT_EQ(image.bytes, grey(4, 4, 9).bytes);
}

}  // namespace
}  // namespace drav_desktop_lib
