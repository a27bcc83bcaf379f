#include "platform/system.hpp"

#include <pthread.h>

#include <cstring>

namespace platform {

std::string_view os_name() { return "linux"; }

std::uint32_t windows_build_number() { return 0; }

// X11 has no way to keep one window out of another client's grabs.
bool capture_exclusion_supported() { return false; }

std::expected<void, std::string> run_on_new_thread(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (error == 0)
    error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
          (*static_cast<std::function<void()>*>(data))();
          return nullptr;
        },
        &work);
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(std::strerror(error));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace platform
