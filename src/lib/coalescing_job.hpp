// A job run on a thread of its own and coalesced: requests made while it
// runs lead to exactly one more run, which starts after all of them. Used for
// the settings saves, so that a burst of changes costs the caller nothing
// and the disk one write per burst.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace drav_desktop_lib {

class CoalescingJob {
 public:
  // thread_name names the thread that runs job; job must not throw.
  CoalescingJob(std::string thread_name, std::function<void()> job);
  // Waits for a run under way, and for those asked for before, to end.
  ~CoalescingJob();
  CoalescingJob(const CoalescingJob&) = delete;
  CoalescingJob& operator=(const CoalescingJob&) = delete;

  // Asks for a run and returns. The job's thread is started when none
  // runs; when it cannot start, the job runs on the caller's thread.
  void request();

  // Waits at most timeout until every run asked for before this call has
  // ended. False when the time ran out first.
  bool wait(std::chrono::milliseconds timeout);

 private:
  void run_requests();

  const std::string thread_name_;
  const std::function<void()> job_;
  std::mutex mutex_;
  std::condition_variable progress_;
  // Under mutex_: requests so far, and how many of them ended runs cover.
  std::uint64_t requested_ = 0;
  std::uint64_t served_ = 0;
  bool running_ = false;
};

}  // namespace drav_desktop_lib
