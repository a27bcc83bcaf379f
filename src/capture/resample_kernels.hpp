// Inside the resampler: the filter taps of one axis, the line format between the two passes,
// and the table of pixel loops that each instruction set provides.
//
// Between the passes a row is held in 16 bits a channel with kFraction bits below the level
// (0 to 255 << kFraction), its pixels in pairs with each channel's two values side by side:
// B0 B1 G0 G1 R0 R1 A0 A1, B2 B3 ... so that one 16-bit multiply-add applies two taps. The
// horizontal taps of each output start at an even pixel, so they always read whole pairs.
//
// Every loop computes the same integer sums and rounds them the same way, so every kernel gives
// exactly the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drav_desktop_lib::resample {

inline constexpr int kBits = 14;  // weights of an output sum to exactly 1 << kBits
inline constexpr std::int32_t kOne = 1 << kBits;
inline constexpr int kFraction = 7;  // fraction bits between the passes: 255 << 7 fits int16
// Shifts from a sum of weighted values back to the line's scale (bytes in, 16-bit values in)
// and from the line's scale to bytes.
inline constexpr int kShiftFromBytes = kBits - kFraction;
inline constexpr int kShiftFromWords = kBits;
inline constexpr int kShiftToBytes = kBits + kFraction;

// (sum + half) >> shift, the one rounding every kernel applies.
constexpr std::int32_t round_shift(std::int32_t sum, int shift) {
  return (sum + (std::int32_t{1} << (shift - 1))) >> shift;
}

// Index in a paired line of channel c of pixel p.
constexpr std::size_t paired_index(std::size_t p, std::size_t c) {
  return (p & ~std::size_t{1}) * 4 + c * 2 + (p & 1);
}

// For each output index: the first input index it reads, how many it reads, and their weights.
// `first` and the weights are padded to an even number of outputs; a padding output repeats the
// last one's first index with weights of 0, so vector loops can compute outputs two at a time.
struct Taps {
  std::uint32_t stride = 0;  // weight slots per output: even, zero past `count`
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int16_t> weights;  // [output * stride + k]
  // For each output and pair of taps j: (w[2j], w[2j+1]) four times, 8 values (one 128-bit vector).
  std::vector<std::int16_t> repeated;  // [(output * pairs + j) * 8]
  // The same vectors for two outputs side by side, one per 128-bit lane: [((output / 2) * pairs + j) * 16].
  std::vector<std::int16_t> lanes;

  std::uint32_t pairs() const { return stride / 2; }
};

// Triangle taps from in_size samples to out_size; with even_first each output's taps start at an
// even input index (a leading weight of 0 where needed).
Taps make_taps(std::uint32_t in_size, std::uint32_t out_size, bool even_first);

// 16-bit values a paired line needs for a row of `width` pixels read through `taps`: past the
// image the loops read whole pairs and groups that have weights of 0.
std::size_t paired_line_size(std::uint32_t width, const Taps& taps);

// The pixel loops. Vertical: output row y of `taps` from rows[0 .. count) (rows[count] repeats
// rows[0] for loops that take rows in pairs), `width` pixels into a paired line. Horizontal: one
// output row from a paired line, out_width pixels, as bytes or as 16-bit values on the line's
// scale (then out has room for an even number of pixels).
struct KernelSet {
  void (*vertical_bytes)(const std::uint8_t* const* rows, const Taps& taps, std::uint32_t y,
                         std::int16_t* out, std::uint32_t width);
  void (*vertical_words)(const std::int16_t* const* rows, const Taps& taps, std::uint32_t y,
                         std::int16_t* out, std::uint32_t width);
  void (*horizontal_bytes)(const std::int16_t* in, const Taps& taps, std::uint8_t* out,
                           std::uint32_t out_width);
  void (*horizontal_words)(const std::int16_t* in, const Taps& taps, std::int16_t* out,
                           std::uint32_t out_width);
  // Colours times alpha / 255 and alpha, each << kFraction, rounded; and back from filtered values
  // (alpha rounded, colours divided by the unrounded alpha). In floats, the same steps in every
  // kernel.
  void (*premultiply)(const std::uint8_t* in, std::int16_t* out, std::uint32_t width);
  void (*unpremultiply)(const std::int16_t* in, std::uint8_t* out, std::uint32_t width);
};

const KernelSet& portable_kernels();
#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define DRAV_RESAMPLE_X86 1
const KernelSet& sse2_kernels();
const KernelSet& avx2_kernels();  // call only where the processor has AVX2
void premultiply_sse2(const std::uint8_t* in, std::int16_t* out, std::uint32_t width);
void unpremultiply_sse2(const std::int16_t* in, std::uint8_t* out, std::uint32_t width);
#endif
#if defined(__aarch64__)
#define DRAV_RESAMPLE_NEON 1
const KernelSet& neon_kernels();
#endif

// Plain loops that the vector kernels use for the pixels past their last whole vector, and the
// NEON and portable kernels for premultiplying.
void vertical_tail(const std::uint8_t* const* rows, const Taps& taps, std::uint32_t y, std::int16_t* out,
                   std::uint32_t begin, std::uint32_t end);
void vertical_tail(const std::int16_t* const* rows, const Taps& taps, std::uint32_t y, std::int16_t* out,
                   std::uint32_t begin, std::uint32_t end);
void premultiply_tail(const std::uint8_t* in, std::int16_t* out, std::uint32_t begin, std::uint32_t end);
void unpremultiply_tail(const std::int16_t* in, std::uint8_t* out, std::uint32_t begin, std::uint32_t end);

inline constexpr float kPremultiplyScale = (1 << kFraction) / 255.0f;
inline constexpr float kUnpremultiplyAlpha = 1.0f / (1 << kFraction);

}  // namespace drav_desktop_lib::resample
