// BGRA images and the steps every thumbnail and video frame goes through: scaling down to a
// box, JPEG encoding and the data URL of a thumbnail. Plain data, no display needed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace drav_desktop_lib {

// An owned image: 4 bytes a pixel (B, G, R, A), rows top-down, each row width * 4 bytes
// with no gap between rows. The producers here always hold width * height * 4 bytes.
struct BgraImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Pixels laid out as a BgraImage's, held by someone else (a grabbing context's buffer, say).
struct BgraView {
  std::span<const std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The fourth byte of each pixel is no alpha (a window system's padding byte): every pixel
  // counts as opaque.
  bool opaque = false;
};

inline BgraView view_of(const BgraImage& image) { return {image.bytes, image.width, image.height}; }

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size `scale_to_fit` gives a width x height image for a box: one factor for both
// sides, never above 1, each side truncated and made even, 2 at least.
ImageSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                   std::uint32_t box_height);

// Scales the image to `fit_size` with the bilinear (triangle) convolution filter, widened by
// the reduction factor, colours premultiplied by alpha while filtering. An unchanged size, an
// empty image or a buffer shorter than width * height * 4 gives a copy of the input. Always
// answers an image; runs on the calling thread.
BgraImage scale_to_fit(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                       std::uint32_t box_width, std::uint32_t box_height);

// scale_to_fit into `out`, whose storage is kept: a stream scaled from and to the same sizes
// allocates nothing after its first frame. From an opaque view the fourth byte of each scaled
// pixel is unspecified.
void scale_into(const BgraView& in, std::uint32_t box_width, std::uint32_t box_height, BgraImage& out);

// A baseline JFIF file of the BGRA image (alpha ignored, 4:2:0 chroma) at the given quality
// (1..100). None when the encoder refuses: a short buffer, a side of 0 or above 65,535.
// Keeps one encoder per calling thread.
std::optional<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> pixels,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint8_t quality);

// The JPEG of the image scaled as scale_into scales it (the same picture), made without the
// scaled image: an opaque view is scaled a band at a time into the encoder's planes. Keeps its
// buffers on the calling thread.
std::optional<std::vector<std::uint8_t>> encode_jpeg_fitted(const BgraView& in, std::uint32_t box_width,
                                                            std::uint32_t box_height, std::uint8_t quality);

// "data:image/jpeg;base64," followed by the bytes in standard Base64 with padding.
std::string jpeg_data_url(std::span<const std::uint8_t> jpeg);

}  // namespace drav_desktop_lib
