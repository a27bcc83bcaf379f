#include "platform/fatal.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {

namespace {

std::string& thread_name() {
  thread_local std::string name = [] {
    if (syscall(SYS_gettid) == getpid()) return std::string("main");
    char buffer[32] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0 || buffer[0] == '\0')
      return std::string("<unnamed>");
    return std::string(buffer);
  }();
  return name;
}

}  // namespace

std::string_view current_thread_name() { return thread_name(); }

void name_current_thread(std::string_view name) {
  thread_name() = std::string(name);
  const std::string kernel_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}

void fatal(std::string_view message, std::source_location where) {
  std::fprintf(stderr, "thread '%.*s' panicked at %s:%u:%u:\n%.*s\n",
               static_cast<int>(current_thread_name().size()), current_thread_name().data(),
               where.file_name(), static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform
