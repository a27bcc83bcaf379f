// The encoder's colour conversion and the banded scaling against what TurboJPEG and the
// whole-image resampler make of the same pixels.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capture/image.hpp"
#include "capture/resample.hpp"
#include "capture/ycbcr.hpp"

namespace drav_desktop_lib {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Noise, flat runs and every byte value, with a fourth byte that is anything at all.
Bytes pixels(std::uint32_t w, std::uint32_t h, unsigned seed) {
  // Each byte is a truncated mt19937 output, so every byte value occurs, the fourth byte included.
  Bytes px(std::size_t{w} * h * 4);
  std::mt19937 gen(seed);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(gen());
  // Across the first third of the buffer, pixels alternate white and black as flat runs, with
  // their fourth byte left random; the bound i + 4 <= size / 3 keeps each written pixel inside
  // that third.
  for (std::size_t i = 0; i + 4 <= px.size() / 3; i += 4) px[i] = px[i + 1] = px[i + 2] = (i / 4) % 2 ? 0 : 255;
  return px;
}

struct YuvPlanes {
  Bytes y, cb, cr;
};

// TurboJPEG's own conversion of the pixels, 4:2:0; its Y plane has an even number of columns
// and rows.
YuvPlanes turbojpeg_planes(const Bytes& px, std::uint32_t w, std::uint32_t h) {
  // For 4:2:0 the Y plane is rounded up to even sides and the chroma planes are half that, so a
  // 3x3 image gives a 4x4 Y plane and 2x2 chroma planes. A pitch of 0 means rows of exactly w * 4
  // bytes.
  const int yw = tjPlaneWidth(0, static_cast<int>(w), TJSAMP_420);
  const int yh = tjPlaneHeight(0, static_cast<int>(h), TJSAMP_420);
  const int cw = tjPlaneWidth(1, static_cast<int>(w), TJSAMP_420);
  const int ch = tjPlaneHeight(1, static_cast<int>(h), TJSAMP_420);
  YuvPlanes planes{Bytes(std::size_t(yw) * yh), Bytes(std::size_t(cw) * ch), Bytes(std::size_t(cw) * ch)};
  unsigned char* out[3] = {planes.y.data(), planes.cb.data(), planes.cr.data()};
  int strides[3] = {yw, cw, cw};
  tjhandle tj = tjInitCompress();
  EXPECT_EQ(tjEncodeYUVPlanes(tj, px.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_BGRX, out, strides,
                              TJSAMP_420, 0),
            0);
  tjDestroy(tj);
  return planes;
}

// The Y plane is allocated (cw * 2) by (ch * 2), the same padded size as TurboJPEG's, so the two
// can be compared byte for byte. Each row_pair call turns two source rows into two Y rows and one
// row each of Cb and Cr.
YuvPlanes our_planes(const Bytes& px, std::uint32_t w, std::uint32_t h, ycbcr::RowPair row_pair) {
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  YuvPlanes planes{Bytes(std::size_t{cw} * ch * 4), Bytes(std::size_t{cw} * ch), Bytes(std::size_t{cw} * ch)};
  for (std::uint32_t row = 0; row < h; row += 2) {
    const std::uint8_t* top = px.data() + std::size_t{row} * w * 4;
    std::uint8_t* y = planes.y.data() + std::size_t{row} * cw * 2;
    // For an odd height the last pair passes the top row as its own bottom row, and the comparison
    // then expects TurboJPEG's output for that edge.
    row_pair(top, row + 1 < h ? top + std::size_t{w} * 4 : top, w, y, y + cw * 2,
             planes.cb.data() + std::size_t{row / 2} * cw, planes.cr.data() + std::size_t{row / 2} * cw);
  }
  return planes;
}

struct Size {
  std::uint32_t width, height;
};

// Whole vectors, their tails, odd sides and single pixels.
const Size kSizes[] = {{1, 1}, {2, 1}, {1, 2}, {3, 3}, {31, 2}, {32, 2}, {33, 5}, {64, 16}, {65, 17}, {97, 31},
                       {1920, 1080}, {1366, 767}, {1921, 1081}};

TEST(YcbcrConversion, EveryKernelGivesTurboJpegsPlanes) {
  // A kernel set the CPU cannot run is skipped rather than failed.
  for (const auto kernels : {ycbcr::Kernels::portable, ycbcr::Kernels::avx2, ycbcr::Kernels::best}) {
    if (!ycbcr::available(kernels)) continue;
    for (const Size& size : kSizes) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kernels)) + ": " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
      // The seed is derived from the size, so each size gets different pixels.
      const Bytes px = pixels(size.width, size.height, size.width * 31 + size.height);
      const YuvPlanes want = turbojpeg_planes(px, size.width, size.height);
      const YuvPlanes got = our_planes(px, size.width, size.height, ycbcr::row_pair(kernels));
      EXPECT_EQ(got.y, want.y);
      EXPECT_EQ(got.cb, want.cb);
      EXPECT_EQ(got.cr, want.cr);
    }
  }
}

