// The resampler's pixel loops in plain C++: for processors without a vector kernel of their own,
// and for the pixels past the vector kernels' last whole vector.
#include <algorithm>

#include "capture/resample_kernels.hpp"

namespace drav_desktop_lib::resample {

namespace {

// Sums of `pixels` pixels from pixel p0 on (B G R A each) after the shift, into a paired line.
void write_paired(const std::int32_t* sums, std::uint32_t pixels, std::uint32_t p0, int shift,
                  std::int16_t* out) {
  std::uint32_t p = 0;
  if (p0 % 2 != 0)  // blocks begin at even pixels; an odd start takes the first pixel alone
    for (; p < 1 && p < pixels; ++p)
      for (int c = 0; c < 4; ++c)
        out[paired_index(p0 + p, c)] = static_cast<std::int16_t>(sums[4 * p + c] >> shift);
  for (; p + 2 <= pixels; p += 2) {
    std::int16_t* pair = out + paired_index(p0 + p, 0);
    for (int c = 0; c < 4; ++c) {
      pair[2 * c] = static_cast<std::int16_t>(sums[4 * p + c] >> shift);
      pair[2 * c + 1] = static_cast<std::int16_t>(sums[4 * p + 4 + c] >> shift);
    }
  }
  for (; p < pixels; ++p)
    for (int c = 0; c < 4; ++c)
      out[paired_index(p0 + p, c)] = static_cast<std::int16_t>(sums[4 * p + c] >> shift);
}

// Vertical sums of pixels [begin, end) in blocks, the rows' loop outside so that the compiler
// vectorises the inner one, then written out in pairs.
template <typename Value, int kShift>
void vertical_block(const Value* const* rows, const Taps& taps, std::uint32_t y, std::int16_t* out,
                    std::uint32_t begin, std::uint32_t end) {
  constexpr std::uint32_t kBlock = 128;  // pixels
  const std::int16_t* weights = taps.weights.data() + std::size_t{y} * taps.stride;
  std::int32_t acc[kBlock * 4];
  for (std::uint32_t p0 = begin; p0 < end; p0 += kBlock) {
    const std::uint32_t n = std::min(kBlock, end - p0) * 4;
    std::fill_n(acc, n, std::int32_t{1} << (kShift - 1));
    for (std::uint32_t k = 0; k < taps.count[y]; ++k) {
      const std::int32_t w = weights[k];
      const Value* row = rows[k] + std::size_t{p0} * 4;
      for (std::uint32_t i = 0; i < n; ++i) acc[i] += w * row[i];
    }
    write_paired(acc, n / 4, p0, kShift, out);
  }
}

template <typename Value, int kShift>
void vertical_all(const Value* const* rows, const Taps& taps, std::uint32_t y, std::int16_t* out,
                  std::uint32_t width) {
  vertical_block<Value, kShift>(rows, taps, y, out, 0, width);
}

// Output pixel x's four channel sums, a pair of taps at a time: in a paired line channel c of
// the pair's two pixels sits at 2c and 2c + 1.
void horizontal_sums(const std::int16_t* in, const Taps& taps, std::uint32_t x, std::int32_t sums[4]) {
  const std::int16_t* w = taps.weights.data() + std::size_t{x} * taps.stride;
  const std::int16_t* pair = in + std::size_t{taps.first[x]} * 4;
  std::int32_t acc[4] = {0, 0, 0, 0};
  for (std::uint32_t j = 0; j < taps.pairs(); ++j, pair += 8, w += 2)
    for (int c = 0; c < 4; ++c) acc[c] += w[0] * pair[2 * c] + w[1] * pair[2 * c + 1];
  std::copy_n(acc, 4, sums);
}

void horizontal_bytes(const std::int16_t* in, const Taps& taps, std::uint8_t* out, std::uint32_t out_width) {
  for (std::uint32_t x = 0; x < out_width; ++x) {
    std::int32_t sums[4];
    horizontal_sums(in, taps, x, sums);
    for (int c = 0; c < 4; ++c)
      out[4 * std::size_t{x} + c] =
          static_cast<std::uint8_t>(std::clamp(round_shift(sums[c], kShiftToBytes), 0, 255));
  }
}

void horizontal_words(const std::int16_t* in, const Taps& taps, std::int16_t* out, std::uint32_t out_width) {
  for (std::uint32_t x = 0; x < out_width; ++x) {
    std::int32_t sums[4];
    horizontal_sums(in, taps, x, sums);
    for (int c = 0; c < 4; ++c)
      out[4 * std::size_t{x} + c] = static_cast<std::int16_t>(round_shift(sums[c], kBits));
  }
}

}  // namespace

void premultiply_tail(const std::uint8_t* in, std::int16_t* out, std::uint32_t begin, std::uint32_t end) {
  for (std::size_t i = std::size_t{begin} * 4; i < std::size_t{end} * 4; i += 4) {
    const float a = in[i + 3];
    const float factor[4] = {a * kPremultiplyScale, a * kPremultiplyScale, a * kPremultiplyScale,
                             1 << kFraction};
    for (int c = 0; c < 4; ++c)
      out[i + c] = static_cast<std::int16_t>(static_cast<float>(in[i + c]) * factor[c] + 0.5f);
  }
}

// A colour is never above its alpha, so an alpha of 0 gives 0.
void unpremultiply_tail(const std::int16_t* in, std::uint8_t* out, std::uint32_t begin, std::uint32_t end) {
  for (std::size_t i = std::size_t{begin} * 4; i < std::size_t{end} * 4; i += 4) {
    const float s = 255.0f / std::max(static_cast<float>(in[i + 3]), 1.0f);
    const float factor[4] = {s, s, s, kUnpremultiplyAlpha};
    for (int c = 0; c < 4; ++c)
      out[i + c] =
          static_cast<std::uint8_t>(std::min(255.0f, static_cast<float>(in[i + c]) * factor[c] + 0.5f));
  }
}

void vertical_tail(const std::uint8_t* const* rows, const Taps& taps, std::uint32_t y, std::int16_t* out,
                   std::uint32_t begin, std::uint32_t end) {
  vertical_block<std::uint8_t, kShiftFromBytes>(rows, taps, y, out, begin, end);
}

void vertical_tail(const std::int16_t* const* rows, const Taps& taps, std::uint32_t y, std::int16_t* out,
                   std::uint32_t begin, std::uint32_t end) {
  vertical_block<std::int16_t, kShiftFromWords>(rows, taps, y, out, begin, end);
}

const KernelSet& portable_kernels() {
  static constexpr KernelSet kernels{
      vertical_all<std::uint8_t, kShiftFromBytes>,
      vertical_all<std::int16_t, kShiftFromWords>,
      horizontal_bytes,
      horizontal_words,
      [](const std::uint8_t* in, std::int16_t* out, std::uint32_t width) {
        premultiply_tail(in, out, 0, width);
      },
      [](const std::int16_t* in, std::uint8_t* out, std::uint32_t width) {
        unpremultiply_tail(in, out, 0, width);
      },
  };
  return kernels;
}

}  // namespace drav_desktop_lib::resample
