// The capture image routines on one core: scaling a frame down to the video box (each kernel
// against swscale, the fastest packaged peer), JPEG encoding (one compressor kept per thread against
// one made per call), the thumbnail data URL, and X11 grabs when a display is there.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "capture/grab.hpp"
#include "capture/image.hpp"
#include "capture/resample.hpp"
#include "capture/video.hpp"
#include "capture/ycbcr.hpp"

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
// --- each resampler kernel against swscale, in the same loop ---------------------------------
//
// Each iteration scales the frame with our kernel, then with swscale's bilinear (full-chroma
// flags, BGRA to BGRA, one thread, its default), so both see the same machine load. The time is
// ours; `speedup` is swscale's total time over ours, `swscale_ms` its mean. `mean_err` and
// `max_err` (and swscale's) are against a double-precision convolution with the same filter,
// rounded to bytes, on the same frame.

struct ScaleCase {
  const char* name;
  std::uint32_t w, h, ow, oh;
};

constexpr ScaleCase kScaleCases[] = {
    {"1440p_to_1080p", 2560, 1440, 1920, 1080},  // 4:3
    {"2160p_to_1080p", 3840, 2160, 1920, 1080},  // 2:1
    {"2160p_to_1620p", 3840, 2160, 2880, 1620},  // 4:3
    {"1200p_to_900p", 1600, 1200, 1200, 900},    // 4:3, a 4:3 screen
};

const Bytes& frame_of(std::uint32_t w, std::uint32_t h) {
  if (w == 2560 && h == 1440) return frame_1440p();
  if (w == 3840 && h == 2160) return frame_2160p();
  static const Bytes px = desktop_like(1600, 1200);
  return px;
}

// The triangle widened by the reduction factor, normalised, for output i: first index, weights.
std::pair<std::uint32_t, std::vector<double>> reference_taps(std::uint32_t n, std::uint32_t on,
                                                             std::uint32_t i) {
  const double scale = double(n) / on, fs = std::max(scale, 1.0), centre = (i + 0.5) * scale;
  const auto lo = static_cast<std::uint32_t>(std::max(0.0, std::floor(centre - fs)));
  const auto hi = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(std::ceil(centre + fs)) + 1);
  std::vector<double> w;
  double total = 0;
  for (std::uint32_t x = lo; x < hi; ++x) {
    const double t = std::fabs((x + 0.5 - centre) / fs);
    w.push_back(t < 1 ? 1 - t : 0);
    total += w.back();
  }
  for (double& v : w) v /= total;
  return {lo, w};
}

// Separable, in doubles, for opaque frames; rounded to bytes once at the end.
Bytes reference_resize(const Bytes& in, const ScaleCase& c) {
  std::vector<double> rows(std::size_t{c.oh} * c.w * 4, 0.0);
  for (std::uint32_t oy = 0; oy < c.oh; ++oy) {
    const auto [first, wy] = reference_taps(c.h, c.oh, oy);
    double* dst = rows.data() + std::size_t{oy} * c.w * 4;
    for (std::size_t k = 0; k < wy.size(); ++k) {
      const std::uint8_t* src = in.data() + std::size_t{first + k} * c.w * 4;
      for (std::size_t i = 0; i < std::size_t{c.w} * 4; ++i) dst[i] += wy[k] * src[i];
    }
  }
  Bytes out(std::size_t{c.ow} * c.oh * 4);
  for (std::uint32_t ox = 0; ox < c.ow; ++ox) {
    const auto [first, wx] = reference_taps(c.w, c.ow, ox);
    for (std::uint32_t oy = 0; oy < c.oh; ++oy)
      for (int ch = 0; ch < 4; ++ch) {
        double acc = 0;
        for (std::size_t k = 0; k < wx.size(); ++k)
          acc += wx[k] * rows[(std::size_t{oy} * c.w + first + k) * 4 + ch];
        out[(std::size_t{oy} * c.ow + ox) * 4 + ch] = static_cast<std::uint8_t>(std::lround(acc));
      }
  }
  return out;
}

// Made once for each case: every kernel and every repetition compares with the same bytes.
const Bytes& reference_of(const ScaleCase& c) {
  static std::map<std::string, Bytes> made;
  auto [at, fresh] = made.try_emplace(c.name);
  if (fresh) at->second = reference_resize(frame_of(c.w, c.h), c);
  return at->second;
}

struct Errors {
  double mean = 0;
  int max = 0;
};

