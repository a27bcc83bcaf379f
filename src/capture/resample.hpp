// The convolution resampler behind `scale_to_fit`: separable, triangle (bilinear) filter
// widened by the reduction factor, 14-bit fixed-point weights, 15 bits a channel between the
// vertical and the horizontal pass, alpha premultiplied in 15 bits while filtering. Vertical pass
// first, then horizontal, one output row at a time.
#pragma once

#include <cstdint>
#include <span>

namespace drav_desktop_lib::resample {

// The pixel loops. Every choice gives exactly the same bytes.
enum class Kernels {
  best,      // the fastest that the processor runs: AVX2, else SSE2 on x86-64; NEON on aarch64
  portable,  // plain C++ loops
  sse2,      // x86-64 only
  avx2,      // x86-64 processors with AVX2 only
  neon,      // aarch64 only
};

// What the fourth byte of each input pixel holds.
enum class Alpha {
  read,     // alpha: the image is filtered premultiplied unless every alpha is 255
  ignored,  // nothing (a window system's padding byte): every pixel is filtered as opaque, and
            // the fourth byte of each output pixel is unspecified
};

// Whether this build and this processor run those loops.
bool available(Kernels kernels);

// Resamples a width x height BGRA image (exactly width * height * 4 bytes) into out
// (exactly out_width * out_height * 4 bytes). False when a size is 0, a buffer has the wrong
// length or the kernels are not available here.
bool resize_bgra(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height,
                 std::span<std::uint8_t> out, std::uint32_t out_width, std::uint32_t out_height,
                 Kernels kernels = Kernels::best, Alpha alpha = Alpha::read);

// Output rows [first_row, first_row + out.size() / (out_width * 4)) of resize_bgra with
// Alpha::ignored, into `out`: a whole number of rows, at least one. A frame scaled a band at a
// time can be used while the band is still in the processor's cache.
bool resize_bgrx_rows(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height,
                      std::span<std::uint8_t> out, std::uint32_t out_width, std::uint32_t out_height,
                      std::uint32_t first_row, Kernels kernels = Kernels::best);

}  // namespace drav_desktop_lib::resample
