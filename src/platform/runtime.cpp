#include "platform/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/fatal.hpp"
#include "platform/thread.hpp"

namespace platform {
namespace {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : size_(threads) {
    for (std::size_t i = 0; i < threads; ++i)
      start_thread("drav-worker", [this] { loop(); });
  }

  void push(std::coroutine_handle<> handle) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(handle);
    }
    ready_.notify_one();
  }

  std::size_t size() const { return size_; }

 private:
  [[noreturn]] void loop() {
    for (;;) {
      std::coroutine_handle<> next;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        next = queue_.front();
        queue_.pop_front();
      }
      // The promise catches what the coroutine throws, so resume() does not.
      next.resume();
    }
  }

  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::coroutine_handle<>> queue_;
};

// Threads are made when work arrives and none is idle, up to the cap; a thread
// with nothing to do for the keep-alive time ends.
class BlockingPool {
 public:
  void push(detail::BlockingJob* job) {
    bool grow = false;
    {
      std::lock_guard lock(mutex_);
      job->next = nullptr;
      (tail_ ? tail_->next : head_) = job;
      tail_ = job;
      if (idle_ > 0) {
        // Hand the job to an idle thread: it is no longer counted idle, so a
        // second job arriving before it wakes makes or wakes another thread.
        --idle_;
        ++wakeups_;
      } else if (threads_ < blocking_thread_cap) {
        ++threads_;
        grow = true;
      }
      // Otherwise every thread is busy and takes the job when it is done.
    }
    if (grow) {
      start_thread("drav-blocking", [this] { loop(); });
    } else {
      wake_.notify_one();
    }
  }

  void set_keep_alive(std::chrono::milliseconds keep_alive) {
    {
      std::lock_guard lock(mutex_);
      keep_alive_ = keep_alive;
      ++settings_changed_;
    }
    wake_.notify_all();  // idle threads measure their wait again
  }

  void stats(RuntimeStats& out) {
    std::lock_guard lock(mutex_);
    out.blocking_threads = threads_;
    out.blocking_idle = idle_;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    do {
      while (head_) {
        detail::BlockingJob* job = head_;
        head_ = job->next;
        if (!head_) tail_ = nullptr;
        lock.unlock();
        job->run(job);  // may resume the task elsewhere: `job` is gone after this
        lock.lock();
      }
    } while (wait_for_work(lock));
  }

  // Idles until a pusher hands this thread work (true) or the keep-alive
  // time passes without any (false: the thread is no longer counted).
  bool wait_for_work(std::unique_lock<std::mutex>& lock) {
    ++idle_;
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
      const auto seen = settings_changed_;
      const bool woken = wake_.wait_until(lock, since + keep_alive_,
                                          [&] { return wakeups_ > 0 || settings_changed_ != seen; });
      if (wakeups_ > 0) {
        --wakeups_;  // the pusher has already taken this thread off the idle count
        return true;
      }
      if (!woken) {
        // Still counted idle, so no job was handed to this thread: safe to go.
        --idle_;
        --threads_;
        return false;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  detail::BlockingJob* head_ = nullptr;
  detail::BlockingJob* tail_ = nullptr;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t wakeups_ = 0;
  std::chrono::milliseconds keep_alive_{10'000};
  unsigned settings_changed_ = 0;
};

struct Runtime {
  WorkerPool workers{std::max<std::size_t>(2, std::thread::hardware_concurrency())};
  BlockingPool blocking;
};

Runtime& runtime() {
  // Made on first use and never destroyed, on purpose: the pools' threads are
  // detached and may still be waiting on these mutexes while static
  // destructors run at exit, so destroying them there could hang or crash.
  static Runtime* const instance = new Runtime;
  return *instance;
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

namespace detail {

void schedule(std::coroutine_handle<> handle) { runtime().workers.push(handle); }

void submit_blocking(BlockingJob* job) { runtime().blocking.push(job); }

void task_escaped(std::exception_ptr error) {
  fatal("uncaught exception in an async task: " + describe(error));
}

}  // namespace detail

std::size_t worker_count() { return runtime().workers.size(); }

RuntimeStats runtime_stats() {
  RuntimeStats stats;
  stats.workers = runtime().workers.size();
  runtime().blocking.stats(stats);
  return stats;
}

void set_blocking_keep_alive(std::chrono::milliseconds keep_alive) {
  runtime().blocking.set_keep_alive(keep_alive);
}

}  // namespace platform
