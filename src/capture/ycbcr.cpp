#include "capture/ycbcr.hpp"

#include "capture/ycbcr_kernels.hpp"

namespace drav_desktop_lib::ycbcr {

namespace {

struct Ycc {
  std::uint8_t y;
  std::int32_t cb, cr;  // 0 to 255, before the block's mean
};

inline Ycc convert(const std::uint8_t* pixel) {
  const std::int32_t b = pixel[0], g = pixel[1], r = pixel[2];
  return {static_cast<std::uint8_t>((kYr * r + kYg * g + kYb * b + kHalf) >> kScaleBits),
          (kCbR * r + kCbG * g + kCbB * b + kChromaBias) >> kScaleBits,
          (kCrR * r + kCrG * g + kCrB * b + kChromaBias) >> kScaleBits};
}

void row_pair_portable(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                       std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* cb, std::uint8_t* cr) {
  row_pair_tail(top, bottom, 0, width, y_top, y_bottom, cb, cr);
}

#ifdef DRAV_YCBCR_X86
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

// libjpeg's 2x2 mean rounds up and down in turn along a row: a bias of 1 for even samples, 2
// for odd ones. `begin` is even.
void row_pair_tail(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t begin,
                   std::uint32_t width, std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* cb,
                   std::uint8_t* cr) {
  for (std::uint32_t x = begin; x < width; x += 2) {
    const std::uint32_t right = x + 1 < width ? x + 1 : x;  // an odd width's last pixel twice
    const Ycc a = convert(top + std::size_t{x} * 4), b = convert(top + std::size_t{right} * 4);
    const Ycc c = convert(bottom + std::size_t{x} * 4), d = convert(bottom + std::size_t{right} * 4);
    y_top[x] = a.y;
    y_top[x + 1] = b.y;
    y_bottom[x] = c.y;
    y_bottom[x + 1] = d.y;
    const std::int32_t bias = (x / 2) % 2 == 0 ? 1 : 2;
    cb[x / 2] = static_cast<std::uint8_t>((a.cb + b.cb + c.cb + d.cb + bias) >> 2);
    cr[x / 2] = static_cast<std::uint8_t>((a.cr + b.cr + c.cr + d.cr + bias) >> 2);
  }
}

void pad_right(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width, std::uint32_t padded_width,
               std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* cb, std::uint8_t* cr) {
  if (width == 0) return;
  const Ycc a = convert(top + std::size_t{width - 1} * 4), c = convert(bottom + std::size_t{width - 1} * 4);
  for (std::uint32_t x = width; x < padded_width; ++x) {
    y_top[x] = a.y;
    y_bottom[x] = c.y;
  }
  for (std::uint32_t j = (width + 1) / 2; j < padded_width / 2; ++j) {
    const std::int32_t bias = j % 2 == 0 ? 1 : 2;
    cb[j] = static_cast<std::uint8_t>((2 * a.cb + 2 * c.cb + bias) >> 2);
    cr[j] = static_cast<std::uint8_t>((2 * a.cr + 2 * c.cr + bias) >> 2);
  }
}

bool available(Kernels kernels) { return row_pair(kernels) != nullptr; }

RowPair row_pair(Kernels kernels) {
  switch (kernels) {
    case Kernels::portable:
      return &row_pair_portable;
#ifdef DRAV_YCBCR_X86
    case Kernels::best:
      return have_avx2() ? &row_pair_avx2 : &row_pair_portable;
    case Kernels::avx2:
      return have_avx2() ? &row_pair_avx2 : nullptr;
#else
    case Kernels::best:
      return &row_pair_portable;
#endif
    default:
      return nullptr;
  }
}

}  // namespace drav_desktop_lib::ycbcr
