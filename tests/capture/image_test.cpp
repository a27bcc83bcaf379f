// Scaling to a box, JPEG encoding and thumbnail data URLs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/image.hpp"

namespace drav_desktop_lib {

void PrintTo(const ImageSize& size, std::ostream* os) { *os << size.width << "x" << size.height; }

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
            std::uint8_t a = 255) {
  Bytes px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = a;
  }
  return px;
}

Bytes random_image(std::uint32_t w, std::uint32_t h, bool opaque, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(byte(gen));
  if (opaque)
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

// --- the size rules -------------------------------------------------------------------------

struct FitCase {
  std::uint32_t w, h, bw, bh;
  ImageSize want;
};

std::ostream& operator<<(std::ostream& os, const FitCase& c) {
  return os << c.w << "x" << c.h << " into " << c.bw << "x" << c.bh;
}

class FitSizeTest : public testing::TestWithParam<FitCase> {};

TEST_P(FitSizeTest, GivesTheSize) {
  const FitCase& c = GetParam();
  EXPECT_EQ(fit_size(c.w, c.h, c.bw, c.bh), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FitSizeTest,
    testing::Values(
        // A video box of 1080 rows, and thumbnails.
        FitCase{2560, 1440, 3840, 1080, {1920, 1080}}, FitCase{1920, 1080, 3840, 1080, {1920, 1080}},
        FitCase{1366, 768, 853, 240, {426, 240}}, FitCase{3840, 2160, 320, 320, {320, 180}},
        FitCase{5120, 1440, 3840, 1080, {3840, 1080}}, FitCase{1280, 720, 3840, 1080, {1280, 720}},
        // Never enlarged; odd sides rounded down to even even when the image fits.
        FitCase{640, 480, 7680, 2160, {640, 480}}, FitCase{101, 57, 320, 320, {100, 56}},
        FitCase{1001, 1001, 1000, 5000, {1000, 1000}},
        // A side below 3 becomes 2, which may enlarge a side of 1.
        FitCase{1, 100, 320, 320, {2, 100}}, FitCase{1, 1, 320, 320, {2, 2}}, FitCase{2, 2, 80, 80, {2, 2}},
        FitCase{3, 3, 320, 320, {2, 2}}, FitCase{10000, 10, 80, 80, {80, 2}},
        // Degenerate boxes and images: a 0 box gives 2 x 2; 0 / 0 takes the other quotient.
        FitCase{100, 50, 0, 0, {2, 2}}, FitCase{100, 50, 0, 1000, {2, 2}}, FitCase{0, 0, 320, 320, {2, 2}},
        FitCase{0, 100, 0, 50, {2, 50}}, FitCase{0, 0, 0, 0, {2, 2}},
        // The whole 32-bit range.
        FitCase{4294967295u, 1, 4294967295u, 4294967295u, {4294967294u, 2}},
        FitCase{4294967295u, 4294967295u, 1000, 1000, {1000, 1000}}));

// --- scaling --------------------------------------------------------------------------------

TEST(ScaleToFit, UnchangedSizeIsAPlainCopy) {
  const Bytes px = random_image(1920, 1080, false, 1);
  const BgraImage out = scale_to_fit(px, 1920, 1080, 3840, 1080);
  EXPECT_EQ(out.width, 1920u);
  EXPECT_EQ(out.height, 1080u);
  EXPECT_EQ(out.bytes, px);
}

TEST(ScaleToFit, MinimisedWindowPictureStaysTwoByTwoZeros) {
  const Bytes zeros(16, 0);
  for (std::uint32_t box : {80u, 320u, 640u}) {
    const BgraImage out = scale_to_fit(zeros, 2, 2, box, box);
    EXPECT_EQ(out.width, 2u);
    EXPECT_EQ(out.height, 2u);
    EXPECT_EQ(out.bytes, zeros);
  }
}

TEST(ScaleToFit, ShortOrEmptyInputComesBackUnchanged) {
  const Bytes short_buffer(100 * 100 * 4 - 1, 7);
  const BgraImage a = scale_to_fit(short_buffer, 100, 100, 50, 50);
  EXPECT_EQ(a.width, 100u);
  EXPECT_EQ(a.height, 100u);
  EXPECT_EQ(a.bytes, short_buffer);

  const BgraImage b = scale_to_fit({}, 0, 0, 320, 320);  // resampling nothing fails: the input
  EXPECT_EQ(b.width, 0u);
  EXPECT_EQ(b.height, 0u);
  EXPECT_TRUE(b.bytes.empty());
}

TEST(ScaleToFit, LongerBufferIsReadOnlyUpToItsSize) {
  Bytes px = solid(4, 4, 10, 20, 30);
  px.resize(px.size() + 64, 0xEE);  // trailing bytes must not reach the result
  const BgraImage out = scale_to_fit(px, 4, 4, 2, 2);
  EXPECT_EQ(out.bytes, solid(2, 2, 10, 20, 30));
}

// A stream scales every frame into the same image: after the first frame no allocation, and each
// frame's bytes are its own, however the image was sized before.
TEST(ScaleInto, KeepsItsStorageAndGivesScaleToFitsBytes) {
  const Bytes first = random_image(64, 48, false, 5), second = random_image(64, 48, false, 6);
  BgraImage out;
  scale_into({first, 64, 48}, 32, 32, out);
  EXPECT_EQ(out.bytes, scale_to_fit(first, 64, 48, 32, 32).bytes);
  const std::uint8_t* storage = out.bytes.data();
  scale_into({second, 64, 48}, 32, 32, out);
  EXPECT_EQ(out.bytes.data(), storage);
  EXPECT_EQ(out.bytes, scale_to_fit(second, 64, 48, 32, 32).bytes);

  // Another size, then an unchanged one (a copy), then the first again.
  const Bytes small = random_image(8, 6, false, 7);
  scale_into({small, 8, 6}, 32, 32, out);
  EXPECT_EQ(out.width, 8u);
  EXPECT_EQ(out.bytes, small);
  scale_into({first, 64, 48}, 32, 32, out);
  EXPECT_EQ(out.width, 32u);
  EXPECT_EQ(out.bytes, scale_to_fit(first, 64, 48, 32, 32).bytes);
}

TEST(ScaleToFit, SolidColourStaysExact) {
  struct Size {
    std::uint32_t w, h, bw, bh;
  };
  for (const Size s : {Size{2560, 1440, 3840, 1080}, Size{1366, 768, 853, 240}, Size{3840, 2160, 80, 80},
                       Size{101, 57, 320, 320}, Size{1, 100, 320, 320}, Size{7, 3, 320, 320}}) {
    const Bytes px = solid(s.w, s.h, 1, 128, 255);
    const BgraImage out = scale_to_fit(px, s.w, s.h, s.bw, s.bh);
    EXPECT_EQ(out.bytes, solid(out.width, out.height, 1, 128, 255)) << s.w << "x" << s.h;
  }
}

// Each output is the kernel-weighted mean of the inputs under it: the triangle over a
// reduction of 2 reaches two pixels either side, so 4 -> 2 weighs the pixels 3:3:1 (the
// fourth sits 2.5 pixels from the centre, outside the kernel).
TEST(ScaleToFit, FourByFourToTwoByTwoGivesTheKernelMeans) {
  const std::uint8_t ramp[4] = {0, 70, 140, 210};
  Bytes px(4 * 4 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      std::uint8_t* p = px.data() + (y * 4 + x) * 4;
      p[0] = ramp[x];  // blue varies across
      p[1] = ramp[y];  // green varies down
      p[2] = 33;
      p[3] = 255;
    }
  const BgraImage out = scale_to_fit(px, 4, 4, 2, 2);
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 2u);
  // (3*0 + 3*70 + 140) / 7 = 50 and (70 + 3*140 + 3*210) / 7 = 160.
  const Bytes want = {50, 50, 33, 255, 160, 50, 33, 255, 50, 160, 33, 255, 160, 160, 33, 255};
  EXPECT_EQ(out.bytes, want);
}

TEST(ScaleToFit, TransparentColourDoesNotBleed) {
  // A transparent red pixel beside opaque blue: filtered with alpha premultiplied, the red
  // carries no weight, so the colour stays pure blue while alpha falls.
  Bytes px = solid(4, 1, 255, 0, 0);
  px[0] = 0;
  px[1] = 0;
  px[2] = 255;
  px[3] = 0;
  const BgraImage out = scale_to_fit(px, 4, 1, 2, 320);
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 2u);
  for (std::uint32_t y = 0; y < 2; ++y) {
    const std::uint8_t* left = out.bytes.data() + y * 8;
    EXPECT_EQ(left[0], 255) << "blue";
    EXPECT_EQ(left[2], 0) << "red leaked in";
    EXPECT_NEAR(left[3], (3 * 0 + 3 * 255 + 255) / 7.0, 1) << "alpha";
    EXPECT_EQ(left[7], 255) << "right pixel alpha";
  }
}

