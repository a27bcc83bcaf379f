// The resampler's pixel loops in AVX2, chosen at run time where the processor has it. Only the
// functions marked with the target attribute use AVX2, so nothing else in the program does.
#include "capture/resample_kernels.hpp"

#ifdef DRAV_RESAMPLE_X86

#include <immintrin.h>

#include <cstring>

#define DRAV_AVX2 __attribute__((target("avx2")))

namespace drav_desktop_lib::resample {

namespace {

// Per 128-bit lane: channel sums of two neighbouring pixels into one paired vector.
template <int kShift>
DRAV_AVX2 inline __m256i to_pairs(__m256i a, __m256i b) {
  a = _mm256_srai_epi32(a, kShift);
  b = _mm256_srai_epi32(b, kShift);
  return _mm256_packs_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
}

DRAV_AVX2 inline __m256i rounding(int shift) { return _mm256_set1_epi32(std::int32_t{1} << (shift - 1)); }

// (w0 w1) of a pair of taps in every 32-bit element.
DRAV_AVX2 inline __m256i pair_weights(const std::int16_t* repeated) {
  std::int32_t both;
  std::memcpy(&both, repeated, 4);
  return _mm256_set1_epi32(both);
}

inline const __m256i* at(const void* p) { return static_cast<const __m256i*>(p); }
inline const __m128i* at128(const void* p) { return static_cast<const __m128i*>(p); }

// As the SSE2 loop, 32 bytes (eight pixels) at a time. Unpacks work within lanes: the sums come
// out as pixels (0 | 4), (1 | 5), (2 | 6), (3 | 7), the pairs as (01 | 45) and (23 | 67).
template <std::uint32_t kPairs>  // 0: any number, read from the taps
DRAV_AVX2 void vertical_bytes_n(const std::uint8_t* const* rows, const Taps& taps, std::uint32_t y,
                                std::int16_t* out, std::uint32_t width) {
  const __m256i zero = _mm256_setzero_si256();
  const std::uint32_t pairs = kPairs != 0 ? kPairs : (taps.count[y] + 1) / 2;
  const std::int16_t* weights = taps.repeated.data() + std::size_t{y} * taps.pairs() * 8;
  std::uint32_t p = 0;
  for (; p + 8 <= width; p += 8) {
    const std::size_t i = std::size_t{p} * 4;
    __m256i a0 = rounding(kShiftFromBytes), a1 = a0, a2 = a0, a3 = a0;
    for (std::uint32_t j = 0; j < pairs; ++j) {
      const __m256i r0 = _mm256_loadu_si256(at(rows[2 * j] + i));
      const __m256i r1 = _mm256_loadu_si256(at(rows[2 * j + 1] + i));
      const __m256i w = pair_weights(weights + 8 * j);
      const __m256i lo = _mm256_unpacklo_epi8(r0, r1);
      const __m256i hi = _mm256_unpackhi_epi8(r0, r1);
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), w));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), w));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), w));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), w));
    }
    const __m256i q01 = to_pairs<kShiftFromBytes>(a0, a1);
    const __m256i q23 = to_pairs<kShiftFromBytes>(a2, a3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute2x128_si256(q01, q23, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), _mm256_permute2x128_si256(q01, q23, 0x31));
  }
  vertical_tail(rows, taps, y, out, p, width);
}

DRAV_AVX2 void vertical_bytes(const std::uint8_t* const* rows, const Taps& taps, std::uint32_t y,
                              std::int16_t* out, std::uint32_t width) {
  switch ((taps.count[y] + 1) / 2) {
    case 1:
      return vertical_bytes_n<1>(rows, taps, y, out, width);
    case 2:
      return vertical_bytes_n<2>(rows, taps, y, out, width);
    default:
      return vertical_bytes_n<0>(rows, taps, y, out, width);
  }
}

// 16-bit rows, four pixels at a time: the sums come out as (0 | 2) and (1 | 3), the pairs in order.
DRAV_AVX2 void vertical_words(const std::int16_t* const* rows, const Taps& taps, std::uint32_t y,
                              std::int16_t* out, std::uint32_t width) {
  const std::uint32_t n = taps.count[y];
  const std::int16_t* weights = taps.repeated.data() + std::size_t{y} * taps.pairs() * 8;
  std::uint32_t p = 0;
  for (; p + 4 <= width; p += 4) {
    const std::size_t i = std::size_t{p} * 4;
    __m256i a0 = rounding(kShiftFromWords), a1 = a0;
    for (std::uint32_t k = 0; k < n; k += 2) {
      const __m256i r0 = _mm256_loadu_si256(at(rows[k] + i));
      const __m256i r1 = _mm256_loadu_si256(at(rows[k + 1] + i));
      const __m256i w = pair_weights(weights + 4 * k);
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi16(r0, r1), w));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi16(r0, r1), w));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), to_pairs<kShiftFromWords>(a0, a1));
  }
  vertical_tail(rows, taps, y, out, p, width);
}