Errors errors(const Bytes& got, const Bytes& want) {
  Errors e;
  double sum = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const int d = std::abs(int(got[i]) - int(want[i]));
    sum += d;
    e.max = std::max(e.max, d);
  }
  e.mean = sum / static_cast<double>(got.size());
  return e;
}

void BM_Resample_vs_Swscale(benchmark::State& state, resample::Kernels kernels, ScaleCase c) {
  if (!resample::available(kernels)) {
    state.SkipWithError("this processor does not run these kernels");
    return;
  }
  const Bytes& in = frame_of(c.w, c.h);
  Bytes ours(std::size_t{c.ow} * c.oh * 4), theirs(ours.size());
  SwsContext* ctx =
      sws_getContext(int(c.w), int(c.h), AV_PIX_FMT_BGRA, int(c.ow), int(c.oh), AV_PIX_FMT_BGRA,
                     SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
  if (ctx == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const std::uint8_t* src[4] = {in.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {int(c.w) * 4, 0, 0, 0};
  std::uint8_t* dst[4] = {theirs.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {int(c.ow) * 4, 0, 0, 0};
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_total{}, theirs_total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    resample::resize_bgra(in, c.w, c.h, ours, c.ow, c.oh, kernels);
    benchmark::DoNotOptimize(ours.data());
    const auto t1 = Clock::now();
    sws_scale(ctx, src, src_stride, 0, int(c.h), dst, dst_stride);
    benchmark::DoNotOptimize(theirs.data());
    const auto t2 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ours_total += t1 - t0;
    theirs_total += t2 - t1;
  }
  sws_freeContext(ctx);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["swscale_ms"] = std::chrono::duration<double, std::milli>(theirs_total).count() / iterations;
  state.counters["speedup"] =
      std::chrono::duration<double>(theirs_total) / std::chrono::duration<double>(ours_total);
  const Bytes& want = reference_of(c);
  const Errors mine = errors(ours, want), swscale = errors(theirs, want);
  state.counters["mean_err"] = mine.mean;
  state.counters["max_err"] = mine.max;
  state.counters["swscale_mean_err"] = swscale.mean;
  state.counters["swscale_max_err"] = swscale.max;
}

const bool registered_vs_swscale = [] {
  const std::pair<const char*, resample::Kernels> kernels[] = {{"best", resample::Kernels::best},
                                                               {"avx2", resample::Kernels::avx2},
                                                               {"sse2", resample::Kernels::sse2},
                                                               {"neon", resample::Kernels::neon},
                                                               {"portable", resample::Kernels::portable}};
  for (const ScaleCase& c : kScaleCases)
    for (const auto& [name, k] : kernels) {
      if (!resample::available(k)) continue;
      benchmark::RegisterBenchmark((std::string("BM_Resample_vs_Swscale/") + c.name + "/" + name).c_str(),
                                   BM_Resample_vs_Swscale, k, c)
          ->UseManualTime()
          ->Apply(with_min)
          ->Unit(benchmark::kMillisecond);
    }
  return true;
}();

// --- each kernel against the memory-bandwidth floor of its input and output --------------------
//
// Each iteration scales the frame as a grab's frames are scaled (its fourth byte ignored), then
// runs the floor: every input byte read once (64-bit words OR-ed together) and every output
// byte written once (memset), which no resampler can beat. `x_floor` is our total time over
// the floor's, `floor_ms` the floor's mean and `floor_gb_s` its bytes a second.

std::uint64_t read_all(const Bytes& in) {
  std::uint64_t all = 0;
  for (std::size_t i = 0; i + 8 <= in.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, in.data() + i, 8);
    all |= word;
  }
  return all;
}

void BM_Resample_vs_Floor(benchmark::State& state, resample::Kernels kernels, ScaleCase c) {
  const Bytes& in = frame_of(c.w, c.h);
  Bytes ours(std::size_t{c.ow} * c.oh * 4), floor(ours.size());
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_total{}, floor_total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    resample::resize_bgra(in, c.w, c.h, ours, c.ow, c.oh, kernels, resample::Alpha::ignored);
    benchmark::DoNotOptimize(ours.data());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(read_all(in));
    std::memset(floor.data(), static_cast<int>(t1.time_since_epoch().count() & 0xFF), floor.size());
    benchmark::DoNotOptimize(floor.data());
    const auto t2 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ours_total += t1 - t0;
    floor_total += t2 - t1;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double floor_s = std::chrono::duration<double>(floor_total).count() / iterations;
  state.counters["floor_ms"] = floor_s * 1000;
  state.counters["floor_gb_s"] = static_cast<double>(in.size() + floor.size()) / floor_s / 1e9;
  state.counters["x_floor"] = std::chrono::duration<double>(ours_total) / std::chrono::duration<double>(floor_total);
}

const bool registered_vs_floor = [] {
  const std::pair<const char*, resample::Kernels> kernels[] = {
      {"best", resample::Kernels::best}, {"avx2", resample::Kernels::avx2}, {"sse2", resample::Kernels::sse2}};
  for (const ScaleCase& c : kScaleCases)
    for (const auto& [name, k] : kernels) {
      if (!resample::available(k)) continue;
      benchmark::RegisterBenchmark((std::string("BM_Resample_vs_Floor/") + c.name + "/" + name).c_str(),
                                   BM_Resample_vs_Floor, k, c)
          ->UseManualTime()
          ->Apply(with_min)
          ->Unit(benchmark::kMillisecond);
    }
  return true;
}();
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

// A whole frame's JPEG, the size a capture sends each frame.
void BM_JpegDataUrl_1080p(benchmark::State& state) {
  const auto jpeg = encode_jpeg(frame_1080p(), 1920, 1080, 70).value();
  for (auto _ : state) benchmark::DoNotOptimize(jpeg_data_url(jpeg));
  state.counters["bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_JpegDataUrl_1080p)->Apply(with_min)->Unit(benchmark::kMicrosecond);

// --- the encoder's colour conversion: a 1080p frame's row pairs into Y, Cb and Cr, each kernel --
//
// From the whole frame in memory (as an unscaled grab is converted), and from one band of 16
// rows over and over (as a scaled frame's band is, from the cache): the loop's own cost.

void BM_Ycbcr_1080p(benchmark::State& state, ycbcr::Kernels kernels, bool from_band) {
  const Bytes& in = frame_1080p();
  const ycbcr::RowPair row_pair = ycbcr::row_pair(kernels);
  Bytes y(1920 * 1080), cb(960 * 540), cr(960 * 540);
  for (auto _ : state) {
    for (std::uint32_t row = 0; row < 1080; row += 2) {
      const std::uint32_t source = from_band ? row % 16 : row;
      row_pair(in.data() + std::size_t{source} * 1920 * 4, in.data() + std::size_t{source + 1} * 1920 * 4, 1920,
               y.data() + std::size_t{row} * 1920, y.data() + std::size_t{row + 1} * 1920,
               cb.data() + std::size_t{row / 2} * 960, cr.data() + std::size_t{row / 2} * 960);
    }
    benchmark::DoNotOptimize(y.data());
  }
}

const bool registered_ycbcr = [] {
  const std::pair<const char*, ycbcr::Kernels> kernels[] = {
      {"avx2", ycbcr::Kernels::avx2}, {"portable", ycbcr::Kernels::portable}};
  for (const auto& [name, k] : kernels)
    for (const bool band : {false, true})
      if (ycbcr::available(k))
        benchmark::RegisterBenchmark((std::string("BM_Ycbcr_1080p/") + (band ? "band/" : "frame/") + name).c_str(),
                                     BM_Ycbcr_1080p, k, band)
            ->Apply(with_min)
            ->Unit(benchmark::kMillisecond);
  return true;
}();

// --- the whole frame: 1440p scaled into the 1080-row box and encoded --------------------------

void BM_Frame_1440p_ScaleAndEncode(benchmark::State& state) {
  const Bytes& in = frame_1440p();
  for (auto _ : state) {
    const BgraImage scaled = scale_to_fit(in, 2560, 1440, 3840, 1080);
    benchmark::DoNotOptimize(encode_jpeg(scaled.bytes, scaled.width, scaled.height, 70));
  }
}

// As a video frame goes: a grab's view, scaled into a kept buffer, encoded at quality 88.
void BM_Frame_1440p_EncodeFrame(benchmark::State& state) {
  const BgraView grab{frame_1440p(), 2560, 1440, true};
  for (auto _ : state) benchmark::DoNotOptimize(encode_frame(grab, 1080, 88));
}
BENCHMARK(BM_Frame_1440p_EncodeFrame)->Apply(with_min)->Unit(benchmark::kMillisecond);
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
