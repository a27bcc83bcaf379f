// The resampler's pixel loops in SSE2, which every x86-64 processor has.
#include "capture/resample_kernels.hpp"

#ifdef DRAV_RESAMPLE_X86

#include <emmintrin.h>

#include <cstring>

namespace drav_desktop_lib::resample {

namespace {

// The weight offsets used with aligned loads below are multiples of 8 values (16 bytes), so those
// loads hold only if the `repeated` buffer itself starts on a 16-byte boundary.
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16, "the weight vectors are read with aligned loads");

// Channel sums of two neighbouring pixels (B G R A each, 32 bits) into one paired vector
// (B0 B1 G0 G1 R0 R1 A0 A1) after the rounding shift.
template <int kShift>
inline __m128i to_pair(__m128i a, __m128i b) {
  // The rounding half was added when the accumulators were set up, so this plain arithmetic shift
  // gives round_shift: a byte of 200 at full weight is 200 * 16384 + 64, and shifting by 7 gives
  // 25600, which is 200 << 7.
  a = _mm_srai_epi32(a, kShift);
  b = _mm_srai_epi32(b, kShift);
  // The 32-bit unpacks give B0 B1 G0 G1 and R0 R1 A0 A1, and packs narrows them to the paired
  // layout; sums within 0 to 255 << 7 fit int16, so the saturation leaves them unchanged.
  return _mm_packs_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
}

// Half of the unit being shifted away; shift must be at least 1.
inline __m128i rounding(int shift) { return _mm_set1_epi32(std::int32_t{1} << (shift - 1)); }

// Rows in pairs: their bytes interleaved and widened to 16 bits, so that one multiply-add with
// the pair's weights (w0 w1) sums both; 16 bytes (four pixels) at a time.
template <std::uint32_t kPairs>  // 0: any number, read from the taps
void vertical_bytes_n(const std::uint8_t* const* rows, const Taps& taps, std::uint32_t y, std::int16_t* out,
                      std::uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  // This is count rounded up to pairs: a count of 3 gives 2 pairs, reading rows[0..3]. The fourth
  // row, rows[3], repeats rows[0] and has a weight slot of 0.
  const std::uint32_t pairs = kPairs != 0 ? kPairs : (taps.count[y] + 1) / 2;
  // The step is taps.pairs(), not `pairs`, because every output owns stride slots in `repeated`,
  // whatever its own count.
  const std::int16_t* weights = taps.repeated.data() + std::size_t{y} * taps.pairs() * 8;
  std::uint32_t p = 0;
  for (; p + 4 <= width; p += 4) {
    const std::size_t i = std::size_t{p} * 4;
    __m128i a0 = rounding(kShiftFromBytes), a1 = a0, a2 = a0, a3 = a0;
    for (std::uint32_t j = 0; j < pairs; ++j) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * j] + i));
      const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * j + 1] + i));
      const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(weights + 8 * j));
      // Interleaving the two rows' bytes and then widening against zero puts each channel's (row0,
      // row1) values side by side, so each madd gives row0 * w0 + row1 * w1. a0 to a3 then hold
      // pixels 0 to 3.
      const __m128i lo = _mm_unpacklo_epi8(r0, r1);
      const __m128i hi = _mm_unpackhi_epi8(r0, r1);
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w));
      a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w));
    }
    // Pixels 0 and 1 make the first paired vector, and pixels 2 and 3 the second.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), to_pair<kShiftFromBytes>(a0, a1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), to_pair<kShiftFromBytes>(a2, a3));
  }
  // The last width % 4 pixels go through the portable block loop, which applies the same rounding.
  vertical_tail(rows, taps, y, out, p, width);
}

// Up to 4:3 an output row reads two or three rows, up to 2:1 four: unrolled.
void vertical_bytes(const std::uint8_t* const* rows, const Taps& taps, std::uint32_t y, std::int16_t* out,
                    std::uint32_t width) {
  switch ((taps.count[y] + 1) / 2) {
    case 1:
      return vertical_bytes_n<1>(rows, taps, y, out, width);
    case 2:
      return vertical_bytes_n<2>(rows, taps, y, out, width);
    default:
      return vertical_bytes_n<0>(rows, taps, y, out, width);
  }
}

