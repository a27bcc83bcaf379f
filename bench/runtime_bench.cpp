// Latency of the asynchronous runtime: from spawn on this thread to the task's
// end on a worker, for a task that does nothing and for one blocking hop.
#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/runtime.hpp"

namespace {

using platform::Task;

// Static: a task may still be notifying when the benchmark function returns.
std::atomic<bool> g_done{false};

void finish() {
  g_done.store(true, std::memory_order_release);
  g_done.notify_one();
}

Task<void> trivial() {
  finish();
  co_return;
}

Task<void> one_blocking_hop() {
  int value = co_await platform::blocking([] { return 1; });
  benchmark::DoNotOptimize(value);
  finish();
}

Task<int> finished_at_once(int x) { co_return x + 1; }

Task<void> many_awaits(int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total = co_await finished_at_once(total);
  benchmark::DoNotOptimize(total);
  finish();
}

template <typename MakeTask>
void spawn_and_wait(MakeTask make) {
  g_done.store(false, std::memory_order_relaxed);
  platform::spawn(make());
  g_done.wait(false, std::memory_order_acquire);
}

void BM_SpawnTrivialTask(benchmark::State& state) {
  spawn_and_wait(trivial);  // starts the runtime outside the timing
  for (auto _ : state) spawn_and_wait(trivial);
}
BENCHMARK(BM_SpawnTrivialTask)->UseRealTime();

void BM_SpawnTaskWithOneBlockingHop(benchmark::State& state) {
  spawn_and_wait(one_blocking_hop);  // and the first blocking thread
  for (auto _ : state) spawn_and_wait(one_blocking_hop);
}
BENCHMARK(BM_SpawnTaskWithOneBlockingHop)->UseRealTime();

// The cost of one co_await of a task that finishes without suspending.
void BM_AwaitFinishedTask(benchmark::State& state) {
  constexpr int kAwaits = 1000;
  for (auto _ : state) spawn_and_wait([] { return many_awaits(kAwaits); });
  state.SetItemsProcessed(state.iterations() * kAwaits);
}
BENCHMARK(BM_AwaitFinishedTask)->UseRealTime();

}  // namespace
