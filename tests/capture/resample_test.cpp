// The resampler's kernels against a double-precision convolution with the same filter, and
// against each other. Every kernel that this processor runs is tested, not only the one that
// `best` picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "capture/resample.hpp"

namespace drav_desktop_lib {
namespace {

using resample::Kernels;
using Bytes = std::vector<std::uint8_t>;

// swscale's bilinear, the packaged peer, errs by 0.045 levels on average at 4:3.
constexpr double kMeanErrorBound = 0.045;

std::string name_of(Kernels k) {
  switch (k) {
    case Kernels::best:
      return "best";
    case Kernels::portable:
      return "portable";
    case Kernels::sse2:
      return "sse2";
    case Kernels::avx2:
      return "avx2";
    case Kernels::neon:
      return "neon";
  }
  return "?";
}

std::vector<Kernels> runnable() {
  std::vector<Kernels> all;
  for (Kernels k : {Kernels::portable, Kernels::sse2, Kernels::avx2, Kernels::neon})
    if (resample::available(k)) all.push_back(k);
  return all;
}

// Random colours; alpha 255, or 0 for about one pixel in ten and min_alpha to 255 for the rest.
Bytes random_image(std::uint32_t w, std::uint32_t h, bool opaque, unsigned seed, int min_alpha = 8) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255), alpha(min_alpha, 255), tenth(0, 9);
  Bytes px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    for (int c = 0; c < 3; ++c) px[i + c] = static_cast<std::uint8_t>(byte(gen));
    px[i + 3] = opaque ? 255 : static_cast<std::uint8_t>(tenth(gen) == 0 ? 0 : alpha(gen));
  }
  return px;
}

// A straightforward double-precision 2-D convolution with the same kernel, colours premultiplied:
// B G R and A of each output, unrounded.
std::vector<double> reference_resize(const Bytes& in, std::uint32_t w, std::uint32_t h, std::uint32_t ow,
                                     std::uint32_t oh) {
  auto weights = [](std::uint32_t n, std::uint32_t on, std::uint32_t i) {
    const double scale = double(n) / on, fs = std::max(scale, 1.0), centre = (i + 0.5) * scale;
    std::vector<double> wt(n, 0.0);
    double total = 0;
    for (std::uint32_t x = 0; x < n; ++x) {
      const double t = std::fabs((x + 0.5 - centre) / fs);
      wt[x] = t < 1 ? 1 - t : 0;
      total += wt[x];
    }
    for (double& v : wt) v /= total;
    return wt;
  };
  std::vector<double> out(std::size_t{ow} * oh * 4);
  for (std::uint32_t oy = 0; oy < oh; ++oy) {
    const auto wy = weights(h, oh, oy);
    for (std::uint32_t ox = 0; ox < ow; ++ox) {
      const auto wx = weights(w, ow, ox);
      double acc[4] = {0, 0, 0, 0};
      for (std::uint32_t y = 0; y < h; ++y) {
        if (wy[y] == 0) continue;
        for (std::uint32_t x = 0; x < w; ++x) {
          if (wx[x] == 0) continue;
          const std::uint8_t* p = in.data() + (std::size_t{y} * w + x) * 4;
          const double k = wy[y] * wx[x], a = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) acc[c] += k * p[c] * a;
          acc[3] += k * p[3];
        }
      }
      double* o = out.data() + (std::size_t{oy} * ow + ox) * 4;
      for (int c = 0; c < 3; ++c) o[c] = acc[3] > 0 ? std::min(255.0, acc[c] * 255.0 / acc[3]) : 0.0;
      o[3] = acc[3];
    }
  }
  return out;
}

struct ResizeCase {
  std::uint32_t w, h, ow, oh;
};

std::ostream& operator<<(std::ostream& os, const ResizeCase& c) {
  return os << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh;
}

const ResizeCase kCases[] = {
    {64, 48, 48, 36},    // 4:3 reduction, both ways
    {128, 72, 96, 54},   // 4:3, rows long enough for every vector loop
    {80, 40, 40, 20},    // 2:1: every output's taps start at an odd pixel
    {101, 57, 100, 56},  // odd sides to the even below
    {200, 120, 20, 12},  // wide kernel (10 pixels)
    {97, 61, 33, 61},    // width only, to an odd width
    {61, 97, 61, 34},    // height only
    {1, 9, 2, 8},        // a side of 1 widened to 2
    {37, 5, 2, 2},       // odd widths, tails of every kernel
    {19, 3, 7, 2},       // odd output width below one vector
    {6, 5, 1, 3},        // one output column: only the padding output beside it
};

class EveryKernel : public testing::TestWithParam<std::tuple<Kernels, ResizeCase>> {
 protected:
  Kernels kernels() const { return std::get<0>(GetParam()); }
  const ResizeCase& size() const { return std::get<1>(GetParam()); }

  Bytes resize(const Bytes& in, Kernels k) const {
    const ResizeCase& c = size();
    Bytes out(std::size_t{c.ow} * c.oh * 4);
    EXPECT_TRUE(resample::resize_bgra(in, c.w, c.h, out, c.ow, c.oh, k));
    return out;
  }
};

// More than 8 bits between the passes: on average far below one level of rounding, never more
// than one level off.
TEST_P(EveryKernel, OpaqueImagesMatchTheReference) {
  const ResizeCase& c = size();
  const Bytes in = random_image(c.w, c.h, true, c.w * 31 + c.h);
  const std::vector<double> want = reference_resize(in, c.w, c.h, c.ow, c.oh);
  const Bytes got = resize(in, kernels());
  double total = 0;
  long worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const long error = std::labs(long{got[i]} - std::lround(want[i]));
    total += static_cast<double>(error);
    worst = std::max(worst, error);
  }
  EXPECT_LE(total / static_cast<double>(got.size()), kMeanErrorBound);
  EXPECT_LE(worst, 1);
}

// Premultiplied in more than 8 bits: colours stay within 2 levels down to an alpha of 8, where
// one 8-bit premultiplied level is 32 levels of colour.
TEST_P(EveryKernel, TranslucentImagesMatchTheReference) {
  const ResizeCase& c = size();
  const Bytes in = random_image(c.w, c.h, false, c.w * 17 + c.h);
  const std::vector<double> want = reference_resize(in, c.w, c.h, c.ow, c.oh);
  const Bytes got = resize(in, kernels());
  for (std::size_t i = 0; i < got.size(); i += 4) {
    ASSERT_NEAR(got[i + 3], want[i + 3], 1) << "alpha of pixel " << i / 4;
    if (want[i + 3] < 8) continue;
    for (int ch = 0; ch < 3; ++ch)
      ASSERT_NEAR(got[i + ch], want[i + ch], 2)
          << "pixel " << i / 4 << " channel " << ch << ", alpha " << want[i + 3];
  }
}

// Low alphas alone, where the premultiplied values are smallest.
TEST_P(EveryKernel, FaintImagesKeepTheirColours) {
  const ResizeCase& c = size();
  Bytes in = random_image(c.w, c.h, false, c.w + 5 * c.h);
  for (std::size_t i = 3; i < in.size(); i += 4) in[i] = static_cast<std::uint8_t>(8 + in[i] % 8);
  const std::vector<double> want = reference_resize(in, c.w, c.h, c.ow, c.oh);
  const Bytes got = resize(in, kernels());
  for (std::size_t i = 0; i < got.size(); i += 4)
    for (int ch = 0; ch < 3; ++ch)
      ASSERT_NEAR(got[i + ch], want[i + ch], 2)
          << "pixel " << i / 4 << " channel " << ch << ", alpha " << want[i + 3];
}

TEST_P(EveryKernel, GivesExactlyThePortableBytes) {
  const ResizeCase& c = size();
  for (bool opaque : {true, false}) {
    const Bytes in = random_image(c.w, c.h, opaque, c.w + c.h, 0);
    EXPECT_EQ(resize(in, kernels()), resize(in, Kernels::portable)) << (opaque ? "opaque" : "translucent");
  }
}

// A grab's fourth byte is padding, zero or anything: ignored, it must not reach the colours, and
// the colours must be those of the same image made opaque.
TEST_P(EveryKernel, IgnoredAlphaGivesTheColoursOfTheOpaqueImage) {
  const ResizeCase& c = size();
  const Bytes opaque = random_image(c.w, c.h, true, 3 * c.w + c.h);
  const Bytes want = resize(opaque, kernels());
  for (const bool zeros : {true, false}) {
    Bytes padded = opaque;
    std::mt19937 gen(7);
    for (std::size_t i = 3; i < padded.size(); i += 4) padded[i] = zeros ? 0 : static_cast<std::uint8_t>(gen());
    Bytes got(want.size());
    ASSERT_TRUE(resample::resize_bgra(padded, c.w, c.h, got, c.ow, c.oh, kernels(), resample::Alpha::ignored));
    for (std::size_t i = 0; i < got.size(); i += 4)
      ASSERT_EQ((std::vector<int>{got[i], got[i + 1], got[i + 2]}),
                (std::vector<int>{want[i], want[i + 1], want[i + 2]}))
          << "pixel " << i / 4 << (zeros ? ", zero padding" : ", random padding");
  }
}