// The same for 16-bit rows: two pixels at a time.
void vertical_words(const std::int16_t* const* rows, const Taps& taps, std::uint32_t y, std::int16_t* out,
                    std::uint32_t width) {
  // k advances by 2, so an odd n also reads rows[n]. That row repeats rows[0] and has a weight of
  // 0.
  const std::uint32_t n = taps.count[y];
  const std::int16_t* weights = taps.repeated.data() + std::size_t{y} * taps.pairs() * 8;
  std::uint32_t p = 0;
  for (; p + 2 <= width; p += 2) {
    const std::size_t i = std::size_t{p} * 4;
    __m128i a0 = rounding(kShiftFromWords), a1 = a0;
    for (std::uint32_t k = 0; k < n; k += 2) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i));
      // For even k, weights + 4 * k equals weights + 8 * (k / 2): this is pair j = k / 2.
      const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(weights + 4 * k));
      // The input rows hold plain B G R A, so interleaving the two rows pairs each channel. With
      // values up to 32640 and weights summing to 16384, a sum stays below 2^31.
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(r0, r1), w));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(r0, r1), w));
    }
    // The shift by kBits returns the 16-bit rows to the line's scale.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), to_pair<kShiftFromWords>(a0, a1));
  }
  vertical_tail(rows, taps, y, out, p, width);
}

// Outputs x and x + 1 (B G R A each, 16 bits) after the shift: each pair of taps is one load
// from the paired line and one multiply-add with (w0 w1) four times.
template <std::uint32_t kPairs, int kShift>  // kPairs 0: read from the taps
inline __m128i two_outputs(const std::int16_t* in, const Taps& taps, std::uint32_t x) {
  const std::uint32_t pairs = kPairs != 0 ? kPairs : taps.pairs();
  const std::int16_t* p0 = in + std::size_t{taps.first[x]} * 4;
  // Each output's first tap is at an even pixel, so first * 4 is the start of a whole pair in the
  // paired line.
  const std::int16_t* p1 = in + std::size_t{taps.first[x + 1]} * 4;
  const std::int16_t* w0 = taps.repeated.data() + std::size_t{x} * pairs * 8;
  // The `repeated` blocks of output x + 1 follow directly after those of output x.
  const std::int16_t* w1 = w0 + std::size_t{pairs} * 8;
  __m128i a0 = rounding(kShift), a1 = a0;
  for (std::uint32_t j = 0; j < pairs; ++j) {
    // One load covers pixels first + 2j and first + 2j + 1 (B0 B1 G0 G1 R0 R1 A0 A1), so one madd
    // gives four channel sums for that pair of taps.
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 8 * j));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 8 * j));
    a0 = _mm_add_epi32(a0, _mm_madd_epi16(v0, _mm_load_si128(reinterpret_cast<const __m128i*>(w0 + 8 * j))));
    a1 = _mm_add_epi32(a1, _mm_madd_epi16(v1, _mm_load_si128(reinterpret_cast<const __m128i*>(w1 + 8 * j))));
  }
  // Output x's B G R A fill the low four 16-bit values and output x + 1's the high four.
  return _mm_packs_epi32(_mm_srai_epi32(a0, kShift), _mm_srai_epi32(a1, kShift));
}

template <std::uint32_t kPairs>
void horizontal_bytes_n(const std::int16_t* in, const Taps& taps, std::uint8_t* out,
                        std::uint32_t out_width) {
  std::uint32_t x = 0;
  // packus turns four outputs of 16-bit values into 16 bytes, clamping to 0 to 255 just as the
  // portable clamp does.
  for (; x + 4 <= out_width; x += 4) {
    const __m128i a = two_outputs<kPairs, kShiftToBytes>(in, taps, x);
    const __m128i b = two_outputs<kPairs, kShiftToBytes>(in, taps, x + 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{x}), _mm_packus_epi16(a, b));
  }
  // For an out_width of 7, the main loop stops at x = 4. The tail then copies 8 bytes for outputs
  // 4 and 5, and 4 bytes at x = 6, which drops the padding output 7.
  for (; x < out_width; x += 2) {  // the taps have a padding output past an odd width
    const __m128i a = _mm_packus_epi16(two_outputs<kPairs, kShiftToBytes>(in, taps, x), _mm_setzero_si128());
    std::uint8_t pixels[8];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels), a);
    std::memcpy(out + 4 * std::size_t{x}, pixels, x + 2 <= out_width ? 8 : 4);
  }
}

template <std::uint32_t kPairs>
void horizontal_words_n(const std::int16_t* in, const Taps& taps, std::int16_t* out,
                        std::uint32_t out_width) {
  // Each store writes two pixels, so with an odd out_width the last store also writes the padding
  // output into the room the caller provides.
  for (std::uint32_t x = 0; x < out_width; x += 2)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{x}),
                     two_outputs<kPairs, kBits>(in, taps, x));
}

// Reductions up to about 4:3 read two pairs of taps, up to 2:1 three: unrolled.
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

