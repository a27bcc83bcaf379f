// The page's commands that start, acknowledge and stop capture sessions.
#pragma once

#include <optional>
#include <string>

#include "capture/session_control.hpp"
#include "platform/commands.hpp"
#include "platform/runtime.hpp"

namespace drav_desktop_lib {

inline constexpr std::string_view source_unavailable_text = "That screen or window isn't available any more.";

// What the source id names on the display now; none when it names nothing. Blocking.
std::optional<ResolvedSource> resolve_source(const std::string& source);

platform::Task<void> capture_start(platform::Invoke call);
void capture_ack(platform::Invoke& call);
void capture_stop(platform::Invoke& call);

}  // namespace drav_desktop_lib
