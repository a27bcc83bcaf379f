// Facts about the running system and its threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// The operating system's name as pages know it ("linux", "win32").
std::string_view os_name();

// The Windows build number; 0 where there is none.
std::uint32_t windows_build_number();

// Whether a window can be kept out of screen captures here.
bool capture_exclusion_supported();

// Runs work on a new thread with the given stack size and waits for it.
std::expected<void, std::string> run_on_new_thread(std::size_t stack_bytes, std::function<void()> work);

}  // namespace platform