// Lanes 0 to 2 of `colours`, lane 3 of `alpha`.
inline __m128 colours_and_alpha(__m128 colours, __m128 alpha) {
  // The -1 sets every bit of lane 3, giving a mask; andnot keeps lanes 0 to 2 of `colours`.
  const __m128 lane3 = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));
  return _mm_or_ps(_mm_andnot_ps(lane3, colours), _mm_and_ps(lane3, alpha));
}

// One pixel's channels (32 bits each) times their factors, as premultiply_tail computes them.
inline __m128i premultiplied(__m128i pixel) {
  const __m128 f = _mm_cvtepi32_ps(pixel);
  // Shuffle 0xFF copies lane 3 (alpha) into every lane.
  const __m128 a = _mm_shuffle_ps(f, f, 0xFF);
  const __m128 factor =
      colours_and_alpha(_mm_mul_ps(a, _mm_set1_ps(kPremultiplyScale)), _mm_set1_ps(float{1 << kFraction}));
  // Adding 0.5 and then truncating rounds these nonnegative values, as the tail's cast does. With
  // an alpha of 255 the colour factor is 128, so a B of 200 becomes 25600.
  return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(f, factor), _mm_set1_ps(0.5f)));
}

// One pixel's filtered values back, as unpremultiply_tail computes them.
inline __m128i unpremultiplied(__m128i pixel) {
  const __m128 f = _mm_cvtepi32_ps(pixel);
  const __m128 a = _mm_shuffle_ps(f, f, 0xFF);
  // A filtered alpha of 16384 (128 << 7) gives s = 255 / 16384, so a B of 8192 becomes 127.5 +
  // 0.5, which truncates to 128.
  const __m128 s = _mm_div_ps(_mm_set1_ps(255.0f), _mm_max_ps(a, _mm_set1_ps(1.0f)));
  const __m128 factor = colours_and_alpha(s, _mm_set1_ps(kUnpremultiplyAlpha));
  // The min to 255 comes before truncation, as in unpremultiply_tail.
  return _mm_cvttps_epi32(
      _mm_min_ps(_mm_set1_ps(255.0f), _mm_add_ps(_mm_mul_ps(f, factor), _mm_set1_ps(0.5f))));
}

}  // namespace

void premultiply_sse2(const std::uint8_t* in, std::int16_t* out, std::uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  std::uint32_t p = 0;
  for (; p + 4 <= width; p += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * std::size_t{p}));
    // The bytes are widened to 16 bits here and to 32 bits by the unpacks below, one pixel to each
    // vector.
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    const __m128i p0 = premultiplied(_mm_unpacklo_epi16(lo, zero)),
                  p1 = premultiplied(_mm_unpackhi_epi16(lo, zero));
    const __m128i p2 = premultiplied(_mm_unpacklo_epi16(hi, zero)),
                  p3 = premultiplied(_mm_unpackhi_epi16(hi, zero));
    // packs narrows each pair of pixels to int16; premultiplied values reach at most 255 << 7, so
    // they are not saturated.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{p}), _mm_packs_epi32(p0, p1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{p} + 8), _mm_packs_epi32(p2, p3));
  }
  premultiply_tail(in, out, p, width);
}

void unpremultiply_sse2(const std::int16_t* in, std::uint8_t* out, std::uint32_t width) {
  std::uint32_t p = 0;
  for (; p + 4 <= width; p += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * std::size_t{p}));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * std::size_t{p} + 8));
    // Unpacking a vector with itself puts each value in the high half of a 32-bit lane, and the
    // arithmetic shift by 16 sign-extends it.
    const __m128i p0 = unpremultiplied(_mm_srai_epi32(_mm_unpacklo_epi16(a, a), 16));
    const __m128i p1 = unpremultiplied(_mm_srai_epi32(_mm_unpackhi_epi16(a, a), 16));
    const __m128i p2 = unpremultiplied(_mm_srai_epi32(_mm_unpacklo_epi16(b, b), 16));
    const __m128i p3 = unpremultiplied(_mm_srai_epi32(_mm_unpackhi_epi16(b, b), 16));
    // Every value is already 0 to 255 after the min, so the two saturating packs only narrow them
    // into 16 bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{p}),
                     _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3)));
  }
  unpremultiply_tail(in, out, p, width);
}

// The AVX2 table also uses the two premultiply functions defined here.
const KernelSet& sse2_kernels() {
  static constexpr KernelSet kernels{vertical_bytes,   vertical_words,   horizontal_bytes,
                                     horizontal_words, premultiply_sse2, unpremultiply_sse2};
  return kernels;
}

}  // namespace drav_desktop_lib::resample

#endif
