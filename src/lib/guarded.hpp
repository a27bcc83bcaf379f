// A value behind its own mutex, reached only through short critical sections.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace drav_desktop_lib {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs change with the lock held; it must not call out of the shell.
  template <typename F>
  decltype(auto) with(F&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(change)(value_);
  }
  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // For optional values: reads and clears in one step.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace drav_desktop_lib
