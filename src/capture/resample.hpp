// The convolution resampler behind `scale_to_fit`: separable, triangle (bilinear) filter
// widened by the reduction factor, 14-bit fixed-point weights, alpha premultiplied while
// filtering. Vertical pass first, then horizontal, one output row at a time.
#pragma once

#include <cstdint>
#include <span>

namespace drav_desktop_lib::resample {

enum class Kernels {
  best,      // AVX2 when the processor has it, else portable
  portable,  // plain C++ loops
};

// Resamples a width x height BGRA image (exactly width * height * 4 bytes) into out
// (exactly out_width * out_height * 4 bytes). False when a size is 0 or a buffer has the
// wrong length.
bool resize_bgra(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height,
                 std::span<std::uint8_t> out, std::uint32_t out_width, std::uint32_t out_height,
                 Kernels kernels = Kernels::best);

}  // namespace drav_desktop_lib::resample
