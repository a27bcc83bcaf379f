// The capture image routines on one core: scaling a frame down to the video box (against
// swscale, the fastest packaged peer), JPEG encoding (one compressor kept per thread against
// one made per call), the thumbnail data URL, and X11 grabs when a display is there.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "capture/grab.hpp"
#include "capture/image.hpp"
#include "capture/resample.hpp"

#ifdef DRAV_BENCH_SWSCALE
extern "C" {
#include <libswscale/swscale.h>
}
#endif

namespace {

using namespace drav_desktop_lib;
using Bytes = std::vector<std::uint8_t>;

// With --benchmark_repetitions, also the fastest run: on a shared machine the minimum is the
// steadiest figure.
void with_min(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min",
                       [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// Something like a desktop: smooth gradients, flat panels and a few noisy (text-like) strips,
// opaque. JPEG speed depends on content; random noise would be its worst case.
Bytes desktop_like(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 4);
  std::mt19937 gen(42);
  std::uniform_int_distribution<int> noise(0, 255);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      const bool panel = (x / 320 + y / 240) % 3 == 0;
      const bool text = (y % 24) < 12 && (x % 640) < 400 && (y / 24) % 4 == 1;
      if (text) {
        const auto v = static_cast<std::uint8_t>(noise(gen) > 128 ? 230 : 30);
        p[0] = p[1] = p[2] = v;
      } else if (panel) {
        p[0] = 0x30;
        p[1] = 0x2A;
        p[2] = 0x28;
      } else {
        p[0] = static_cast<std::uint8_t>(x * 255 / w);
        p[1] = static_cast<std::uint8_t>(y * 255 / h);
        p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.01));
      }
      p[3] = 255;
    }
  return px;
}

const Bytes& frame_1440p() {
  static const Bytes px = desktop_like(2560, 1440);
  return px;
}

const Bytes& frame_2160p() {
  static const Bytes px = desktop_like(3840, 2160);
  return px;
}

// --- scaling: 2560 x 1440 into the 1080-row video box -----------------------------------------

void BM_ScaleToFit_1440p_to_1080p(benchmark::State& state) {
  const Bytes& in = frame_1440p();
  for (auto _ : state) {
    BgraImage out = scale_to_fit(in, 2560, 1440, 3840, 1080);
    benchmark::DoNotOptimize(out.bytes.data());
  }
}
BENCHMARK(BM_ScaleToFit_1440p_to_1080p)->Apply(with_min)->Unit(benchmark::kMillisecond);

