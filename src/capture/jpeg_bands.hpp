// The baseline 4:2:0 JFIF file of BGRx pixels, compressed 16 rows at a time through libjpeg's
// raw-data interface: each band is converted to YCbCr here (`ycbcr`) and padded exactly as
// libjpeg converts and pads pixels itself, so the file is byte for byte the one TurboJPEG
// makes of the same pixels. The pixels come a band at a time from the caller, which may make
// them just then (a scaled frame), so that a band goes from its source through the encoder while
// it is in the processor's cache and no whole-frame buffer is written between the steps.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace drav_desktop_lib {

inline constexpr std::uint32_t kJpegBandRows = 16;

// Rows [first, first + count) of the image, count * width * 4 bytes without gaps; first is a
// multiple of kJpegBandRows and count that many but at the image's end. Null stops the file.
using JpegBandSource = const std::uint8_t* (*)(void* context, std::uint32_t first, std::uint32_t count);

// The file of a width x height image (both 1 to 65,535) at quality 1 to 100; none when libjpeg
// refuses or the source stops. Keeps its compressor and buffers on the calling thread.
std::optional<std::vector<std::uint8_t>> encode_jpeg_bands(std::uint32_t width, std::uint32_t height,
                                                           std::uint8_t quality, JpegBandSource source,
                                                           void* context);

}  // namespace drav_desktop_lib
