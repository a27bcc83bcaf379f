// The triangle (bilinear) filter's taps, widened by the reduction factor, in 14-bit weights.
#include <algorithm>
#include <cmath>

#include "capture/resample_kernels.hpp"

namespace drav_desktop_lib::resample {

namespace {

double triangle(double t) {
  t = std::fabs(t);
  return t < 1.0 ? 1.0 - t : 0.0;
}

struct OneOutput {
  std::int64_t first = 0;
  std::vector<std::int16_t> weights;
};

// The triangle centred on output i, widened by the reduction factor so that every input under it
// counts; the weights are normalised to sum to one after the image edge cuts the kernel off, then
// quantised so that they sum to exactly kOne (a solid colour stays exact).
OneOutput taps_of(std::uint32_t in_size, std::uint32_t out_size, std::uint32_t i) {
  const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter_scale;  // the triangle reaches 1 on either side
  const double centre = (i + 0.5) * scale;
  const auto lo = static_cast<std::int64_t>(std::max(0.0, std::trunc(centre - support + 0.5)));
  const auto hi =
      std::min<std::int64_t>(static_cast<std::int64_t>(std::trunc(centre + support + 0.5)), in_size);
  std::vector<double> raw;
  double total = 0;
  for (std::int64_t x = lo; x < hi; ++x) {
    raw.push_back(triangle((static_cast<double>(x) - centre + 0.5) / filter_scale));
    total += raw.back();
  }
  std::size_t head = 0, tail = raw.size();
  while (head < tail && raw[head] == 0.0) ++head;
  while (tail > head && raw[tail - 1] == 0.0) --tail;
  OneOutput one;
  one.first = lo + static_cast<std::int64_t>(head);
  if (head == tail) {  // cannot happen for a kernel at least one input wide; stay defined
    one.first = std::min<std::int64_t>(static_cast<std::int64_t>(centre), in_size - 1);
    one.weights.assign(1, static_cast<std::int16_t>(kOne));
    return one;
  }
  std::int32_t sum = 0;
  std::size_t largest = 0;
  for (std::size_t k = head; k < tail; ++k) {
    const auto w = static_cast<std::int16_t>(std::lround(raw[k] / total * kOne));
    one.weights.push_back(w);
    sum += w;
    if (w > one.weights[largest]) largest = one.weights.size() - 1;
  }
  one.weights[largest] = static_cast<std::int16_t>(one.weights[largest] + (kOne - sum));
  return one;
}

void lay_out_vectors(Taps& taps) {
  const std::uint32_t outputs = static_cast<std::uint32_t>(taps.first.size());
  const std::uint32_t pairs = taps.pairs();
  taps.repeated.resize(std::size_t{outputs} * pairs * 8);
  taps.lanes.resize(taps.repeated.size());
  for (std::uint32_t o = 0; o < outputs; ++o)
    for (std::uint32_t j = 0; j < pairs; ++j) {
      const std::int16_t* w = taps.weights.data() + std::size_t{o} * taps.stride + 2 * j;
      std::int16_t* repeated = taps.repeated.data() + (std::size_t{o} * pairs + j) * 8;
      std::int16_t* lane = taps.lanes.data() + ((std::size_t{o / 2} * pairs + j) * 2 + o % 2) * 8;
      for (int r = 0; r < 4; ++r) {
        repeated[2 * r] = lane[2 * r] = w[0];
        repeated[2 * r + 1] = lane[2 * r + 1] = w[1];
      }
    }
}

}  // namespace

Taps make_taps(std::uint32_t in_size, std::uint32_t out_size, bool even_first) {
  std::vector<OneOutput> outputs(out_size);
  std::uint32_t widest = 1;
  for (std::uint32_t i = 0; i < out_size; ++i) {
    OneOutput& one = outputs[i] = taps_of(in_size, out_size, i);
    if (even_first && one.first % 2 != 0) {
      --one.first;
      one.weights.insert(one.weights.begin(), 0);
    }
    widest = std::max(widest, static_cast<std::uint32_t>(one.weights.size()));
  }
  const std::uint32_t padded_outputs = (out_size + 1) & ~1u;
  Taps taps;
  taps.stride = (widest + 1) & ~1u;
  taps.first.assign(padded_outputs, 0);
  taps.count.assign(padded_outputs, 0);
  taps.weights.assign(std::size_t{padded_outputs} * taps.stride, 0);
  for (std::uint32_t i = 0; i < padded_outputs; ++i) {
    const OneOutput& one = outputs[std::min(i, out_size - 1)];
    taps.first[i] = static_cast<std::uint32_t>(one.first);
    if (i >= out_size) continue;  // padding: weights of 0
    taps.count[i] = static_cast<std::uint32_t>(one.weights.size());
    std::copy(one.weights.begin(), one.weights.end(), taps.weights.begin() + std::size_t{i} * taps.stride);
  }
  lay_out_vectors(taps);
  return taps;
}

std::size_t paired_line_size(std::uint32_t width, const Taps& taps) {
  std::size_t pixels = width;
  for (const std::uint32_t first : taps.first)
    pixels = std::max<std::size_t>(pixels, first + std::size_t{taps.stride});
  return ((pixels + 1) & ~std::size_t{1}) * 4;
}

}  // namespace drav_desktop_lib::resample
