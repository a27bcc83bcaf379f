// The asynchronous runtime: coroutine tasks on a worker pool, and a separate
// blocking pool they hand blocking work to without holding a worker.
#pragma once

#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

template <typename T = void>
class Task;

namespace detail {

// How a task or a piece of blocking work ended: nothing yet, a value, or an
// exception. Index 0 = pending, 1 = value, 2 = exception.
template <typename T>
struct Outcome {
  std::variant<std::monostate, T, std::exception_ptr> state;

  template <typename U>
  void set_value(U&& value) {
    state.template emplace<1>(std::forward<U>(value));
  }
  void set_exception(std::exception_ptr error) { state.template emplace<2>(std::move(error)); }
  T take() {
    if (state.index() == 2) std::rethrow_exception(std::get<2>(state));
    return std::move(std::get<1>(state));
  }
};

template <>
struct Outcome<void> {
  std::exception_ptr error;
  void set_exception(std::exception_ptr e) { error = std::move(e); }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

// Queues a suspended coroutine to be resumed on a worker thread. Any thread.
void schedule(std::coroutine_handle<> handle);

// A unit of work for the blocking pool; intrusive, so a hop allocates nothing.
// `run` must not throw.
struct BlockingJob {
  void (*run)(BlockingJob*) noexcept = nullptr;
  BlockingJob* next = nullptr;
};

// Queues a job on the blocking pool, growing the pool when no thread is idle.
void submit_blocking(BlockingJob* job);

// Ends the process with a report of an exception that left a spawned task.
[[noreturn]] void task_escaped(std::exception_ptr error);

template <typename T>
struct PromiseBase {
  std::coroutine_handle<> continuation;
  bool detached = false;
  Outcome<T> outcome;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      auto& promise = self.promise();
      if (promise.continuation) return promise.continuation;
      // A spawned task owns itself: its frame goes once it has finished.
      self.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept {
    if (detached) task_escaped(std::current_exception());
    outcome.set_exception(std::current_exception());
  }
};

template <typename T>
struct Promise : PromiseBase<T> {
  Task<T> get_return_object() noexcept;
  template <typename U = T>
    requires std::convertible_to<U&&, T>
  void return_value(U&& value) {
    this->outcome.set_value(std::forward<U>(value));
  }
};

template <>
struct Promise<void> : PromiseBase<void> {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

// A lazily started coroutine giving a T. It runs when awaited (`co_await
// std::move(task)`, on the awaiting thread, resuming the awaiter when done) or
// when passed to `spawn`. A task that is neither is destroyed unstarted.
// An exception leaving the coroutine is rethrown into its awaiter.
template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle child;
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        child.promise().continuation = awaiting;
        return child;
      }
      T await_resume() { return child.promise().outcome.take(); }
    };
    return Awaiter{handle_};
  }

  // Gives up ownership of the coroutine; used by `spawn`.
  Handle release() noexcept { return std::exchange(handle_, {}); }

 private:
  friend struct detail::Promise<T>;
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Handle handle_;
};

namespace detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

template <typename F>
Task<void> run_owned(F callable) {
  // `callable` lives in this frame, so the captures of a coroutine lambda
  // outlast every suspension of the coroutine it made.
  co_await std::invoke(callable);
}

}  // namespace detail

// Starts a task on the worker pool and lets go of it: nobody waits for it or
// cancels it, and its frame is freed when it finishes. An exception that
// leaves it is a fatal internal error. Callable from any thread; starts the
// runtime on first use.
inline void spawn(Task<void> task) {
  auto handle = task.release();
  handle.promise().detached = true;
  detail::schedule(handle);
}

// Same for a callable that makes the task, e.g. a coroutine lambda: the
// callable (and so the lambda's captures) is kept alive until the task ends.
// Prefer this to `spawn(lambda())`, which leaves the captures dangling.
template <typename F>
  requires std::same_as<std::invoke_result_t<F&>, Task<void>>
void spawn(F&& callable) {
  spawn(detail::run_owned(std::decay_t<F>(std::forward<F>(callable))));
}

namespace detail {

template <typename F>
class BlockingAwaiter : BlockingJob {
 public:
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<Result>, "blocking work must return a value, not a reference");

  explicit BlockingAwaiter(F fn) : fn_(std::move(fn)) { this->run = &BlockingAwaiter::execute; }
  BlockingAwaiter(const BlockingAwaiter&) = delete;
  BlockingAwaiter& operator=(const BlockingAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    awaiting_ = awaiting;
    // From here on the job may finish and resume the task on another thread
    // before this returns: touch nothing of `this` after submitting.
    submit_blocking(this);
  }
  Result await_resume() { return outcome_.take(); }

 private:
  static void execute(BlockingJob* job) noexcept {
    auto* self = static_cast<BlockingAwaiter*>(job);
    try {
      if constexpr (std::is_void_v<Result>) {
        std::invoke(self->fn_);
      } else {
        self->outcome_.set_value(std::invoke(self->fn_));
      }
    } catch (...) {
      self->outcome_.set_exception(std::current_exception());
    }
    schedule(self->awaiting_);
  }

  F fn_;
  std::coroutine_handle<> awaiting_;
  Outcome<Result> outcome_;
};

}  // namespace detail

// `co_await blocking(fn)` inside a task runs fn() on the blocking pool and
// resumes the task on a worker thread when fn returns; the worker serves other
// tasks meanwhile. Gives fn's result (void and move-only types included); an
// exception thrown by fn is rethrown into the awaiting task.
template <typename F>
  requires std::invocable<std::decay_t<F>&>
detail::BlockingAwaiter<std::decay_t<F>> blocking(F&& fn) {
  return detail::BlockingAwaiter<std::decay_t<F>>(std::forward<F>(fn));
}

// Sizes of the pools. The worker pool has this many threads, fixed: the
// number of cores, at least 2.
std::size_t worker_count();
// The blocking pool grows on demand up to this many threads; further work
// waits for a free one.
inline constexpr std::size_t blocking_thread_cap = 64;

struct RuntimeStats {
  std::size_t workers = 0;
  std::size_t blocking_threads = 0;  // alive, busy or idle
  std::size_t blocking_idle = 0;
};
// A snapshot, for diagnostics and tests. Starts the runtime on first use.
RuntimeStats runtime_stats();

// How long an idle blocking thread waits for work before it ends (default
// 10 s). Takes effect for waits that begin after the call.
void set_blocking_keep_alive(std::chrono::milliseconds keep_alive);

}  // namespace platform
