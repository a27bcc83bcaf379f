#include "capture/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DRAV_RESAMPLE_X86 1
#endif

namespace drav_desktop_lib::resample {

namespace {

constexpr int kBits = 14;  // weights sum to 1 << kBits and fit int16 with room to spare
constexpr std::int32_t kOne = 1 << kBits;
constexpr std::int32_t kHalf = 1 << (kBits - 1);

// For each output index: the first input index it reads, how many it reads, and their
// weights. Each output's weights take `stride` slots (a multiple of 4), zero past `count`,
// so the vector kernels can read whole groups of four.
struct Taps {
  std::uint32_t stride = 0;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int16_t> weights;
  // The same weights laid out for horizontal_avx2: per pair of outputs and group of four taps,
  // 32 values: (w[k0] w[k1]) four times for each output of the pair, then (w[k2] w[k3]).
  std::vector<std::int16_t> paired;
};

double triangle(double t) {
  t = std::fabs(t);
  return t < 1.0 ? 1.0 - t : 0.0;
}

// The triangle kernel centred on each output sample, widened by the reduction factor so that
// every input under it counts; weights are normalised to sum to one after the image edge
// cuts the kernel off, then quantised so that they sum to exactly kOne (a solid colour stays
// exact).
Taps make_taps(std::uint32_t in_size, std::uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter_scale;  // the triangle reaches 1 on either side
  const double inverse = 1.0 / filter_scale;

  Taps taps;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  std::vector<std::vector<std::int16_t>> quantised(out_size);
  std::vector<double> raw;
  std::uint32_t widest = 1;
  for (std::uint32_t i = 0; i < out_size; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::trunc(centre - support + 0.5)));
    const auto hi =
        std::min<std::int64_t>(static_cast<std::int64_t>(std::trunc(centre + support + 0.5)), in_size);
    raw.clear();
    double total = 0;
    for (std::int64_t x = lo; x < hi; ++x) {
      raw.push_back(triangle((static_cast<double>(x) - centre + 0.5) * inverse));
      total += raw.back();
    }
    std::size_t head = 0, tail = raw.size();
    while (head < tail && raw[head] == 0.0) ++head;
    while (tail > head && raw[tail - 1] == 0.0) --tail;
    std::int64_t first = lo + static_cast<std::int64_t>(head);
    if (head == tail) {  // cannot happen for a kernel at least one input wide; stay defined
      first = std::min<std::int64_t>(static_cast<std::int64_t>(centre), in_size - 1);
      raw.assign(1, 1.0);
      head = 0;
      tail = 1;
      total = 1.0;
    }
    auto& q = quantised[i];
    std::int32_t sum = 0;
    std::size_t largest = 0;
    for (std::size_t k = head; k < tail; ++k) {
      const auto w = static_cast<std::int16_t>(std::lround(raw[k] / total * kOne));
      q.push_back(w);
      sum += w;
      if (w > q[largest]) largest = q.size() - 1;
    }
    q[largest] = static_cast<std::int16_t>(q[largest] + (kOne - sum));
    taps.first[i] = static_cast<std::uint32_t>(first);
    taps.count[i] = static_cast<std::uint32_t>(q.size());
    widest = std::max(widest, taps.count[i]);
  }
  taps.stride = (widest + 3) & ~3u;
  taps.weights.assign(std::size_t{out_size} * taps.stride, 0);
  for (std::uint32_t i = 0; i < out_size; ++i)
    std::copy(quantised[i].begin(), quantised[i].end(), taps.weights.begin() + std::size_t{i} * taps.stride);

  const std::uint32_t groups = taps.stride / 4;
  taps.paired.resize(std::size_t{out_size / 2} * groups * 32);
  std::int16_t* p = taps.paired.data();
  for (std::uint32_t pair = 0; pair < out_size / 2; ++pair)
    for (std::uint32_t g = 0; g < groups; ++g)
      for (std::uint32_t half = 0; half < 2; ++half)      // taps (0, 1), then (2, 3) of the group
        for (std::uint32_t lane = 0; lane < 2; ++lane) {  // first output, then second
          const std::int16_t* w =
              taps.weights.data() + std::size_t{2 * pair + lane} * taps.stride + 4 * g + 2 * half;
          for (int r = 0; r < 4; ++r) {
            *p++ = w[0];
            *p++ = w[1];
          }
        }
  return taps;
}

