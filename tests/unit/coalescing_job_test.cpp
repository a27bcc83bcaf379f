#include "lib/coalescing_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace drav_desktop_lib {
namespace {

using namespace std::chrono_literals;

// A job that notes what it saw and where it ran; its first run stops at a
// gate until the test opens it, as a slow write would.
struct HeldJob {
  std::atomic<int> value{1};
  std::mutex mutex;
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  std::promise<void> first_run_entered;
  std::promise<void> gate;
  std::shared_future<void> gate_opened = gate.get_future().share();

  void run() {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      seen.push_back(value.load());
      threads.push_back(std::this_thread::get_id());
      first = seen.size() == 1;
    }
    if (first) {
      first_run_entered.set_value();
      gate_opened.wait();
    }
  }
  std::vector<int> seen_so_far() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST(CoalescingJob, RequestsDuringARunMakeOneMoreRunThatSeesTheirChanges) {
  HeldJob held;
  CoalescingJob job("drav-test-job", [&] { held.run(); });

  job.request();
  held.first_run_entered.get_future().wait();
  // The caller is not held up by the run under way.
  held.value = 2;
  for (int i = 0; i < 500; ++i) job.request();
  EXPECT_FALSE(job.wait(20ms)) << "wait() ended while the first run was held";

  held.gate.set_value();
  ASSERT_TRUE(job.wait(10s));
  EXPECT_EQ(held.seen_so_far(), (std::vector<int>{1, 2}));
  for (auto id : held.threads) EXPECT_NE(id, std::this_thread::get_id());

  // Once idle, a new request runs again.
  held.value = 3;
  job.request();
  ASSERT_TRUE(job.wait(10s));
  EXPECT_EQ(held.seen_so_far(), (std::vector<int>{1, 2, 3}));
}

TEST(CoalescingJob, WaitWithNothingAskedEndsAtOnce) {
  CoalescingJob job("drav-test-job", [] {});
  EXPECT_TRUE(job.wait(0ms));
}

// Requests from many threads at once: none is lost, and every run after the
// last request sees its change.
TEST(CoalescingJob, ConcurrentRequestsEndWithARunAfterTheLastChange) {
  std::atomic<int> latest{0};
  std::atomic<int> last_seen{-1};
  CoalescingJob job("drav-test-job", [&] { last_seen = latest.load(); });
  std::vector<std::thread> callers;
  std::atomic<int> next{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        latest = ++next;
        job.request();
      }
    });
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(job.wait(10s));
  EXPECT_EQ(last_seen.load(), latest.load());
}

// The job may use what its owner holds: going away waits for the run.
TEST(CoalescingJob, DestructionWaitsForTheRunUnderWay) {
  std::atomic<bool> finished{false};
  {
    CoalescingJob job("drav-test-job", [&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    job.request();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace drav_desktop_lib
