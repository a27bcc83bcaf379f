// The round trip's figures, the same for bench_ipc and its yardstick.
//
// Natively, each measured call's arrival (steady clock) gives the whole
// round trip as the time to the next arrival. With the page's own times of
// each call and of its answer's resolution (performance.timeOrigin plus
// performance.now, the system clock in steps of 0.1 ms) the trip splits into
// its two ways: the call's way in (page call to native arrival) and the
// answer's way out (native arrival to the page's resolution).
// DRAV_BENCH_TRACE=FILE writes every measured call's three figures to FILE,
// one line each, for finding when the slow ones came.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

namespace bench {

inline nlohmann::json percentiles(std::vector<double> values) {
  if (values.empty()) return nullptr;
  std::sort(values.begin(), values.end());
  const auto at = [&](double p) {
    return values[std::min(values.size() - 1, std::size_t(p * values.size()))];
  };
  return {{"p50", at(0.5)},    {"p90", at(0.9)},       {"p99", at(0.99)},
          {"p999", at(0.999)}, {"max", values.back()}, {"count", values.size()}};
}

class RoundTrips {
 public:
  // A measured call arrived natively.
  void arrived() {
    using namespace std::chrono;
    steady_.push_back(duration<double, std::milli>(steady_clock::now().time_since_epoch()).count());
    epoch_.push_back(duration<double, std::milli>(system_clock::now().time_since_epoch()).count());
  }

  // page: {"origin": timeOrigin, "call": [...], "resolved": [...]}, one
  // entry per measured call, in the page's performance.now() values.
  nlohmann::json report(const nlohmann::json& page) const {
    std::vector<double> gaps, way_in, way_out;
    for (std::size_t i = 1; i < steady_.size(); ++i) gaps.push_back(steady_[i] - steady_[i - 1]);
    const bool timed = page.is_object() && page.contains("origin") && page["call"].size() == epoch_.size() &&
                       page["resolved"].size() == epoch_.size();
    if (timed) {
      const double origin = page["origin"].get<double>();
      for (std::size_t i = 0; i < epoch_.size(); ++i) {
        way_in.push_back(epoch_[i] - (origin + page["call"][i].get<double>()));
        way_out.push_back(origin + page["resolved"][i].get<double>() - epoch_[i]);
      }
      write_trace(gaps, way_in, way_out);
    }
    return {{"round_trip_ms", percentiles(gaps)},
            {"way_in_ms", percentiles(way_in)},
            {"way_out_ms", percentiles(way_out)}};
  }

 private:
  static void write_trace(const std::vector<double>& gaps, const std::vector<double>& way_in,
                          const std::vector<double>& way_out) {
    const char* path = std::getenv("DRAV_BENCH_TRACE");
    if (!path || !*path) return;
    std::FILE* file = std::fopen(path, "w");
    if (!file) return;
    std::fprintf(file, "call,round_trip_ms,way_in_ms,way_out_ms\n");
    for (std::size_t i = 0; i < way_in.size(); ++i)
      std::fprintf(file, "%zu,%.4f,%.4f,%.4f\n", i, i ? gaps[i - 1] : 0.0, way_in[i], way_out[i]);
    std::fclose(file);
  }

  std::vector<double> steady_;
  std::vector<double> epoch_;
};

}  // namespace bench