std::uint8_t clamp_to_byte(std::int32_t acc) {
  return static_cast<std::uint8_t>(std::clamp(acc >> kBits, 0, 255));
}

// out[i] = sum over k of weights[k] * rows[k][i], for `bytes` bytes.
void vertical_portable(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t n,
                       std::uint8_t* out, std::size_t bytes) {
  constexpr std::size_t kBlock = 512;
  std::int32_t acc[kBlock];
  for (std::size_t begin = 0; begin < bytes; begin += kBlock) {
    const std::size_t len = std::min(kBlock, bytes - begin);
    std::fill_n(acc, len, kHalf);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::int32_t w = weights[k];
      const std::uint8_t* row = rows[k] + begin;
      for (std::size_t i = 0; i < len; ++i) acc[i] += w * row[i];
    }
    for (std::size_t i = 0; i < len; ++i) out[begin + i] = clamp_to_byte(acc[i]);
  }
}

// Output pixel x of a row from one input row (BGRA).
inline void horizontal_pixel(const std::uint8_t* in, const Taps& taps, std::uint8_t* out, std::uint32_t x) {
  const std::uint8_t* p = in + std::size_t{taps.first[x]} * 4;
  const std::int16_t* w = taps.weights.data() + std::size_t{x} * taps.stride;
  std::int32_t b = kHalf, g = kHalf, r = kHalf, a = kHalf;
  for (std::uint32_t k = 0; k < taps.count[x]; ++k, p += 4) {
    b += w[k] * p[0];
    g += w[k] * p[1];
    r += w[k] * p[2];
    a += w[k] * p[3];
  }
  out[4 * std::size_t{x} + 0] = clamp_to_byte(b);
  out[4 * std::size_t{x} + 1] = clamp_to_byte(g);
  out[4 * std::size_t{x} + 2] = clamp_to_byte(r);
  out[4 * std::size_t{x} + 3] = clamp_to_byte(a);
}

// One output row from one input row (BGRA), `out_width` pixels.
void horizontal_portable(const std::uint8_t* in, const Taps& taps, std::uint8_t* out,
                         std::uint32_t out_width) {
  for (std::uint32_t x = 0; x < out_width; ++x) {
    horizontal_pixel(in, taps, out, x);
  }
}

#ifdef DRAV_RESAMPLE_X86

// Same sums as vertical_portable, 32 bytes at a time: rows are taken in pairs, their bytes
// interleaved and widened to 16 bits so that one multiply-add applies both weights.
__attribute__((target("avx2"))) void vertical_avx2(const std::uint8_t* const* rows,
                                                   const std::int16_t* weights, std::uint32_t n,
                                                   std::uint8_t* out, std::size_t bytes) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i half = _mm256_set1_epi32(kHalf);
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    __m256i a0 = half, a1 = half, a2 = half, a3 = half;
    for (std::uint32_t k = 0; k < n; k += 2) {
      const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
      const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1] + i));
      const __m256i w = _mm256_set1_epi32(static_cast<std::int32_t>(
          static_cast<std::uint16_t>(weights[k]) | (static_cast<std::uint32_t>(weights[k + 1]) << 16)));
      const __m256i lo = _mm256_unpacklo_epi8(r0, r1);
      const __m256i hi = _mm256_unpackhi_epi8(r0, r1);
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), w));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), w));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), w));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), w));
    }
    const __m256i p0 = _mm256_packs_epi32(_mm256_srai_epi32(a0, kBits), _mm256_srai_epi32(a1, kBits));
    const __m256i p1 = _mm256_packs_epi32(_mm256_srai_epi32(a2, kBits), _mm256_srai_epi32(a3, kBits));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(p0, p1));
  }
  for (; i < bytes; ++i) {
    std::int32_t acc = kHalf;
    for (std::uint32_t k = 0; k < n; ++k) acc += weights[k] * rows[k][i];
    out[i] = clamp_to_byte(acc);
  }
}

