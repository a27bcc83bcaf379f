// The audio capture module: the PulseAudio code, with libpulse and the
// libraries it pulls in, is a shared object of its own, opened on the first
// capture with sound rather than at exec. It lies next to the executable in
// a build tree, and in the program's library folder once installed.
// Its one entry point is capture_audio (audio_capture.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/audio_capture.hpp"

namespace drav_desktop_lib {

// The module's file name.
inline constexpr const char* audio_module_file = "drav_audio_pulse.so";
// The entry point's symbol.
inline constexpr const char* audio_module_entry = "drav_capture_audio";

using CaptureAudioFunction = void (*)(CaptureSession& session, const AudioBlockSink& sink,
                                      std::uint32_t target_process, bool is_window);

// Opens the module at `path` and finds its entry point; the reason when it
// cannot. A module once opened stays for the process's life.
std::expected<CaptureAudioFunction, std::string> open_audio_module(const std::string& path);

// The folders where the module of the program at `executable` may lie, in
// the order they are looked in: the executable's own folder, then the one
// the install puts it in (fixed when the program is built, relative to the
// executable's folder unless the build gave an absolute one).
std::vector<std::filesystem::path> audio_module_folders(const std::filesystem::path& executable);

// Opens the module in the first of `folders` that holds one; when none
// does, the reason names the module and every folder looked in.
std::expected<CaptureAudioFunction, std::string> open_audio_module_in(
    const std::vector<std::filesystem::path>& folders);

// The running executable's module, opened once for the process; the same
// result on every call. May be called from any thread.
std::expected<CaptureAudioFunction, std::string> audio_module();

}  // namespace drav_desktop_lib
