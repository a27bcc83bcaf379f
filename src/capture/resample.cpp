#include "capture/resample.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "capture/resample_kernels.hpp"

namespace drav_desktop_lib::resample {

namespace {

#ifdef DRAV_RESAMPLE_X86
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

const KernelSet* pick(Kernels kernels) {
  switch (kernels) {
    case Kernels::portable:
      return &portable_kernels();
#ifdef DRAV_RESAMPLE_X86
    case Kernels::best:
      return have_avx2() ? &avx2_kernels() : &sse2_kernels();
    case Kernels::sse2:
      return &sse2_kernels();
    case Kernels::avx2:
      return have_avx2() ? &avx2_kernels() : nullptr;
#elif defined(DRAV_RESAMPLE_NEON)
    case Kernels::best:
    case Kernels::neon:
      return &neon_kernels();
#else
    case Kernels::best:
      return &portable_kernels();
#endif
    default:
      return nullptr;
  }
}

// The taps of one change of size and the buffers of its passes. Kept for each thread and made
// again only when a size changes: a video stream scales every frame from and to the same sizes,
// and taps and buffers made afresh for each frame cost page faults.
struct Plan {
  std::uint32_t width = 0, height = 0, out_width = 0, out_height = 0;
  Taps tx, ty;                     // an axis that keeps its size has taps of one weight of 1
  std::vector<std::int16_t> line;  // one row between the passes; zero past the image
  std::vector<const std::uint8_t*> byte_rows;
  std::vector<const std::int16_t*> word_rows;
  std::vector<std::int16_t> filtered;       // one premultiplied output row
  std::vector<std::int16_t> premultiplied;  // PremultipliedRows' slots, made when first needed
  std::vector<std::uint32_t> held;
};

Plan& plan_for(std::uint32_t width, std::uint32_t height, std::uint32_t out_width, std::uint32_t out_height) {
  thread_local Plan plan;
  if (plan.width == width && plan.height == height && plan.out_width == out_width &&
      plan.out_height == out_height)
    return plan;
  plan = Plan{};
  plan.tx = make_taps(width, out_width, true);
  plan.ty = make_taps(height, out_height, false);
  plan.line.assign(paired_line_size(width, plan.tx), 0);
  plan.byte_rows.resize(plan.ty.stride + 1);
  plan.word_rows.resize(plan.ty.stride + 1);
  plan.filtered.resize(std::size_t{(out_width + 1) & ~1u} * 4);
  plan.width = width;
  plan.height = height;
  plan.out_width = out_width;
  plan.out_height = out_height;
  return plan;
}

bool row_opaque(const std::uint8_t* row, std::uint32_t width) {
  // AND of every 8-byte word (vectorised by the compiler), then the two alpha bytes of it.
  const std::size_t bytes = std::size_t{width} * 4;
  std::uint64_t all = ~std::uint64_t{0};
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, row + i, 8);
    all &= word;
  }
  bool opaque = (all | 0x00FFFFFF00FFFFFFull) == ~std::uint64_t{0};
  for (; i < bytes; i += 4) opaque = opaque && row[i + 3] == 0xFF;
  return opaque;
}

enum class Outcome { done, has_alpha };

// Every row of an opaque image goes straight from its bytes through both passes. Unless alpha is
// ignored, gives up as soon as a source row with an alpha below 255 is about to be read, so that
// opaque images skip the premultiplication. Output rows [begin, end) go to `out`, row `begin` first.
Outcome run_opaque(std::span<const std::uint8_t> in, Plan& plan, const KernelSet& kernels,
                   std::span<std::uint8_t> out, Alpha alpha, std::uint32_t begin, std::uint32_t end) {
  const std::size_t in_row = std::size_t{plan.width} * 4;
  std::vector<const std::uint8_t*>& rows = plan.byte_rows;
  // Source rows [0, checked) are known to be opaque.
  std::uint32_t checked = alpha == Alpha::ignored ? plan.height : 0;
  for (std::uint32_t y = begin; y < end; ++y) {
    const std::uint32_t first = plan.ty.first[y];
    const std::uint32_t count = plan.ty.count[y];
    for (; checked < first + count; ++checked)
      if (!row_opaque(in.data() + checked * in_row, plan.width)) return Outcome::has_alpha;
    for (std::uint32_t k = 0; k < count; ++k) rows[k] = in.data() + (first + k) * in_row;
    rows[count] = rows[0];  // partner of an odd last row; its weight is 0
    kernels.vertical_bytes(rows.data(), plan.ty, y, plan.line.data(), plan.width);
    kernels.horizontal_bytes(plan.line.data(), plan.tx,
                             out.data() + std::size_t{y - begin} * plan.out_width * 4, plan.out_width);
  }
  return Outcome::done;
}