// Outputs x (low lane) and x + 1 (high lane), B G R A in 32 bits each, after the shift.
template <std::uint32_t kPairs, int kShift>  // kPairs 0: read from the taps
DRAV_AVX2 inline __m256i two_outputs(const std::int16_t* in, const Taps& taps, std::uint32_t x) {
  const std::uint32_t pairs = kPairs != 0 ? kPairs : taps.pairs();
  const std::int16_t* p0 = in + std::size_t{taps.first[x]} * 4;
  const std::int16_t* p1 = in + std::size_t{taps.first[x + 1]} * 4;
  const std::int16_t* w = taps.lanes.data() + std::size_t{x / 2} * pairs * 16;
  __m256i acc = rounding(kShift);
  for (std::uint32_t j = 0; j < pairs; ++j) {
    const __m256i px = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(at128(p0 + 8 * j))),
                                               _mm_loadu_si128(at128(p1 + 8 * j)), 1);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(px, _mm256_loadu_si256(at(w + 16 * j))));
  }
  return _mm256_srai_epi32(acc, kShift);
}

// packs/packus work within lanes: from (x | x+1), (x+2 | x+3), ... the pixels come out as
// (x, x+2, x+4, x+6 | x+1, x+3, x+5, x+7).
template <std::uint32_t kPairs>
DRAV_AVX2 void horizontal_bytes_n(const std::int16_t* in, const Taps& taps, std::uint8_t* out,
                                  std::uint32_t out_width) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::uint32_t x = 0;
  for (; x + 8 <= out_width; x += 8) {
    const __m256i ab = _mm256_packs_epi32(two_outputs<kPairs, kShiftToBytes>(in, taps, x),
                                          two_outputs<kPairs, kShiftToBytes>(in, taps, x + 2));
    const __m256i cd = _mm256_packs_epi32(two_outputs<kPairs, kShiftToBytes>(in, taps, x + 4),
                                          two_outputs<kPairs, kShiftToBytes>(in, taps, x + 6));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * std::size_t{x}),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order));
  }
  for (; x < out_width; x += 2) {  // the taps have a padding output past an odd width
    const __m256i a = two_outputs<kPairs, kShiftToBytes>(in, taps, x);
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, a), a);
    const auto first = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(packed));
    const auto second = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(packed, 1)));
    std::memcpy(out + 4 * std::size_t{x}, &first, 4);
    if (x + 1 < out_width) std::memcpy(out + 4 * std::size_t{x} + 4, &second, 4);
  }
}

template <std::uint32_t kPairs>
DRAV_AVX2 void horizontal_words_n(const std::int16_t* in, const Taps& taps, std::int16_t* out,
                                  std::uint32_t out_width) {
  std::uint32_t x = 0;
  for (; x + 4 <= out_width; x += 4) {
    const __m256i ab = _mm256_packs_epi32(two_outputs<kPairs, kBits>(in, taps, x),
                                          two_outputs<kPairs, kBits>(in, taps, x + 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * std::size_t{x}),
                        _mm256_permute4x64_epi64(ab, 0xD8));  // (x, x+2 | x+1, x+3) into order
  }
  for (; x < out_width; x += 2) {
    const __m256i a = two_outputs<kPairs, kBits>(in, taps, x);
    const __m256i both = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, a), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{x}), _mm256_castsi256_si128(both));
  }
}

DRAV_AVX2 void horizontal_bytes(const std::int16_t* in, const Taps& taps, std::uint8_t* out,
                                std::uint32_t out_width) {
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

DRAV_AVX2 void horizontal_words(const std::int16_t* in, const Taps& taps, std::int16_t* out,
                                std::uint32_t out_width) {
  switch (taps.pairs()) {
    case 2:
      return horizontal_words_n<2>(in, taps, out, out_width);
    default:
      return horizontal_words_n<0>(in, taps, out, out_width);
  }
}

}  // namespace

const KernelSet& avx2_kernels() {
  // Premultiplying takes little of the time: the SSE2 loops serve.
  static constexpr KernelSet kernels{vertical_bytes,   vertical_words,   horizontal_bytes,
                                     horizontal_words, premultiply_sse2, unpremultiply_sse2};
  return kernels;
}

}  // namespace drav_desktop_lib::resample

#endif
