// The audio capture module's entry point, the only symbol it exports.
#include <type_traits>

#include "capture/audio_module.hpp"

extern "C" __attribute__((visibility("default"))) void drav_capture_audio(
    drav_desktop_lib::CaptureSession& session, const drav_desktop_lib::AudioBlockSink& sink,
    std::uint32_t target_process, bool is_window) {
  drav_desktop_lib::capture_audio(session, sink, target_process, is_window);
}

// The shell finds the entry point by name: keep its type the loader's.
static_assert(std::is_same_v<decltype(&drav_capture_audio), drav_desktop_lib::CaptureAudioFunction>);