// Premultiplied rows, made as the vertical pass first needs them and kept in a ring of slots:
// an output row's rows are consecutive and fewer than the slots, and the next output's start no
// earlier.
class PremultipliedRows {
 public:
  PremultipliedRows(const std::uint8_t* in, Plan& plan, const KernelSet& kernels)
      : kernels_(kernels), in_(in), width_(plan.width), held_(plan.held), rows_(plan.premultiplied) {
    const std::uint32_t slots = plan.ty.stride + 1;
    held_.assign(slots, std::numeric_limits<std::uint32_t>::max());  // nothing of this image yet
    rows_.resize(std::size_t{slots} * width_ * 4);
  }

  const std::int16_t* row(std::uint32_t y) {
    const std::uint32_t slot = y % static_cast<std::uint32_t>(held_.size());
    std::int16_t* row = rows_.data() + std::size_t{slot} * width_ * 4;
    if (held_[slot] != y) {
      kernels_.premultiply(in_ + std::size_t{y} * width_ * 4, row, width_);
      held_[slot] = y;
    }
    return row;
  }

 private:
  const KernelSet& kernels_;
  const std::uint8_t* in_;
  std::uint32_t width_;
  std::vector<std::uint32_t>& held_;  // source row in each slot
  std::vector<std::int16_t>& rows_;
};

void run_translucent(std::span<const std::uint8_t> in, Plan& plan, const KernelSet& kernels,
                     std::span<std::uint8_t> out) {
  PremultipliedRows source(in.data(), plan, kernels);
  std::vector<const std::int16_t*>& rows = plan.word_rows;
  for (std::uint32_t y = 0; y < plan.out_height; ++y) {
    const std::uint32_t first = plan.ty.first[y];
    const std::uint32_t count = plan.ty.count[y];
    for (std::uint32_t k = 0; k < count; ++k) rows[k] = source.row(first + k);
    rows[count] = rows[0];
    kernels.vertical_words(rows.data(), plan.ty, y, plan.line.data(), plan.width);
    kernels.horizontal_words(plan.line.data(), plan.tx, plan.filtered.data(), plan.out_width);
    kernels.unpremultiply(plan.filtered.data(), out.data() + std::size_t{y} * plan.out_width * 4,
                          plan.out_width);
  }
}

}  // namespace

bool available(Kernels kernels) { return pick(kernels) != nullptr; }

bool resize_bgra(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height,
                 std::span<std::uint8_t> out, std::uint32_t out_width, std::uint32_t out_height,
                 Kernels kernels, Alpha alpha) {
  if (width == 0 || height == 0 || out_width == 0 || out_height == 0) return false;
  if (in.size() != std::size_t{width} * height * 4 || out.size() != std::size_t{out_width} * out_height * 4)
    return false;
  const KernelSet* set = pick(kernels);
  if (set == nullptr) return false;
  if (width == out_width && height == out_height) {
    std::memcpy(out.data(), in.data(), in.size());
    return true;
  }
  Plan& plan = plan_for(width, height, out_width, out_height);
  if (run_opaque(in, plan, *set, out, alpha, 0, out_height) == Outcome::done) return true;
  run_translucent(in, plan, *set, out);
  return true;
}

bool resize_bgrx_rows(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height,
                      std::span<std::uint8_t> out, std::uint32_t out_width, std::uint32_t out_height,
                      std::uint32_t first_row, Kernels kernels) {
  if (width == 0 || height == 0 || out_width == 0 || out_height == 0) return false;
  const std::size_t out_row = std::size_t{out_width} * 4;
  const std::size_t rows = out.size() / out_row;
  if (in.size() != std::size_t{width} * height * 4 || out.size() % out_row != 0 || first_row >= out_height ||
      rows == 0 || rows > out_height - first_row)
    return false;
  const KernelSet* set = pick(kernels);
  if (set == nullptr) return false;
  const auto end = static_cast<std::uint32_t>(first_row + rows);
  if (width == out_width && height == out_height) {
    std::memcpy(out.data(), in.data() + first_row * out_row, out.size());
    return true;
  }
  run_opaque(in, plan_for(width, height, out_width, out_height), *set, out, Alpha::ignored, first_row, end);
  return true;
}

}  // namespace drav_desktop_lib::resample
