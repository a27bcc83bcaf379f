// The resampler's pixel loops in NEON, which every aarch64 processor has.
#include "capture/resample_kernels.hpp"

#ifdef DRAV_RESAMPLE_NEON

#include <arm_neon.h>

namespace drav_desktop_lib::resample {

namespace {

// Two pixels' rounded channels (B G R A each) into one paired vector (B0 B1 G0 G1 R0 R1 A0 A1).
inline int16x8_t to_pair(uint16x4_t a, uint16x4_t b) {
  const uint16x4x2_t zipped = vzip_u16(a, b);
  return vreinterpretq_s16_u16(vcombine_u16(zipped.val[0], zipped.val[1]));
}

// Each row widened to 16 bits and multiplied by its weight into 32-bit sums, 16 bytes (four
// pixels) at a time. The weights are at most 1 << 14 and the values at most 255 << 7: unsigned
// arithmetic gives the same sums.
void vertical_bytes(const std::uint8_t* const* rows, const Taps& taps, std::uint32_t y, std::int16_t* out,
                    std::uint32_t width) {
  const std::uint32_t n = taps.count[y];
  const std::int16_t* weights = taps.weights.data() + std::size_t{y} * taps.stride;
  std::uint32_t p = 0;
  for (; p + 4 <= width; p += 4) {
    const std::size_t i = std::size_t{p} * 4;
    uint32x4_t a0 = vdupq_n_u32(0), a1 = a0, a2 = a0, a3 = a0;
    for (std::uint32_t k = 0; k < n; ++k) {
      const uint8x16_t r = vld1q_u8(rows[k] + i);
      const auto w = static_cast<std::uint16_t>(weights[k]);
      const uint16x8_t lo = vmovl_u8(vget_low_u8(r));
      const uint16x8_t hi = vmovl_high_u8(r);
      a0 = vmlal_n_u16(a0, vget_low_u16(lo), w);
      a1 = vmlal_high_n_u16(a1, lo, w);
      a2 = vmlal_n_u16(a2, vget_low_u16(hi), w);
      a3 = vmlal_high_n_u16(a3, hi, w);
    }
    vst1q_s16(out + i, to_pair(vrshrn_n_u32(a0, kShiftFromBytes), vrshrn_n_u32(a1, kShiftFromBytes)));
    vst1q_s16(out + i + 8, to_pair(vrshrn_n_u32(a2, kShiftFromBytes), vrshrn_n_u32(a3, kShiftFromBytes)));
  }
  vertical_tail(rows, taps, y, out, p, width);
}

// 16-bit rows (0 to 255 << 7), two pixels at a time.
void vertical_words(const std::int16_t* const* rows, const Taps& taps, std::uint32_t y, std::int16_t* out,
                    std::uint32_t width) {
  const std::uint32_t n = taps.count[y];
  const std::int16_t* weights = taps.weights.data() + std::size_t{y} * taps.stride;
  std::uint32_t p = 0;
  for (; p + 2 <= width; p += 2) {
    const std::size_t i = std::size_t{p} * 4;
    uint32x4_t a0 = vdupq_n_u32(0), a1 = a0;
    for (std::uint32_t k = 0; k < n; ++k) {
      const uint16x8_t r = vreinterpretq_u16_s16(vld1q_s16(rows[k] + i));
      const auto w = static_cast<std::uint16_t>(weights[k]);
      a0 = vmlal_n_u16(a0, vget_low_u16(r), w);
      a1 = vmlal_high_n_u16(a1, r, w);
    }
    vst1q_s16(out + i, to_pair(vrshrn_n_u32(a0, kShiftFromWords), vrshrn_n_u32(a1, kShiftFromWords)));
  }
  vertical_tail(rows, taps, y, out, p, width);
}

// Output x's channel sums (B G R A): each pair of taps is one load from the paired line and two
// widening multiply-adds with (w0 w1) four times; a pairwise add joins the two taps at the end.
template <std::uint32_t kPairs>  // 0: read from the taps
inline int32x4_t one_output(const std::int16_t* in, const Taps& taps, std::uint32_t x) {
  const std::uint32_t pairs = kPairs != 0 ? kPairs : taps.pairs();
  const std::int16_t* p = in + std::size_t{taps.first[x]} * 4;
  const std::int16_t* w = taps.repeated.data() + std::size_t{x} * pairs * 8;
  int32x4_t lo = vdupq_n_s32(0), hi = lo;
  for (std::uint32_t j = 0; j < pairs; ++j) {
    const int16x8_t v = vld1q_s16(p + 8 * j);
    const int16x8_t wv = vld1q_s16(w + 8 * j);
    lo = vmlal_s16(lo, vget_low_s16(v), vget_low_s16(wv));
    hi = vmlal_high_s16(hi, v, wv);
  }
  return vpaddq_s32(lo, hi);
}

template <std::uint32_t kPairs>
void horizontal_bytes_n(const std::int16_t* in, const Taps& taps, std::uint8_t* out,
                        std::uint32_t out_width) {
  std::uint32_t x = 0;
  for (; x + 2 <= out_width; x += 2) {
    const int16x4_t a = vmovn_s32(vrshrq_n_s32(one_output<kPairs>(in, taps, x), kShiftToBytes));
    const int16x4_t b = vmovn_s32(vrshrq_n_s32(one_output<kPairs>(in, taps, x + 1), kShiftToBytes));
    vst1_u8(out + 4 * std::size_t{x}, vqmovun_s16(vcombine_s16(a, b)));
  }
  if (x < out_width) {
    const int16x4_t a = vmovn_s32(vrshrq_n_s32(one_output<kPairs>(in, taps, x), kShiftToBytes));
    const uint8x8_t bytes = vqmovun_s16(vcombine_s16(a, a));
    vst1_lane_u32(reinterpret_cast<std::uint32_t*>(out + 4 * std::size_t{x}), vreinterpret_u32_u8(bytes), 0);
  }
}

template <std::uint32_t kPairs>
void horizontal_words_n(const std::int16_t* in, const Taps& taps, std::int16_t* out,
                        std::uint32_t out_width) {
  for (std::uint32_t x = 0; x < out_width; ++x)
    vst1_s16(out + 4 * std::size_t{x}, vrshrn_n_s32(one_output<kPairs>(in, taps, x), kBits));
}

void horizontal_bytes(const std::int16_t* in, const Taps& taps, std::uint8_t* out, std::uint32_t out_width) {
  switch (taps.pairs()) {
    case 1:
      return horizontal_bytes_n<1>(in, taps, out, out_width);
    case 2:
      return horizontal_bytes_n<2>(in, taps, out, out_width);
    case 3:
      return horizontal_bytes_n<3>(in, taps, out, out_width);
    default:
      return horizontal_bytes_n<0>(in, taps, out, out_width);
  }
}

void horizontal_words(const std::int16_t* in, const Taps& taps, std::int16_t* out, std::uint32_t out_width) {
  switch (taps.pairs()) {
    case 2:
      return horizontal_words_n<2>(in, taps, out, out_width);
    default:
      return horizontal_words_n<0>(in, taps, out, out_width);
  }
}

}  // namespace

const KernelSet& neon_kernels() {
  static constexpr KernelSet kernels{
      vertical_bytes,
      vertical_words,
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

#endif