TEST_P(EveryKernel, SolidColourStaysExact) {
  const ResizeCase& c = size();
  for (std::uint8_t alpha : {std::uint8_t{255}, std::uint8_t{8}}) {
    Bytes in(std::size_t{c.w} * c.h * 4);
    for (std::size_t i = 0; i < in.size(); i += 4) {
      in[i] = 1;
      in[i + 1] = 128;
      in[i + 2] = 255;
      in[i + 3] = alpha;
    }
    const Bytes got = resize(in, kernels());
    for (std::size_t i = 0; i < got.size(); i += 4)
      ASSERT_EQ((std::vector<int>{got[i], got[i + 1], got[i + 2], got[i + 3]}),
                (std::vector<int>{1, 128, 255, alpha}))
          << "pixel " << i / 4 << ", alpha " << int(alpha);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, EveryKernel,
                         testing::Combine(testing::ValuesIn(runnable()), testing::ValuesIn(kCases)),
                         [](const testing::TestParamInfo<EveryKernel::ParamType>& info) {
                           const ResizeCase& c = std::get<1>(info.param);
                           return name_of(std::get<0>(info.param)) + "_" + std::to_string(c.w) + "x" +
                                  std::to_string(c.h) + "_to_" + std::to_string(c.ow) + "x" +
                                  std::to_string(c.oh);
                         });

// Each thread keeps what one change of size needs between calls: a second image of the same
// sizes must not see rows of the first. Five rows fit the ring of premultiplied rows whole.
TEST(ResizeBgra, ImagesOfTheSameSizesInTurnStaySeparate) {
  const Bytes images[2] = {random_image(37, 5, false, 1), random_image(37, 5, false, 2)};
  for (Kernels k : runnable()) {
    Bytes fresh[2], scratch(4 * 4 * 4);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(resample::resize_bgra(images[i], 37, 5, scratch, 4, 4, k));  // another size first
      fresh[i].resize(2 * 2 * 4);
      ASSERT_TRUE(resample::resize_bgra(images[i], 37, 5, fresh[i], 2, 2, k));
    }
    for (int i : {0, 1, 0}) {
      Bytes again(2 * 2 * 4);
      ASSERT_TRUE(resample::resize_bgra(images[i], 37, 5, again, 2, 2, k));
      EXPECT_EQ(again, fresh[i]) << name_of(k) << ", image " << i;
    }
  }
}

TEST(ResizeBgra, RefusesInconsistentSizes) {
  Bytes in(16 * 4), out(4 * 4);
  EXPECT_FALSE(resample::resize_bgra(in, 0, 4, out, 2, 2));
  EXPECT_FALSE(resample::resize_bgra(in, 4, 4, out, 0, 2));
  EXPECT_FALSE(resample::resize_bgra(in, 4, 5, out, 2, 2));
  EXPECT_FALSE(resample::resize_bgra(in, 4, 4, out, 2, 3));
  EXPECT_TRUE(resample::resize_bgra(in, 4, 4, out, 2, 2));
}

TEST(ResizeBgra, RefusesKernelsThatThisProcessorLacks) {
  Bytes in(16 * 4), out(4 * 4);
  for (Kernels k : {Kernels::best, Kernels::portable, Kernels::sse2, Kernels::avx2, Kernels::neon})
    EXPECT_EQ(resample::resize_bgra(in, 4, 4, out, 2, 2, k), resample::available(k)) << name_of(k);
  EXPECT_TRUE(resample::available(Kernels::best));
  EXPECT_TRUE(resample::available(Kernels::portable));
#if defined(__x86_64__)
  EXPECT_TRUE(resample::available(Kernels::sse2));
  EXPECT_FALSE(resample::available(Kernels::neon));
#elif defined(__aarch64__)
  EXPECT_TRUE(resample::available(Kernels::neon));
  EXPECT_FALSE(resample::available(Kernels::sse2));
#endif
}

}  // namespace
}  // namespace drav_desktop_lib
