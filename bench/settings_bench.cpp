// A burst of 2,000 settings changes, each saved, as a user flicking a switch
// makes it: the time the caller (the event loop) spends, and the time until
// the last change is on disk. The yardstick writes the file for each change
// on the caller's thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lib/config.hpp"
#include "lib/shell.hpp"

namespace {

namespace fs = std::filesystem;
using drav_desktop_lib::Config;
using drav_desktop_lib::Shell;

constexpr int kChanges = 2000;

// A fresh folder of its own on the disk the settings live on.
fs::path bench_folder() {
  std::string name = (fs::temp_directory_path() / "drav_settings_bench.XXXXXX").string();
  if (!::mkdtemp(name.data())) return {};
  return name;
}

void flip(Shell& shell) {
  shell.settings.with([](Config& c) { c.closeToTray = !c.closeToTray; });
}

void BM_BurstOfSaves_CallerTime(benchmark::State& state) {
  const fs::path folder = bench_folder();
  Shell shell(folder / "config.json", drav_desktop_lib::default_config());
  for (auto _ : state) {
    for (int i = 0; i < kChanges; ++i) {
      flip(shell);
      drav_desktop_lib::save_settings(shell);
    }
    state.PauseTiming();
    (void)drav_desktop_lib::flush_settings(shell);
    state.ResumeTiming();
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_BurstOfSaves_CallerTime)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BurstOfSaves_UntilOnDisk(benchmark::State& state) {
  const fs::path folder = bench_folder();
  Shell shell(folder / "config.json", drav_desktop_lib::default_config());
  for (auto _ : state) {
    for (int i = 0; i < kChanges; ++i) {
      flip(shell);
      drav_desktop_lib::save_settings(shell);
    }
    (void)drav_desktop_lib::flush_settings(shell);
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_BurstOfSaves_UntilOnDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: every change written at once on the caller's thread.
void BM_BurstOfWritesOnTheCaller(benchmark::State& state) {
  const fs::path folder = bench_folder();
  Config config = drav_desktop_lib::default_config();
  for (auto _ : state) {
    for (int i = 0; i < kChanges; ++i) {
      config.closeToTray = !config.closeToTray;
      benchmark::DoNotOptimize(drav_desktop_lib::write_settings_file(folder / "config.json", config));
    }
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_BurstOfWritesOnTheCaller)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