// Four taps of two outputs at a time, one output in each 128-bit lane: the four pixels'
// channels are regrouped as (B0 B1 G0 G1 R0 R1 A0 A1) and (B2 B3 ...) in 16 bits, so two
// multiply-adds with the paired weights give the four channel sums. Four outputs are packed
// and stored together.
template <std::uint32_t kGroups>  // 0: any number, read from the taps
__attribute__((target("avx2"))) inline __m256i horizontal_pair_avx2(const std::uint8_t* in, const Taps& taps,
                                                                    std::uint32_t x,
                                                                    std::uint32_t any_groups) {
  const std::uint32_t groups = kGroups != 0 ? kGroups : any_groups;
  const __m256i pairs01 = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,  //
                                           0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
  const __m256i pairs23 = _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1,  //
                                           8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
  const std::uint8_t* p0 = in + std::size_t{taps.first[x]} * 4;
  const std::uint8_t* p1 = in + std::size_t{taps.first[x + 1]} * 4;
  const std::int16_t* w = taps.paired.data() + std::size_t{x / 2} * groups * 32;
  __m256i acc = _mm256_set1_epi32(kHalf);
  for (std::uint32_t g = 0; g < groups; ++g, p0 += 16, p1 += 16, w += 32) {
    const __m256i px =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1)), 1);
    const __m256i w01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i w23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(px, pairs01), w01));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(px, pairs23), w23));
  }
  return _mm256_srai_epi32(acc, kBits);
}

template <std::uint32_t kGroups>
__attribute__((target("avx2"))) void horizontal_avx2_groups(const std::uint8_t* in, const Taps& taps,
                                                            std::uint8_t* out, std::uint32_t out_width) {
  const std::uint32_t groups = taps.stride / 4;
  // packs/packus work within lanes: 32-bit elements come out as (x, x+2, -, -, x+1, x+3, -, -).
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::uint32_t x = 0;
  for (; x + 4 <= out_width; x += 4) {
    const __m256i a = horizontal_pair_avx2<kGroups>(in, taps, x, groups);
    const __m256i b = horizontal_pair_avx2<kGroups>(in, taps, x + 2, groups);
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_setzero_si256());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{x}),
                     _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(packed, order)));
  }
  for (; x + 2 <= out_width; x += 2) {
    const __m256i a = horizontal_pair_avx2<kGroups>(in, taps, x, groups);
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, a), _mm256_setzero_si256());
    const auto first = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(packed));
    const auto second = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(packed, 1)));
    std::memcpy(out + 4 * std::size_t{x}, &first, 4);
    std::memcpy(out + 4 * std::size_t{x} + 4, &second, 4);
  }
  for (; x < out_width; ++x) {
    horizontal_pixel(in, taps, out, x);
  }
}

// Reductions up to 2:1 read at most four taps, up to about 4:1 at most eight: unrolled.
__attribute__((target("avx2"))) void horizontal_avx2(const std::uint8_t* in, const Taps& taps,
                                                     std::uint8_t* out, std::uint32_t out_width) {
  switch (taps.stride / 4) {
    case 1:
      return horizontal_avx2_groups<1>(in, taps, out, out_width);
    case 2:
      return horizontal_avx2_groups<2>(in, taps, out, out_width);
    default:
      return horizontal_avx2_groups<0>(in, taps, out, out_width);
  }
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

struct Kernel {
  void (*vertical)(const std::uint8_t* const*, const std::int16_t*, std::uint32_t, std::uint8_t*,
                   std::size_t);
  void (*horizontal)(const std::uint8_t*, const Taps&, std::uint8_t*, std::uint32_t);
};

Kernel pick(Kernels kernels) {
#ifdef DRAV_RESAMPLE_X86
  if (kernels == Kernels::best && have_avx2()) return {vertical_avx2, horizontal_avx2};
#endif
  (void)kernels;
  return {vertical_portable, horizontal_portable};
}

bool row_opaque(const std::uint8_t* row, std::uint32_t width) {
  // AND of every 8-byte word (vectorised by the compiler), then the two alpha bytes of it.
  const std::size_t bytes = std::size_t{width} * 4;
  std::uint64_t all = ~std::uint64_t{0};
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, row + i, 8);
    all &= word;
  }
  bool opaque = (all | 0x00FFFFFF00FFFFFFull) == ~std::uint64_t{0};
  for (; i < bytes; i += 4) opaque = opaque && row[i + 3] == 0xFF;
  return opaque;
}

