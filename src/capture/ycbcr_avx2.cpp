// The YCbCr conversion in AVX2, chosen at run time where the processor has it. Only the
// functions marked with the target attribute use AVX2.
#include "capture/ycbcr_kernels.hpp"

#ifdef DRAV_YCBCR_X86

#include <immintrin.h>

#define DRAV_AVX2 __attribute__((target("avx2")))

namespace drav_desktop_lib::ycbcr {

namespace {

// Two 16-bit constants in every 32-bit element: (low, high), as _mm256_madd_epi16 pairs them.
DRAV_AVX2 inline __m256i pair(std::int32_t low, std::int32_t high) {
  return _mm256_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(high) << 16) |
                                                     (static_cast<std::uint32_t>(low) & 0xFFFF)));
}

struct Matrix {
  __m256i y_rg, y_bg, cb_rg, cr_bg, half, chroma_bias, byte;
};

// kYg does not fit in 16 bits: it is applied as half of it twice, once beside R and once beside B.
DRAV_AVX2 inline Matrix matrix() {
  static_assert(kYg % 2 == 0);
  return {pair(kYr, kYg / 2),   pair(kYb, kYg / 2),           pair(kCbR, kCbG),       pair(kCrB, kCrG),
          _mm256_set1_epi32(kHalf), _mm256_set1_epi32(kChromaBias), _mm256_set1_epi32(0xFF)};
}

struct Ycc8 {
  __m256i y, cb, cr;  // eight pixels, one 32-bit value each
};

// Eight pixels B G R x, one in each 32-bit element. R beside G and B beside G in 16 bits each
// give every product from two multiply-adds; Cb's B and Cr's R weigh exactly one half (a shift).
DRAV_AVX2 inline Ycc8 convert(__m256i px, const Matrix& m) {
  const __m256i b = _mm256_and_si256(px, m.byte);
  const __m256i r = _mm256_and_si256(_mm256_srli_epi32(px, 16), m.byte);
  const __m256i g_high = _mm256_and_si256(_mm256_slli_epi32(px, 8), _mm256_slli_epi32(m.byte, 16));
  const __m256i rg = _mm256_or_si256(r, g_high);
  const __m256i bg = _mm256_or_si256(b, g_high);
  const __m256i y = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg, m.y_rg), _mm256_madd_epi16(bg, m.y_bg)),
                                     m.half);
  const __m256i cb = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg, m.cb_rg), _mm256_slli_epi32(b, 15)),
                                      m.chroma_bias);
  const __m256i cr = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(bg, m.cr_bg), _mm256_slli_epi32(r, 15)),
                                      m.chroma_bias);
  return {_mm256_srli_epi32(y, kScaleBits), _mm256_srai_epi32(cb, kScaleBits), _mm256_srai_epi32(cr, kScaleBits)};
}

inline const __m256i* at(const std::uint8_t* p) { return reinterpret_cast<const __m256i*>(p); }

// Packs four vectors of eight 32-bit values (0 to 255) into 32 bytes in their order. The packs
// work within 128-bit lanes; the permutation puts the four-value groups back in place.
DRAV_AVX2 inline __m256i pack_bytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i words = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
  return _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The 2x2 means of one channel over 32 pixels of two rows: 16 samples as 16 bytes. hadd sums
// neighbours within lanes, so the sums come as samples 0 1 4 5 2 3 6 7 (and 8 up alike), each
// position alternating even and odd, which is the order the rounding bias alternates in.
DRAV_AVX2 inline __m128i means(const __m256i (&top)[4], const __m256i (&bottom)[4]) {
  const __m256i bias = _mm256_setr_epi32(1, 2, 1, 2, 1, 2, 1, 2);
  __m256i sums[2];
  for (int k = 0; k < 2; ++k) {
    const __m256i left = _mm256_add_epi32(top[2 * k], bottom[2 * k]);
    const __m256i right = _mm256_add_epi32(top[2 * k + 1], bottom[2 * k + 1]);
    sums[k] = _mm256_srli_epi32(_mm256_add_epi32(_mm256_hadd_epi32(left, right), bias), 2);
  }
  const __m256i words = _mm256_permutevar8x32_epi32(_mm256_packus_epi32(sums[0], sums[1]),
                                                    _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0b1000);
  return _mm256_castsi256_si128(bytes);
}

}  // namespace

DRAV_AVX2 void row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                             std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* cb, std::uint8_t* cr) {
  const Matrix m = matrix();
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i yt[4], yb[4], cbt[4], cbb[4], crt[4], crb[4];
    for (int k = 0; k < 4; ++k) {
      const Ycc8 t = convert(_mm256_loadu_si256(at(top + (std::size_t{x} + 8 * k) * 4)), m);
      const Ycc8 b = convert(_mm256_loadu_si256(at(bottom + (std::size_t{x} + 8 * k) * 4)), m);
      yt[k] = t.y, cbt[k] = t.cb, crt[k] = t.cr;
      yb[k] = b.y, cbb[k] = b.cb, crb[k] = b.cr;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top + x), pack_bytes(yt[0], yt[1], yt[2], yt[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom + x), pack_bytes(yb[0], yb[1], yb[2], yb[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + x / 2), means(cbt, cbb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + x / 2), means(crt, crb));
  }
  row_pair_tail(top, bottom, x, width, y_top, y_bottom, cb, cr);
}

}  // namespace drav_desktop_lib::ycbcr

#endif
