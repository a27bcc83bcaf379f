// The audio capture thread's body, writing its blocks to any sink: the
// page's channel in the shell, a recorder in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "capture/audio_buffer.hpp"
#include "capture/session.hpp"

namespace drav_desktop_lib {

// Takes one block; false when it could not (the capture then ends the
// session).
using AudioBlockSink = std::function<bool(std::span<const std::byte, audio_block_bytes>)>;

// Captures the sound that a capture of `target_process` hears (see
// hears_process) in blocks of 20 ms to `sink` until stop_flag is set. A
// failure ends it with one line on standard error.
void capture_audio(CaptureSession& session, const AudioBlockSink& sink, std::uint32_t target_process,
                   bool is_window);

}  // namespace drav_desktop_lib