// --- JPEG -------------------------------------------------------------------------------------

struct Decoded {
  int width = 0, height = 0;
  Bytes bgra;
};

std::optional<Decoded> decode(const Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  Decoded d;
  int subsamp = 0, colorspace = 0;
  std::optional<Decoded> result;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsamp, &colorspace) == 0) {
    d.bgra.resize(std::size_t(d.width) * d.height * 4);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), d.bgra.data(), d.width, 0, d.height, TJPF_BGRA, 0) == 0)
      result = std::move(d);
  }
  tjDestroy(tj);
  return result;
}

TEST(EncodeJpeg, DecodesToTheSizeAndColours) {
  // Left half orange, right half teal, on 16-pixel block boundaries.
  const std::uint32_t w = 64, h = 48;
  Bytes px(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (y * w + x) * 4;
      const bool left = x < 32;
      p[0] = left ? 0x20 : 0xA0;
      p[1] = left ? 0x80 : 0x90;
      p[2] = left ? 0xF0 : 0x10;
      p[3] = 0x11;  // alpha is not encoded
    }
  const auto jpeg = encode_jpeg(px, w, h, 70);
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);
  const auto d = decode(*jpeg);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 64);
  EXPECT_EQ(d->height, 48);
  for (std::uint32_t y : {0u, 20u, 47u})
    for (std::uint32_t x : {2u, 20u, 44u, 62u}) {
      const std::uint8_t* got = d->bgra.data() + (y * w + x) * 4;
      const std::uint8_t* want = px.data() + (y * w + x) * 4;
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], want[c], 12) << "x " << x << " y " << y << " channel " << c;
    }
}

