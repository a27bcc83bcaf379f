// The audio capture module: the PulseAudio code, with libpulse and the
// libraries it pulls in, is a shared object of its own next to the
// executable, opened on the first capture with sound rather than at exec.
// Its one entry point is capture_audio (audio_capture.hpp).
#pragma once

#include <expected>
#include <string>

#include "capture/audio_capture.hpp"

namespace drav_desktop_lib {

// The module's file name; it lies in the executable's own folder.
inline constexpr const char* audio_module_file = "drav_audio_pulse.so";
// The entry point's symbol.
inline constexpr const char* audio_module_entry = "drav_capture_audio";

using CaptureAudioFunction = void (*)(CaptureSession& session, const AudioBlockSink& sink,
                                      std::uint32_t target_process, bool is_window);

// Opens the module at `path` and finds its entry point; the reason when it
// cannot. A module once opened stays for the process's life.
std::expected<CaptureAudioFunction, std::string> open_audio_module(const std::string& path);

// The module beside the running executable, opened once for the process;
// the same result on every call. May be called from any thread.
std::expected<CaptureAudioFunction, std::string> audio_module();

}  // namespace drav_desktop_lib
