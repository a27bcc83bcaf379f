#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>

#include "platform/fatal.hpp"

namespace platform {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* run_thread(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  name_current_thread(start->name);
  auto body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> try_start_thread(std::string name, std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(std::move(name), std::move(body));
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc == 0) {
    rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attributes, run_thread, start.get());
    pthread_attr_destroy(&attributes);
  }
  if (rc != 0) return std::unexpected(std::system_category().message(rc));
  start.release();  // the thread owns it now
  return {};
}

void start_thread(std::string name, std::function<void()> body, std::source_location where) {
  if (auto started = try_start_thread(std::move(name), std::move(body)); !started)
    fatal("failed to spawn thread: " + started.error(), where);
}

}  // namespace platform
