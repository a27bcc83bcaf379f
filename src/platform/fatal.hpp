// The fatal path: report an internal error and end the process at once.
#pragma once

#include <source_location>
#include <string_view>

namespace platform {

// Writes the calling thread's name, the source location and message to
// standard error, then aborts. No clean-up runs. Callable from any thread.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// The calling thread's name: "main" on the process's first thread.
std::string_view current_thread_name();

// Names the calling thread: the kernel gets the first 15 bytes (all it
// keeps), current_thread_name() the whole name.
void name_current_thread(std::string_view name);

}  // namespace platform
