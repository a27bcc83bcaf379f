// Inside the YCbCr conversion: libjpeg's fixed-point constants and the plain loop that the
// vector loop uses for the pixels past its last whole vector.
#pragma once

#include <cstdint>

namespace drav_desktop_lib::ycbcr {

inline constexpr int kScaleBits = 16;
inline constexpr std::int32_t kHalf = std::int32_t{1} << (kScaleBits - 1);
// Chroma's offset of 128 and its rounding, which stays below one half so that no sample reaches 256.
inline constexpr std::int32_t kChromaBias = (std::int32_t{128} << kScaleBits) + kHalf - 1;

// round(x * 65536), as libjpeg rounds its matrix.
inline constexpr std::int32_t fixed(double x) { return static_cast<std::int32_t>(x * 65536.0 + 0.5); }

inline constexpr std::int32_t kYr = fixed(0.29900), kYg = fixed(0.58700), kYb = fixed(0.11400);
inline constexpr std::int32_t kCbR = -fixed(0.16874), kCbG = -fixed(0.33126), kCbB = fixed(0.5);
inline constexpr std::int32_t kCrR = fixed(0.5), kCrG = -fixed(0.41869), kCrB = -fixed(0.08131);

void row_pair_tail(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t begin,
                   std::uint32_t width, std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* cb,
                   std::uint8_t* cr);

#if defined(__x86_64__)
#define DRAV_YCBCR_X86 1
// Call only where the processor has AVX2.
void row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                   std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* cb, std::uint8_t* cr);
#endif

}  // namespace drav_desktop_lib::ycbcr
