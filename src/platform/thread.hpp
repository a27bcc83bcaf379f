// Our own threads: detached, named, and started in one place.
#pragma once

#include <expected>
#include <functional>
#include <source_location>
#include <string>

namespace platform {

// Starts a detached thread named `name` running `body`. The kernel keeps a
// thread name's first 15 bytes; the thread itself, and the fatal report,
// see the whole name. Gives the system's text when the thread cannot start.
std::expected<void, std::string> try_start_thread(std::string name, std::function<void()> body);

// As try_start_thread, for threads the process cannot do without: one that
// cannot start ends the process with "failed to spawn thread: <reason>".
void start_thread(std::string name, std::function<void()> body,
                  std::source_location where = std::source_location::current());

}  // namespace platform