// tjCompress2 allocates the output buffer itself; it is copied into the vector and then released
// with tjFree.
Bytes turbojpeg_file(const Bytes& px, std::uint32_t w, std::uint32_t h, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, px.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_BGRX, &out, &size,
                        TJSAMP_420, quality, 0),
            0);
  Bytes file(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return file;
}

// Edges padded as TurboJPEG pads them, on sides of whole blocks or not, and the DCT it picks
// for the quality: the file is TurboJPEG's own.
TEST(EncodeJpeg, IsTurboJpegsFileOfThePixels) {
  for (const Size& size : kSizes)
    for (const int quality : {40, 88, 96, 100}) {
      const Bytes px = pixels(size.width, size.height, size.height);
      const auto ours = encode_jpeg(px, size.width, size.height, static_cast<std::uint8_t>(quality));
      ASSERT_TRUE(ours.has_value());
      EXPECT_EQ(*ours, turbojpeg_file(px, size.width, size.height, quality))
          << size.width << "x" << size.height << " at " << quality;
    }
}

// The whole resize is the reference; the banded pass produces the same output c.band rows at a
// time from the given first row, the last band being shorter: for 1080 rows in bands of 16, the
// band at row 1072 has 8 rows.
TEST(ResizeBgrxRows, BandsAreTheWholeResizesRows) {
  struct Case {
    Size in, out;
    std::uint32_t band;
  };
  const Case cases[] = {{{2560, 1440}, {1920, 1080}, 16}, {{333, 201}, {100, 61}, 7}, {{64, 64}, {64, 64}, 5},
                        {{40, 30}, {2, 2}, 1}};
  for (const Case& c : cases) {
    const Bytes in = pixels(c.in.width, c.in.height, 3);
    Bytes whole(std::size_t{c.out.width} * c.out.height * 4);
    ASSERT_TRUE(resample::resize_bgra(in, c.in.width, c.in.height, whole, c.out.width, c.out.height,
                                      resample::Kernels::best, resample::Alpha::ignored));
    Bytes banded(whole.size());
    // 61 output rows in bands of 7 end with a band of 5 rows at row 56.
    for (std::uint32_t first = 0; first < c.out.height; first += c.band) {
      const std::uint32_t rows = std::min(c.band, c.out.height - first);
      const std::span<std::uint8_t> out =
          std::span(banded).subspan(std::size_t{first} * c.out.width * 4, std::size_t{rows} * c.out.width * 4);
      ASSERT_TRUE(resample::resize_bgrx_rows(in, c.in.width, c.in.height, out, c.out.width, c.out.height, first));
    }
    // Compare colours only: the fourth byte of an ignored alpha is unspecified.
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (i % 4 == 3) continue;
      ASSERT_EQ(banded[i], whole[i]) << c.in.width << "x" << c.in.height << " byte " << i;
    }
  }
}

// The output span fixes the row count: two_rows holds two rows of width 4 (32 bytes), so starting
// at row 2 of 4 fits, while 3 or 4 runs past the last row.
TEST(ResizeBgrxRows, RefusesRowsOutsideTheImage) {
  const Bytes in = pixels(8, 8, 1);
  // odd is 19 bytes, not a multiple of one 16-byte row, and Bytes(10) is far short of the 8 * 8 *
  // 4 bytes of input.
  Bytes two_rows(4 * 4 * 2), odd(4 * 4 + 3);
  EXPECT_TRUE(resample::resize_bgrx_rows(in, 8, 8, two_rows, 4, 4, 2));
  EXPECT_FALSE(resample::resize_bgrx_rows(in, 8, 8, two_rows, 4, 4, 3)) << "past the last row";
  EXPECT_FALSE(resample::resize_bgrx_rows(in, 8, 8, two_rows, 4, 4, 4));
  EXPECT_FALSE(resample::resize_bgrx_rows(in, 8, 8, odd, 4, 4, 0)) << "not a whole number of rows";
  EXPECT_FALSE(resample::resize_bgrx_rows(in, 8, 8, {}, 4, 4, 0)) << "no row";
  EXPECT_FALSE(resample::resize_bgrx_rows(Bytes(10), 8, 8, two_rows, 4, 4, 0)) << "short input";
}

// Scaled a band at a time into the planes, a frame is the file of the scaled image.
TEST(EncodeJpegFitted, IsTheFileOfTheScaledImage) {
  // Each size is fitted into a 1920 by 540 box, with and without opaque alpha; the banded encoder
  // must give exactly the file of scale_into followed by encode_jpeg at quality 88.
  const Size sizes[] = {{2560, 1440}, {3840, 2160}, {1001, 777}, {70, 33}, {1920, 1080}};
  for (const Size& size : sizes) {
    const Bytes px = pixels(size.width, size.height, size.width);
    for (const bool opaque : {true, false}) {
      const BgraView view{px, size.width, size.height, opaque};
      BgraImage scaled;
      scale_into(view, 1920, 540, scaled);
      const auto want = encode_jpeg(scaled.bytes, scaled.width, scaled.height, 88);
      const auto got = encode_jpeg_fitted(view, 1920, 540, 88);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(*got, *want) << size.width << "x" << size.height << (opaque ? " opaque" : " with alpha");
    }
  }
}

}  // namespace
}  // namespace drav_desktop_lib
