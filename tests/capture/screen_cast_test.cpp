// The granted stream's pixels as the frame path takes them: BGRA rows without gaps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture/screen_cast.hpp"

namespace drav_desktop_lib {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 2 x 2 frame, rows of `stride` bytes: pixels (1,2,3,4) (5,6,7,8) / (9,10,11,12) (13,14,15,16),
// the bytes past a row's pixels 0xEE.
Bytes frame(std::uint32_t stride) {
  Bytes data(stride * 2, 0xEE);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t i = 0; i < 8; ++i) data[y * stride + i] = static_cast<std::uint8_t>(y * 8 + i + 1);
  return data;
}

TEST(CopyStreamFrame, GivesBgraRowsWithoutGapsAndOpaque) {
  struct Case {
    const char* name;
    StreamPixels pixels;
    std::uint32_t stride;
    Bytes want;
  };
  const Bytes as_bgr = {1, 2, 3, 255, 5, 6, 7, 255, 9, 10, 11, 255, 13, 14, 15, 255};
  const Bytes swapped = {3, 2, 1, 255, 7, 6, 5, 255, 11, 10, 9, 255, 15, 14, 13, 255};
  const Case cases[] = {
      {"BGRx, rows back to back", StreamPixels::bgrx, 8, as_bgr},
      {"BGRA, padded rows", StreamPixels::bgra, 12, as_bgr},
      {"RGBx: red and blue change places", StreamPixels::rgbx, 8, swapped},
      {"RGBA, padded rows", StreamPixels::rgba, 16, swapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = frame(c.stride);
    const auto image = copy_stream_frame(data, 2, 2, c.stride, c.pixels);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(image->bytes, c.want);
  }
}

TEST(CopyStreamFrame, RefusesDataThatCannotHoldTheFrame) {
  const Bytes data = frame(12);
  // The last row needs only its pixels, not its padding.
  EXPECT_TRUE(copy_stream_frame({data.data(), 12 + 8}, 2, 2, 12, StreamPixels::bgrx).has_value());
  EXPECT_FALSE(copy_stream_frame({data.data(), 12 + 7}, 2, 2, 12, StreamPixels::bgrx).has_value());
  EXPECT_FALSE(copy_stream_frame(data, 2, 2, 7, StreamPixels::bgrx).has_value());  // stride below a row
  EXPECT_FALSE(copy_stream_frame(data, 0, 2, 12, StreamPixels::bgrx).has_value());
  EXPECT_FALSE(copy_stream_frame(data, 2, 0, 12, StreamPixels::bgrx).has_value());
  // A height whose rows would overflow a 32-bit product.
  EXPECT_FALSE(copy_stream_frame(data, 2, 0x40000000, 0x10000, StreamPixels::bgrx).has_value());
}

}  // namespace
}  // namespace drav_desktop_lib
