#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/thread.hpp"

using namespace std::chrono_literals;
using platform::blocking;
using platform::spawn;
using platform::Task;

namespace {

// Long enough for a loaded machine, short enough that a deadlock fails the
// test instead of hanging it.
constexpr auto kTimeout = 20s;

template <typename T>
Task<void> drive(Task<T> task, std::shared_ptr<std::promise<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->set_value();
    } else {
      out->set_value(co_await std::move(task));
    }
  } catch (...) {
    out->set_exception(std::current_exception());
  }
}

// Runs a task on the runtime and waits for its result on the test thread.
template <typename T>
T run(Task<T> task) {
  auto out = std::make_shared<std::promise<T>>();
  auto result = out->get_future();
  spawn(drive(std::move(task), out));
  if (result.wait_for(kTimeout) != std::future_status::ready)
    throw std::runtime_error("task did not finish in time");
  return result.get();
}

// A countdown that n parties wait on, with a time limit.
class Gate {
 public:
  explicit Gate(int parties) : remaining_(parties) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--remaining_ <= 0) {
      open_.notify_all();
      return true;
    }
    return open_.wait_for(lock, kTimeout, [&] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int remaining_;
};

// Counts down to zero; the test thread waits for zero with a time limit.
class Countdown {
 public:
  explicit Countdown(int n) : remaining_(n) {}
  void done() {
    std::lock_guard lock(mutex_);
    if (--remaining_ == 0) zero_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return zero_.wait_for(lock, kTimeout, [&] { return remaining_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int remaining_;
};

bool wait_until(auto condition) {
  for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < kTimeout;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

Task<int> twice(int x) { co_return x * 2; }

Task<int> twice_after_hop(int x) {
  int y = co_await blocking([x] { return x * 2; });
  co_return y;
}

Task<std::string> chain(int x) {
  int a = co_await twice(x);
  int b = co_await twice_after_hop(a);
  int c = co_await twice(b);
  co_return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
}

TEST(Task, NestedAwaitsPassValuesUpAcrossBlockingHops) { EXPECT_EQ(run(chain(3)), "6,12,24"); }

Task<int> fails_after_hop() {
  co_await blocking([] {});
  throw std::logic_error("inner failure");
}

Task<std::string> catches_nested() {
  try {
    co_await fails_after_hop();
  } catch (const std::logic_error& e) {
    co_return std::string("caught: ") + e.what();
  }
  co_return "not thrown";
}

TEST(Task, ExceptionOfANestedTaskReachesItsAwaiter) {
  EXPECT_EQ(run(catches_nested()), "caught: inner failure");
  // Not caught anywhere up to the driver: it arrives at the top unchanged.
  EXPECT_THROW(run(fails_after_hop()), std::logic_error);
}

Task<long> sum_of_many_awaits(int n) {
  long total = 0;
  for (int i = 0; i < n; ++i) total += co_await twice(1);
  co_return total;
}

TEST(Task, ManyAwaitsOfTasksThatFinishAtOnceDoNotGrowTheStack) {
  // Each finished child hands control straight back to its awaiter; if that
  // nested calls, a million of them would overflow the stack.
  EXPECT_EQ(run(sum_of_many_awaits(1'000'000)), 2'000'000);
}

struct Where {
  std::string work;
  std::string after;
};

Task<Where> record_threads() {
  Where where;
  where.work = co_await blocking([] { return std::string(platform::current_thread_name()); });
  where.after = std::string(platform::current_thread_name());
  co_return where;
}

TEST(Blocking, WorkRunsOnTheBlockingPoolAndTheTaskResumesOnAWorker) {
  Where where = run(record_threads());
  EXPECT_EQ(where.work, "drav-blocking");
  EXPECT_EQ(where.after, "drav-worker");
}

// A batch of blocking work in which every piece waits until all have started.
// Shared, so tasks still running after a failed test touch nothing freed.
struct GatedBatch {
  explicit GatedBatch(int n) : gate(n), finished(n) {}
  Gate gate;
  std::atomic<int> released{0};
  Countdown finished;
};

Task<void> wait_at_gate(std::shared_ptr<GatedBatch> batch) {
  GatedBatch* b = batch.get();
  bool ok = co_await blocking([b] { return b->gate.arrive_and_wait(); });
  if (ok) b->released.fetch_add(1);
  b->finished.done();
}

// Runs n gated pieces of work; gives how many saw the gate open.
int run_gated_batch(int n) {
  auto batch = std::make_shared<GatedBatch>(n);
  for (int i = 0; i < n; ++i) spawn(wait_at_gate(batch));
  EXPECT_TRUE(batch->finished.wait());
  return batch->released.load();
}

TEST(Blocking, AWaitingTaskDoesNotHoldAWorker) {
  // With more pieces than workers the gate only opens if the waiting tasks
  // free their workers; otherwise it times out and fewer are released.
  const int workers = static_cast<int>(platform::worker_count());
  const int n = std::min<int>(workers * 4, platform::blocking_thread_cap);
  ASSERT_GT(n, workers) << "needs a blocking cap above the worker count";
  EXPECT_EQ(run_gated_batch(n), n);
}

struct Load {
  explicit Load(int n) : finished(n) {}
  std::mutex mutex;
  int running = 0;
  int peak = 0;
  std::atomic<int> sum{0};
  Countdown finished;
};

Task<void> sleep_briefly(std::shared_ptr<Load> load, int i) {
  Load* l = load.get();
  int back = co_await blocking([l, i] {
    {
      std::lock_guard lock(l->mutex);
      l->peak = std::max(l->peak, ++l->running);
    }
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(l->mutex);
    --l->running;
    return i;
  });
  l->sum.fetch_add(back);
  l->finished.done();
}

TEST(Blocking, ManyTasksWithShortBlockingWorkAllFinishWithinTheCap) {
  constexpr int n = 1000;
  auto load = std::make_shared<Load>(n);
  for (int i = 0; i < n; ++i) spawn(sleep_briefly(load, i));
  ASSERT_TRUE(load->finished.wait());
  EXPECT_EQ(load->sum.load(), n * (n - 1) / 2);
  std::lock_guard lock(load->mutex);
  EXPECT_LE(load->peak, static_cast<int>(platform::blocking_thread_cap));
  EXPECT_GT(load->peak, static_cast<int>(platform::worker_count()));
}

// Move-only and without a default constructor.
struct Token {
  explicit Token(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
};

Task<std::unique_ptr<int>> make_box(int v) {
  co_return co_await blocking([v] { return std::make_unique<int>(v); });
}

Task<Token> make_token(int v) {
  auto box = co_await make_box(v);
  // Work that owns move-only state: a named lambda, used in place...
  auto bump = [owned = std::move(box)] { return Token(*owned + 1); };
  Token token = co_await blocking(bump);
  // ...or a function given move-only arguments.
  Token again = co_await blocking([](Token t, std::unique_ptr<int> add) { return Token(*t.value + *add); },
                                  std::move(token), std::make_unique<int>(100));
  co_return again;
}

TEST(Blocking, MoveOnlyResultsAndWork) {
  Token token = run(make_token(41));
  ASSERT_NE(token.value, nullptr);
  EXPECT_EQ(*token.value, 142);
}

// The forms `blocking` accepts keep each copy of the work's state exactly
// once: a copy destroyed twice would drop the use count below what we hold.
Task<std::vector<long>> count_owners(std::shared_ptr<int> shared) {
  std::vector<long> counts;
  auto named = [shared] { return shared.use_count(); };
  counts.push_back(co_await blocking(named));
  counts.push_back(shared.use_count());
  counts.push_back(co_await blocking([](std::shared_ptr<int> p) { return p.use_count(); }, shared));
  counts.push_back(shared.use_count());
  std::string text(64, 'x');  // past the small-string buffer: a double free would abort
  counts.push_back(
      co_await blocking([](std::string t) { return static_cast<long>(t.size()); }, std::string(text)));
  co_return counts;
}

TEST(Blocking, TheStateOfTheWorkIsDestroyedOnce) {
  auto shared = std::make_shared<int>(0);
  // Held here, by the task's argument and by the named lambda: 3; the
  // function's argument adds one while it runs.
  EXPECT_EQ(run(count_owners(shared)), (std::vector<long>{3, 3, 4, 3, 64}));
  // The finished task's frame, with its argument, goes just after it answers.
  EXPECT_TRUE(wait_until([&] { return shared.use_count() == 1; })) << shared.use_count();
}

Task<void> set_via_void_work(int& target) {
  co_await blocking([&target] { target = 7; });
  co_await [](int& t) -> Task<void> { co_await blocking([&t] { t *= 3; }); }(target);
}

TEST(Blocking, VoidWorkAndVoidTasks) {
  int target = 0;
  run(set_via_void_work(target));
  EXPECT_EQ(target, 21);
}

struct ProbeError : std::runtime_error {
  using std::runtime_error::runtime_error;
  int code = 0;
};

Task<std::string> recover_from_failing_work() {
  std::string seen;
  try {
    co_await blocking([]() -> int {
      ProbeError e("connection refused");
      e.code = 111;
      throw e;
    });
  } catch (const ProbeError& e) {
    seen = std::string(e.what()) + "/" + std::to_string(e.code);
  }
  // The task goes on normally, back on a worker.
  seen += "/" + co_await blocking([] { return std::string("second hop"); });
  seen += "/" + std::string(platform::current_thread_name());
  co_return seen;
}

TEST(Blocking, AnExceptionFromTheWorkIsRethrownInTheTask) {
  EXPECT_EQ(run(recover_from_failing_work()), "connection refused/111/second hop/drav-worker");
  EXPECT_THROW(run([]() -> Task<void> { co_await blocking([] { throw std::bad_alloc(); }); }()),
               std::bad_alloc);
}

// Reports its destruction; the frames of finished tasks hold one each.
struct Tracker {
  explicit Tracker(Countdown* c) : countdown(c) {}
  Tracker(Tracker&& other) noexcept : countdown(std::exchange(other.countdown, nullptr)) {}
  ~Tracker() {
    if (countdown) countdown->done();
  }
  Countdown* countdown;
};

Task<void> hold(Tracker) {
  co_await blocking([] { std::this_thread::sleep_for(100us); });
}

TEST(Spawn, TheFramesOfFinishedAndUnstartedTasksAreFreed) {
  constexpr int n = 200;
  Countdown freed(n + 1);
  for (int i = 0; i < n; ++i) spawn(hold(Tracker(&freed)));
  { auto never_started = hold(Tracker(&freed)); }
  EXPECT_TRUE(freed.wait());
}

TEST(Spawn, ACallableKeepsItsCapturesAliveUntilTheTaskEnds) {
  std::atomic<bool> destroyed{false};
  struct Guard {
    std::atomic<bool>* flag;
    explicit Guard(std::atomic<bool>* f) : flag(f) {}
    Guard(Guard&& other) noexcept : flag(std::exchange(other.flag, nullptr)) {}
    ~Guard() {
      if (flag) flag->store(true);
    }
  };
  std::promise<bool> alive_after_hop;
  auto answer = alive_after_hop.get_future();
  spawn([guard = Guard(&destroyed), &alive_after_hop]() -> Task<void> {
    co_await blocking([] { std::this_thread::sleep_for(10ms); });
    alive_after_hop.set_value(guard.flag != nullptr && !guard.flag->load());
  });
  ASSERT_EQ(answer.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  // And it is let go once the task has finished.
  EXPECT_TRUE(wait_until([&] { return destroyed.load(); }));
}

Task<void> escapes() {
  co_await blocking([] {});
  throw std::runtime_error("boom");
}

TEST(SpawnDeathTest, AnExceptionLeavingASpawnedTaskIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        spawn(escapes());
        std::this_thread::sleep_for(kTimeout);
      },
      "thread 'drav-worker' panicked.*uncaught exception in an async task: boom");
}

TEST(BlockingPool, IdleThreadsAreReusedThenEndAndThePoolGrowsAgain) {
  // The second batch finds the first one's threads idle: they must each be
  // handed work, and the rest made anew.
  EXPECT_EQ(run_gated_batch(8), 8);
  EXPECT_EQ(run_gated_batch(16), 16);

  platform::set_blocking_keep_alive(50ms);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(wait_until([] { return platform::runtime_stats().blocking_threads == 0; }));
    EXPECT_EQ(run_gated_batch(16), 16);
  }
  // Work arriving while threads are timing out is never lost.
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + round % 5 * 5));
    EXPECT_EQ(run(twice_after_hop(round)), round * 2);
  }
  platform::set_blocking_keep_alive(10s);
}

}  // namespace

TEST(NamedThreadTest, KernelKeepsFifteenBytesAndTheThreadTheWholeName) {
  struct Seen {
    std::string whole;
    std::string kernel;
  };
  std::promise<Seen> seen;
  auto started = platform::try_start_thread("drav-capture-video-7", [&seen] {
    char kernel[32] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    seen.set_value({std::string(platform::current_thread_name()), kernel});
  });
  ASSERT_TRUE(started.has_value()) << started.error();
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(kTimeout), std::future_status::ready);
  const Seen names = future.get();
  EXPECT_EQ(names.whole, "drav-capture-video-7");
  EXPECT_EQ(names.kernel, "drav-capture-vi");
}