// x * a / 255, rounded, exact for x, a in 0..255.
std::uint8_t multiply_alpha(std::uint32_t c, std::uint32_t a) {
  const std::uint32_t t = c * a + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

void premultiply(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  out.resize(in.size());
  for (std::size_t i = 0; i + 4 <= in.size(); i += 4) {
    const std::uint32_t a = in[i + 3];
    out[i + 0] = multiply_alpha(in[i + 0], a);
    out[i + 1] = multiply_alpha(in[i + 1], a);
    out[i + 2] = multiply_alpha(in[i + 2], a);
    out[i + 3] = static_cast<std::uint8_t>(a);
  }
}

void unpremultiply(std::span<std::uint8_t> pixels) {
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    const std::uint32_t a = pixels[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c)
      pixels[i + c] =
          a == 0
              ? 0
              : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (pixels[i + c] * 255u + a / 2) / a));
  }
}

enum class Outcome { done, has_alpha };

// Vertical pass into a row buffer (or straight into the output when the width stays), then
// the horizontal pass into the output row. With check_alpha, gives up as soon as a source
// row with an alpha below 255 is about to be read, so that opaque images (every grab) skip
// the premultiplication.
Outcome run(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height,
            std::span<std::uint8_t> out, std::uint32_t out_width, std::uint32_t out_height, Kernel kernel,
            bool check_alpha) {
  const bool scale_x = out_width != width;
  const bool scale_y = out_height != height;
  const Taps tx = scale_x ? make_taps(width, out_width) : Taps{};
  const Taps ty = scale_y ? make_taps(height, out_height) : Taps{};
  const std::size_t in_row = std::size_t{width} * 4;
  const std::size_t out_row = std::size_t{out_width} * 4;

  // Zero padding past the row lets the horizontal kernel read whole groups of four taps.
  std::vector<std::uint8_t> row_buffer(scale_x ? in_row + std::size_t{tx.stride + 4} * 4 : 0, 0);
  std::vector<const std::uint8_t*> rows(ty.stride + 1);
  std::uint32_t checked = 0;  // source rows [0, checked) are known to be opaque

  for (std::uint32_t y = 0; y < out_height; ++y) {
    const std::uint32_t first = scale_y ? ty.first[y] : y;
    const std::uint32_t count = scale_y ? ty.count[y] : 1;
    if (check_alpha) {
      for (; checked < first + count; ++checked)
        if (!row_opaque(in.data() + checked * in_row, width)) return Outcome::has_alpha;
    }
    std::uint8_t* dst = out.data() + y * out_row;
    const std::uint8_t* source_row = in.data() + first * in_row;
    if (scale_y) {
      for (std::uint32_t k = 0; k < count; ++k) rows[k] = in.data() + (first + k) * in_row;
      rows[count] = rows[0];  // partner of an odd last row; its weight is 0
      std::uint8_t* target = scale_x ? row_buffer.data() : dst;
      kernel.vertical(rows.data(), ty.weights.data() + std::size_t{y} * ty.stride, count, target, in_row);
      source_row = target;
    } else if (scale_x) {
      std::memcpy(row_buffer.data(), source_row, in_row);
      source_row = row_buffer.data();
    }
    if (scale_x)
      kernel.horizontal(source_row, tx, dst, out_width);
    else if (!scale_y)
      std::memcpy(dst, source_row, in_row);
  }
  return Outcome::done;
}

}  // namespace

bool resize_bgra(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height,
                 std::span<std::uint8_t> out, std::uint32_t out_width, std::uint32_t out_height,
                 Kernels kernels) {
  if (width == 0 || height == 0 || out_width == 0 || out_height == 0) return false;
  if (in.size() != std::size_t{width} * height * 4 || out.size() != std::size_t{out_width} * out_height * 4)
    return false;
  const Kernel kernel = pick(kernels);
  if (run(in, width, height, out, out_width, out_height, kernel, true) == Outcome::done) return true;
  std::vector<std::uint8_t> premultiplied;
  premultiply(in, premultiplied);
  run(premultiplied, width, height, out, out_width, out_height, kernel, false);
  unpremultiply(out);
  return true;
}

}  // namespace drav_desktop_lib::resample
