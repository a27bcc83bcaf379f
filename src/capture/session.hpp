// A capture session's shared state, the registry of running sessions, and
// the two thread bodies that stream it to the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "capture/target.hpp"
#include "platform/commands.hpp"

namespace drav_desktop_lib {

// Shared by the registry entry and the session's threads.
struct CaptureSession {
  // Frames on the video channel not yet acknowledged.
  std::atomic<std::uint32_t> in_flight{0};
  // Only ever goes from false to true; both threads end once they see it.
  std::atomic<bool> stop_flag{false};
};

using CaptureSessionMap = std::unordered_map<std::uint64_t, std::shared_ptr<CaptureSession>>;

// The process-wide registry, locked for as long as the returned lock lives.
struct LockedCaptureSessions {
  std::unique_lock<std::mutex> lock;
  CaptureSessionMap& sessions;
};
LockedCaptureSessions lock_capture_sessions();

// Video: streams `target` as JPEG frames on `video` until the session
// stops or the target goes; removes `id` from the registry and sets
// stop_flag at its end. Runs on its own thread ("drav-capture-video").
void run_video_capture(CaptureTarget target, std::uint32_t fps, std::uint32_t max_height,
                       std::uint8_t quality, std::shared_ptr<CaptureSession> session, platform::Channel video,
                       std::uint64_t id);

// Audio: streams the loopback sound of `target_process` (its tree for a
// window source; everything outside the shell's own tree for a screen) as
// 7,680-byte blocks on `audio` until stop_flag is set. Runs on its own
// thread ("drav-capture-audio").
void run_audio_capture(std::shared_ptr<CaptureSession> session, platform::Channel audio,
                       std::uint32_t target_process, bool is_window);

}  // namespace drav_desktop_lib
