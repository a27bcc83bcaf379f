// The page command that lists what the main window's page may share.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "capture/sources.hpp"
#include "platform/commands.hpp"
#include "platform/runtime.hpp"

namespace drav_desktop_lib {

// The thumbWidth argument: a whole number that fits 32 bits; absent or null is the default.
std::expected<std::uint32_t, std::string> thumb_width_arg(const platform::Invoke& call);

// The answer: a compact JSON array, each entry's keys in CaptureSource's member order.
std::string capture_sources_json(std::span<const CaptureSource> sources);

// Main window only; the listing runs on the blocking pool.
platform::Task<void> capture_sources(platform::Invoke call);

}  // namespace drav_desktop_lib