// The resampler alone, into a buffer made once (scale_to_fit also makes its result).
void BM_Resample_Best_1440p_to_1080p(benchmark::State& state) {
  const Bytes& in = frame_1440p();
  Bytes out(1920 * 1080 * 4);
  for (auto _ : state) {
    resample::resize_bgra(in, 2560, 1440, out, 1920, 1080, resample::Kernels::best);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Resample_Best_1440p_to_1080p)->Apply(with_min)->Unit(benchmark::kMillisecond);

void BM_Resample_Portable_1440p_to_1080p(benchmark::State& state) {
  const Bytes& in = frame_1440p();
  Bytes out(1920 * 1080 * 4);
  for (auto _ : state) {
    resample::resize_bgra(in, 2560, 1440, out, 1920, 1080, resample::Kernels::portable);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Resample_Portable_1440p_to_1080p)->Apply(with_min)->Unit(benchmark::kMillisecond);

void BM_ScaleToFit_Translucent_1440p_to_1080p(benchmark::State& state) {
  Bytes in = frame_1440p();
  in[3] = 254;  // one pixel with alpha: the premultiplied path
  for (auto _ : state) {
    BgraImage out = scale_to_fit(in, 2560, 1440, 3840, 1080);
    benchmark::DoNotOptimize(out.bytes.data());
  }
}
BENCHMARK(BM_ScaleToFit_Translucent_1440p_to_1080p)->Apply(with_min)->Unit(benchmark::kMillisecond);

void BM_ScaleToFit_2160p_to_Thumbnail(benchmark::State& state) {
  const Bytes& in = frame_2160p();
  for (auto _ : state) {
    BgraImage out = scale_to_fit(in, 3840, 2160, 320, 320);
    benchmark::DoNotOptimize(out.bytes.data());
  }
}
BENCHMARK(BM_ScaleToFit_2160p_to_Thumbnail)->Apply(with_min)->Unit(benchmark::kMillisecond);

#ifdef DRAV_BENCH_SWSCALE
// swscale's bilinear with its full-chroma flags, BGRA to BGRA, one thread (its default).
void BM_Swscale_Bilinear_1440p_to_1080p(benchmark::State& state) {
  const Bytes& in = frame_1440p();
  Bytes out(1920 * 1080 * 4);
  SwsContext* ctx =
      sws_getContext(2560, 1440, AV_PIX_FMT_BGRA, 1920, 1080, AV_PIX_FMT_BGRA,
                     SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
  if (ctx == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const std::uint8_t* src[4] = {in.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {2560 * 4, 0, 0, 0};
  std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {1920 * 4, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, src, src_stride, 0, 1440, dst, dst_stride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(ctx);
}
BENCHMARK(BM_Swscale_Bilinear_1440p_to_1080p)->Apply(with_min)->Unit(benchmark::kMillisecond);
#endif

// --- JPEG ---------------------------------------------------------------------------------------

const Bytes& frame_1080p() {
  static const Bytes px = desktop_like(1920, 1080);
  return px;
}

void BM_EncodeJpeg_1080p(benchmark::State& state) {
  const Bytes& in = frame_1080p();
  const auto quality = static_cast<std::uint8_t>(state.range(0));
  std::size_t size = 0;
  for (auto _ : state) {
    auto jpeg = encode_jpeg(in, 1920, 1080, quality);
    size = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeJpeg_1080p)->Apply(with_min)->Arg(40)->Arg(70)->Arg(95)->Unit(benchmark::kMillisecond);

// The alternative to the kept compressor: a new one (and TurboJPEG's own buffer) each call.
void tj_fresh(benchmark::State& state, std::uint32_t w, std::uint32_t h, const Bytes& in, int flags) {
  for (auto _ : state) {
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, in.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_BGRA, &buf, &size,
                TJSAMP_420, 70, flags);
    benchmark::DoNotOptimize(buf);
    tjFree(buf);
    tjDestroy(tj);
  }
}

void BM_TurboJpegFreshHandle_1080p(benchmark::State& state) { tj_fresh(state, 1920, 1080, frame_1080p(), 0); }
BENCHMARK(BM_TurboJpegFreshHandle_1080p)->Apply(with_min)->Unit(benchmark::kMillisecond);

void BM_TurboJpegFastDct_1080p(benchmark::State& state) {
  tj_fresh(state, 1920, 1080, frame_1080p(), TJFLAG_FASTDCT);
}
BENCHMARK(BM_TurboJpegFastDct_1080p)->Apply(with_min)->Unit(benchmark::kMillisecond);

const Bytes& thumbnail() {
  static const Bytes px = [] {
    const BgraImage t = scale_to_fit(frame_2160p(), 3840, 2160, 320, 320);
    return t.bytes;
  }();
  return px;
}

void BM_EncodeJpeg_Thumbnail(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encode_jpeg(thumbnail(), 320, 180, 70));
}
BENCHMARK(BM_EncodeJpeg_Thumbnail)->Apply(with_min)->Unit(benchmark::kMicrosecond);

void BM_TurboJpegFreshHandle_Thumbnail(benchmark::State& state) { tj_fresh(state, 320, 180, thumbnail(), 0); }
BENCHMARK(BM_TurboJpegFreshHandle_Thumbnail)->Apply(with_min)->Unit(benchmark::kMicrosecond);

void BM_JpegDataUrl_Thumbnail(benchmark::State& state) {
  const auto jpeg = encode_jpeg(thumbnail(), 320, 180, 70).value();
  for (auto _ : state) benchmark::DoNotOptimize(jpeg_data_url(jpeg));
  state.counters["bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_JpegDataUrl_Thumbnail)->Apply(with_min)->Unit(benchmark::kMicrosecond);

// --- the whole frame: 1440p scaled into the 1080-row box and encoded --------------------------

void BM_Frame_1440p_ScaleAndEncode(benchmark::State& state) {
  const Bytes& in = frame_1440p();
  for (auto _ : state) {
    const BgraImage scaled = scale_to_fit(in, 2560, 1440, 3840, 1080);
    benchmark::DoNotOptimize(encode_jpeg(scaled.bytes, scaled.width, scaled.height, 70));
  }
}
BENCHMARK(BM_Frame_1440p_ScaleAndEncode)->Apply(with_min)->Unit(benchmark::kMillisecond);

// --- X11 grabs (skipped without DISPLAY): the whole root window -------------------------------

void BM_GrabScreen(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  auto capture = make_gdi_capture();
  CaptureTarget target;
  target.screen = {0, 0, static_cast<std::int32_t>(state.range(0)),
                   static_cast<std::int32_t>(state.range(1))};
  if (!grab_source(*capture, target, false)) {
    state.SkipWithError("grab failed (is the screen that large?)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(grab_source(*capture, target, state.range(2) != 0));
}
BENCHMARK(BM_GrabScreen)
    ->Apply(with_min)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
