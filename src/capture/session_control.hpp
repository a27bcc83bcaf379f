// The steps of the capture commands that act on the registry: a new session's id and start,
// an acknowledged frame, a stop. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "capture/session.hpp"
#include "capture/start_options.hpp"

namespace drav_desktop_lib {

// What a source id named, found on the display when the call came.
struct ResolvedSource {
  CaptureTarget target;
  // Whose sound goes with the picture: the window's owner (0 when unknown), or for a screen
  // the shell's own process.
  std::uint32_t process = 0;
};

// Takes the next id, registers the session, starts its audio thread (when asked) and then its
// video thread. A thread that cannot start gives the system's text; the session is then
// stopped and removed again, so that nothing runs on without an id.
std::expected<std::uint64_t, std::string> start_capture_session(const ResolvedSource& source,
                                                                const StreamSettings& settings,
                                                                platform::Channel video,
                                                                platform::Channel audio);

// Lowers in_flight by one, never below 0, in a compare-and-swap loop, so that a frame the
// video side counts at the same moment is never lost.
void release_one_frame(std::atomic<std::uint32_t>& in_flight);

// One frame of session `id` was consumed; nothing for an id not registered.
void acknowledge_frame(std::uint64_t id);

// Removes session `id` and sets its stop_flag; nothing for an id not registered.
void stop_capture_session(std::uint64_t id);

// Removes session `id`, if it is still registered.
void forget_capture_session(std::uint64_t id);

}  // namespace drav_desktop_lib
