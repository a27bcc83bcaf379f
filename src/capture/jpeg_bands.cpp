#include "capture/jpeg_bands.hpp"

#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE
#include <csetjmp>
#include <jpeglib.h>

#include <algorithm>

#include "capture/ycbcr.hpp"

namespace drav_desktop_lib {

namespace {

constexpr std::uint32_t kChromaRows = kJpegBandRows / 2;

// The most output storage a thread keeps between files; a 1080p frame takes a few hundred KB.
constexpr std::size_t kKeptOutput = 8u << 20;

// libjpeg's error handling ends the process unless told otherwise: here an error unwinds to
// the setjmp in encode_jpeg_bands, which then answers none.
struct ErrorExit {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

[[noreturn]] void jump_back(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorExit*>(cinfo->err)->back, 1);
}

void no_message(j_common_ptr, int) {}

// The file goes into storage that the calling thread keeps: a frame is written where the
// previous one was, and the storage doubles when a frame needs more.
struct GrowingOutput {
  jpeg_destination_mgr manager;
  std::vector<std::uint8_t>* bytes;
};

void start_output(j_compress_ptr cinfo) {
  auto* out = reinterpret_cast<GrowingOutput*>(cinfo->dest);
  if (out->bytes->size() < 65536) out->bytes->resize(65536);
  out->manager.next_output_byte = out->bytes->data();
  out->manager.free_in_buffer = out->bytes->size();
}

boolean grow_output(j_compress_ptr cinfo) {
  auto* out = reinterpret_cast<GrowingOutput*>(cinfo->dest);
  const std::size_t used = out->bytes->size();
  out->bytes->resize(used * 2);
  out->manager.next_output_byte = out->bytes->data() + used;
  out->manager.free_in_buffer = out->bytes->size() - used;
  return TRUE;
}

void end_output(j_compress_ptr) {}

// One band's planes. The Y rows are as wide as the image in whole 16-pixel blocks, the chroma
// rows half that; an odd last row's Y goes to the row below it.
struct BandPlanes {
  std::uint32_t y_stride = 0;
  std::vector<std::uint8_t> y, cb, cr;
  JSAMPROW y_rows[kJpegBandRows], cb_rows[kChromaRows], cr_rows[kChromaRows];

  void size_for(std::uint32_t width) {
    y_stride = (width + 15) / 16 * 16;
    y.resize(std::size_t{y_stride} * kJpegBandRows);
    cb.resize(std::size_t{y_stride / 2} * kChromaRows);
    cr.resize(cb.size());
  }

  // `count` rows of pixels into the band's planes, and the band's rows for libjpeg: past the
  // image's last row they repeat it, as libjpeg pads an image's bottom.
  void convert(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t count, ycbcr::RowPair row_pair) {
    const std::size_t row_bytes = std::size_t{width} * 4, chroma_stride = y_stride / 2;
    for (std::uint32_t k = 0; k < count; k += 2) {
      const std::uint8_t* top = pixels + std::size_t{k} * row_bytes;
      const std::uint8_t* bottom = k + 1 < count ? top + row_bytes : top;
      std::uint8_t* y_top = y.data() + std::size_t{k} * y_stride;
      std::uint8_t* band_cb = cb.data() + std::size_t{k / 2} * chroma_stride;
      std::uint8_t* band_cr = cr.data() + std::size_t{k / 2} * chroma_stride;
      row_pair(top, bottom, width, y_top, y_top + y_stride, band_cb, band_cr);
      ycbcr::pad_right(top, bottom, width, y_stride, y_top, y_top + y_stride, band_cb, band_cr);
    }
    const std::uint32_t y_count = (count + 1) / 2 * 2, chroma_count = (count + 1) / 2;
    for (std::uint32_t k = 0; k < kJpegBandRows; ++k)
      y_rows[k] = y.data() + std::size_t{std::min(k, y_count - 1)} * y_stride;
    for (std::uint32_t k = 0; k < kChromaRows; ++k) {
      cb_rows[k] = cb.data() + std::size_t{std::min(k, chroma_count - 1)} * chroma_stride;
      cr_rows[k] = cr.data() + std::size_t{std::min(k, chroma_count - 1)} * chroma_stride;
    }
  }
};

// One compressor a thread, set up once: a new one costs more than encoding a thumbnail.
struct Compressor {
  jpeg_compress_struct cinfo{};
  ErrorExit error{};
  GrowingOutput output{};
  std::vector<std::uint8_t> bytes;
  BandPlanes band;
  ycbcr::RowPair row_pair = ycbcr::row_pair();

  Compressor() {
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jump_back;
    error.manager.emit_message = no_message;
    jpeg_create_compress(&cinfo);
    output.manager.init_destination = start_output;
    output.manager.empty_output_buffer = grow_output;
    output.manager.term_destination = end_output;
    output.bytes = &bytes;
    cinfo.dest = &output.manager;
  }
  ~Compressor() { jpeg_destroy_compress(&cinfo); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

// TurboJPEG's settings for 4:2:0 from pixels: libjpeg's defaults, the quality's tables, the
// fast DCT below quality 96 and the accurate one from there, a luma block pair per chroma block.
void set_up(jpeg_compress_struct& cinfo, std::uint32_t width, std::uint32_t height, int quality) {
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  cinfo.raw_data_in = TRUE;
}

// Everything between the setjmp and libjpeg's calls is plain data: a longjmp out of libjpeg
// skips no destructor.
bool compress_bands(Compressor& c, std::uint32_t width, std::uint32_t height, int quality, JpegBandSource source,
                    void* context) {
  if (setjmp(c.error.back) != 0) {
    jpeg_abort_compress(&c.cinfo);
    return false;
  }
  set_up(c.cinfo, width, height, quality);
  jpeg_start_compress(&c.cinfo, TRUE);
  for (std::uint32_t first = 0; first < height; first += kJpegBandRows) {
    const std::uint32_t count = std::min(kJpegBandRows, height - first);
    const std::uint8_t* pixels = source(context, first, count);
    if (pixels == nullptr) {
      jpeg_abort_compress(&c.cinfo);
      return false;
    }
    c.band.convert(pixels, width, count, c.row_pair);
    JSAMPARRAY planes[3] = {c.band.y_rows, c.band.cb_rows, c.band.cr_rows};
    jpeg_write_raw_data(&c.cinfo, planes, kJpegBandRows);
  }
  jpeg_finish_compress(&c.cinfo);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg_bands(std::uint32_t width, std::uint32_t height,
                                                           std::uint8_t quality, JpegBandSource source,
                                                           void* context) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535 || quality < 1 || quality > 100)
    return std::nullopt;
  thread_local Compressor compressor;
  compressor.band.size_for(width);
  if (!compress_bands(compressor, width, height, quality, source, context)) return std::nullopt;
  const std::size_t size = compressor.bytes.size() - compressor.output.manager.free_in_buffer;
  std::vector<std::uint8_t> file(compressor.bytes.begin(), compressor.bytes.begin() + static_cast<std::ptrdiff_t>(size));
  if (compressor.bytes.size() > kKeptOutput) compressor.bytes = {};
  return file;
}

}  // namespace drav_desktop_lib
