// The asynchronous runtime: coroutine tasks on a worker pool, and a separate
// blocking pool they hand blocking work to without holding a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <tuple>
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
  // Set by whichever comes first: the awaiter suspending, or the task
  // finishing. The second one resumes the awaiter (or, if that is the
  // awaiter itself, simply does not suspend). Unlike symmetric transfer this
  // does not rely on the compiler turning resumption into a tail call, which
  // GCC does not do without optimisation or under sanitizers: a loop awaiting
  // tasks that finish at once keeps a flat stack either way.
  std::atomic<bool> handoff{false};
  bool detached = false;
  Outcome<T> outcome;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    PromiseBase* promise;
    // A spawned task owns itself: it runs off its end and its frame goes.
    bool await_ready() noexcept { return promise->detached; }
    void await_suspend(std::coroutine_handle<>) noexcept {
      std::coroutine_handle<> awaiting = promise->continuation;
      if (promise->handoff.exchange(true, std::memory_order_acq_rel)) awaiting.resume();
      // The awaiter may have destroyed this frame by now: touch nothing.
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {this}; }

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
  void return_value(U&& value) { this->outcome.set_value(std::forward<U>(value)); }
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
      bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
        auto& promise = child.promise();
        promise.continuation = awaiting;
        child.resume();
        // True: suspend, the task will resume us. False: it has finished.
        return !promise.handoff.exchange(true, std::memory_order_acq_rel);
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
// runtime on first use. Workers are few (one per core): a task hands any
// blocking call to `blocking` rather than making it itself.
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
void spawn(F&& callable) { spawn(detail::run_owned(std::decay_t<F>(std::forward<F>(callable)))); }

namespace detail {

// Workaround for a GCC coroutine bug (seen with GCC 12.2; apparently GCC bug
// 100611): inside a co_await expression, a temporary lambda closure or
// aggregate whose members have destructors is copied bitwise into the
// coroutine frame and both copies are destroyed (a double free for a captured
// std::string or unique_ptr). The same holds for any call in a co_await, so
// in tasks build such objects in a statement of their own. `blocking`
// therefore refuses such temporaries at compile time. Remove this when every
// compiler we build with runs `co_await blocking([s = std::string("x")] {})`
// cleanly under AddressSanitizer.
#if defined(__GNUC__) && !defined(__clang__)
inline constexpr bool kAwaitTemporariesBroken = true;
#else
inline constexpr bool kAwaitTemporariesBroken = false;
#endif

// A callable handed over as an rvalue may be a closure made in the co_await
// expression itself; we cannot tell, so on GCC it must have nothing to destroy.
template <typename F>
inline constexpr bool kSafeCallable = !kAwaitTemporariesBroken || std::is_lvalue_reference_v<F> ||
                                      std::is_trivially_destructible_v<std::remove_reference_t<F>>;

// Arguments: class types with constructors are fine; aggregates are not.
template <typename A>
inline constexpr bool kSafeArgument =
    !kAwaitTemporariesBroken || std::is_lvalue_reference_v<A> ||
    !std::is_aggregate_v<std::remove_cvref_t<A>> || std::is_trivially_destructible_v<std::remove_cvref_t<A>>;

// Fn is either a reference (an lvalue callable, used in place) or a value
// (moved in). The arguments are stored and passed to fn as rvalues.
template <typename Fn, typename... Args>
class BlockingAwaiter : BlockingJob {
 public:
  using Result = std::invoke_result_t<Fn&, Args...>;
  static_assert(!std::is_reference_v<Result>, "blocking work must return a value, not a reference");

  template <typename F, typename... A>
  explicit BlockingAwaiter(F&& fn, A&&... args) : fn_(std::forward<F>(fn)), args_(std::forward<A>(args)...) {
    this->run = &BlockingAwaiter::execute;
  }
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
  Result call() {
    return std::apply([this](Args&... args) -> Result { return std::invoke(fn_, std::move(args)...); },
                      args_);
  }

  static void execute(BlockingJob* job) noexcept {
    auto* self = static_cast<BlockingAwaiter*>(job);
    try {
      if constexpr (std::is_void_v<Result>) {
        self->call();
      } else {
        self->outcome_.set_value(self->call());
      }
    } catch (...) {
      self->outcome_.set_exception(std::current_exception());
    }
    schedule(self->awaiting_);
  }

  Fn fn_;
  std::tuple<Args...> args_;
  std::coroutine_handle<> awaiting_;
  Outcome<Result> outcome_;
};

}  // namespace detail

// `co_await blocking(fn, args...)` inside a task runs fn(args...) on the
// blocking pool and resumes the task on a worker thread when it returns; the
// worker serves other tasks meanwhile. Gives fn's result (void and move-only
// types included); an exception thrown by fn is rethrown into the task.
//
// An lvalue fn is used in place, not copied: name a lambda that captures
// strings or owners, then await it (it lives in the task's frame):
//   auto probe = [origin] { return probe_server(origin); };
//   bool ok = co_await platform::blocking(probe);
// An rvalue fn is moved in; on GCC it must be trivially destructible (a
// lambda capturing nothing or only references and numbers), see above.
// Arguments are moved in and given to fn as rvalues:
//   bool ok = co_await platform::blocking(probe_server, origin);
template <typename F, typename... Args>
requires std::invocable < std::conditional_t<std::is_lvalue_reference_v<F>, F, std::decay_t<F>>
&, std::decay_t<Args>... > auto blocking(F&& fn, Args&&... args) {
  static_assert(detail::kSafeCallable<F>,
                "GCC destroys a temporary closure in a co_await twice: name the lambda and pass "
                "it as an lvalue, or pass its state as arguments");
  static_assert((detail::kSafeArgument<Args> && ...),
                "GCC destroys a temporary aggregate in a co_await twice: name it first");
  using Fn = std::conditional_t<std::is_lvalue_reference_v<F>, F, std::decay_t<F>>;
  return detail::BlockingAwaiter<Fn, std::decay_t<Args>...>(std::forward<F>(fn), std::forward<Args>(args)...);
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

// How long an idle blocking thread waits for work before it ends, counted
// from when it became idle (default 10 s). Any thread.
void set_blocking_keep_alive(std::chrono::milliseconds keep_alive);

}  // namespace platform