TEST(EncodeJpeg, MinimisedWindowPictureIsATwoByTwoBlackJpeg) {
  const auto jpeg = encode_jpeg(Bytes(16, 0), 2, 2, 70);
  ASSERT_TRUE(jpeg.has_value());
  const auto d = decode(*jpeg);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 2);
  EXPECT_EQ(d->height, 2);
  for (std::size_t i = 0; i < d->bgra.size(); i += 4)
    for (int c = 0; c < 3; ++c) EXPECT_LE(d->bgra[i + c], 2);
}

TEST(EncodeJpeg, HigherQualityKeepsMoreDetail) {
  const Bytes px = random_image(128, 96, true, 5);
  const auto low = encode_jpeg(px, 128, 96, 40);
  const auto high = encode_jpeg(px, 128, 96, 95);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
}

TEST(EncodeJpeg, RefusesWhatTheEncoderCannotTake) {
  EXPECT_FALSE(encode_jpeg(Bytes(4 * 4 * 4 - 1), 4, 4, 70).has_value()) << "short buffer";
  EXPECT_FALSE(encode_jpeg({}, 0, 4, 70).has_value());
  EXPECT_FALSE(encode_jpeg({}, 4, 0, 70).has_value());
  EXPECT_FALSE(encode_jpeg(Bytes(65536 * 4), 65536, 1, 70).has_value()) << "beyond JPEG's 16-bit sides";
  EXPECT_FALSE(encode_jpeg(Bytes(16 * 4), 4, 4, 101).has_value()) << "quality above 100";
  EXPECT_TRUE(encode_jpeg(Bytes(4 * 4 * 4 + 9), 4, 4, 70).has_value()) << "a longer buffer is fine";
}

TEST(EncodeJpeg, LargerThanAnyFrameStillEncodes) {
  // 6000 x 3800 needs a worst-case buffer above what a thread keeps: the one-off path.
  const Bytes px = solid(6000, 3800, 10, 200, 90);
  const auto jpeg = encode_jpeg(px, 6000, 3800, 70);
  ASSERT_TRUE(jpeg.has_value());
  const auto d = decode(*jpeg);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 6000);
  EXPECT_EQ(d->height, 3800);
  EXPECT_NEAR(d->bgra[1], 200, 4);
  // and the kept buffer still serves a small frame afterwards
  EXPECT_TRUE(encode_jpeg(solid(16, 16, 1, 2, 3), 16, 16, 70).has_value());
}

TEST(EncodeJpeg, ThreadsEncodeAtTheSameTime) {
  // Each thread keeps its own encoder: concurrent frames and thumbnails must not mix.
  std::vector<std::thread> threads;
  std::vector<int> ok(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t, &ok] {
      const std::uint32_t w = 40 + 16 * t, h = 30 + 8 * t;
      const Bytes px = solid(w, h, static_cast<std::uint8_t>(40 * t), 100, 200);
      for (int i = 0; i < 20; ++i) {
        const auto jpeg = encode_jpeg(px, w, h, 80);
        const auto d = jpeg ? decode(*jpeg) : std::nullopt;
        if (!d || d->width != int(w) || d->height != int(h) || std::abs(int(d->bgra[0]) - 40 * t) > 4) return;
      }
      ok[t] = 1;
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
}

// --- data URL ---------------------------------------------------------------------------------

TEST(JpegDataUrl, StandardBase64WithPadding) {
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},  // both extra characters
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    const Bytes bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(jpeg_data_url(bytes), "data:image/jpeg;base64," + c.want) << c.bytes;
  }
}

TEST(JpegDataUrl, LongInputHasNoLineBreaksAndRoundTrips) {
  const Bytes bytes = random_image(100, 50, false, 9);  // 20,000 bytes
  const std::string url = jpeg_data_url(bytes);
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0);
  const std::string body = url.substr(prefix.size());
  EXPECT_EQ(body.size(), 4 * ((bytes.size() + 2) / 3));
  EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
  Bytes back(body.size());
  const int n = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(body.data()),
                                static_cast<int>(body.size()));
  ASSERT_GE(n, 0);
  back.resize(static_cast<std::size_t>(n) - (body.ends_with("==") ? 2 : body.ends_with("=") ? 1 : 0));
  EXPECT_EQ(back, bytes);
}

}  // namespace
}  // namespace drav_desktop_lib
