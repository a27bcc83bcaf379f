#include "lib/coalescing_job.hpp"

#include <utility>

#include "platform/thread.hpp"

namespace drav_desktop_lib {

CoalescingJob::CoalescingJob(std::string thread_name, std::function<void()> job)
    : thread_name_(std::move(thread_name)), job_(std::move(job)) {}

CoalescingJob::~CoalescingJob() {
  std::unique_lock lock(mutex_);
  progress_.wait(lock, [this] { return !running_; });
}

void CoalescingJob::request() {
  {
    std::lock_guard lock(mutex_);
    ++requested_;
    if (running_) return;
    running_ = true;
  }
  if (!platform::try_start_thread(thread_name_, [this] { run_requests(); })) run_requests();
}

bool CoalescingJob::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t asked = requested_;
  return progress_.wait_for(lock, timeout, [&] { return served_ >= asked; });
}

// A run takes in every request made before it starts; those that arrive
// during it are left for the next turn of the loop.
void CoalescingJob::run_requests() {
  std::unique_lock lock(mutex_);
  while (served_ < requested_) {
    const std::uint64_t covered = requested_;
    lock.unlock();
    job_();
    lock.lock();
    served_ = covered;
    progress_.notify_all();
  }
  running_ = false;
  progress_.notify_all();
}

}  // namespace drav_desktop_lib
