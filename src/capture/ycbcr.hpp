// BGRx pixels to the YCbCr planes a 4:2:0 JPEG holds, computed exactly as libjpeg computes
// them from the same pixels (its fixed-point JFIF matrix, each chroma sample the rounded mean
// of the four of its 2x2 block), so that a frame converted here and compressed from planes is
// the picture the encoder would have made from the pixels. The fourth byte is never read.
#pragma once

#include <cstdint>

namespace drav_desktop_lib::ycbcr {

// The pixel loops. Every choice gives exactly the same bytes.
enum class Kernels {
  best,      // AVX2 where the processor has it, else the plain loop
  portable,  // plain C++
  avx2,      // x86-64 processors with AVX2 only
};

bool available(Kernels kernels);

// Two rows of `width` pixels into their two rows of Y and one row of (width + 1) / 2 Cb and Cr
// samples. As in TurboJPEG's planes, an odd width's last pixel counts twice: its Y is written
// once more, past `width`, and its chroma sample is its own. For an image's odd last row pass
// the row as both `top` and `bottom`.
using RowPair = void (*)(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                         std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* cb, std::uint8_t* cr);

// The loop of that choice; null where it is not available.
RowPair row_pair(Kernels kernels = Kernels::best);

// Fills a converted row pair out to `padded_width` Y values and padded_width / 2 chroma samples
// (padded_width even, at least width + 1 rounded down to even) as libjpeg fills an image's right
// edge: its last pixel repeated, each chroma sample past the image the rounded mean of four copies
// of that pixel, the rounding alternating as along the row.
void pad_right(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width, std::uint32_t padded_width,
               std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* cb, std::uint8_t* cr);

}  // namespace drav_desktop_lib::ycbcr
