// Opening the audio capture module, and the audio thread's body on top of it.
#include "capture/audio_module.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "capture/session.hpp"
#include "platform/process.hpp"

namespace drav_desktop_lib {

// RTLD_NOW resolves every symbol of the module when it loads, so a module with an unresolved
// symbol fails here rather than on its first call.
std::expected<CaptureAudioFunction, std::string> open_audio_module(const std::string& path) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept for the process's life
  if (module == nullptr) {
    const char* why = dlerror();
    return std::unexpected("cannot load " + path + ": " + (why ? why : "unknown error"));
  }
  void* entry = dlsym(module, audio_module_entry);
  if (entry == nullptr) return std::unexpected(path + " has no " + audio_module_entry);
  return reinterpret_cast<CaptureAudioFunction>(entry);
}

// The executable's own folder comes first, then DRAV_AUDIO_MODULE_DIR joined to it; a relative
// value is taken from that folder and normalized, while an absolute one replaces it under
// std::filesystem's operator/.
std::vector<std::filesystem::path> audio_module_folders(const std::filesystem::path& executable) {
  const auto own_folder = executable.parent_path();
  return {own_folder, (own_folder / DRAV_AUDIO_MODULE_DIR).lexically_normal()};
}

std::expected<CaptureAudioFunction, std::string> open_audio_module_in(
    const std::vector<std::filesystem::path>& folders) {
  std::string looked_in;
  for (const auto& folder : folders) {
    const auto path = folder / audio_module_file;
    std::error_code error;
    // The first folder holding the file decides the result; if loading it fails, later folders are
    // not tried. An error from exists counts as the file being absent.
    if (std::filesystem::exists(path, error)) return open_audio_module(path.string());
    looked_in += (looked_in.empty() ? "" : ", ") + folder.string();
  }
  return std::unexpected(std::string(audio_module_file) + " is missing (looked in " + looked_in +
                         "): captures go on without sound");
}

namespace {

std::expected<CaptureAudioFunction, std::string> open_installed_module() {
  const auto executable = platform::executable_path();
  if (!executable) return std::unexpected(std::string("cannot find the executable's folder"));
  return open_audio_module_in(audio_module_folders(*executable));
}

}  // namespace

// The module is opened once per process, and call_once makes concurrent first callers wait. Every
// later call returns the same result, a failure included, so a missing module is not searched for
// again.
std::expected<CaptureAudioFunction, std::string> audio_module() {
  static std::once_flag once;
  static std::expected<CaptureAudioFunction, std::string> opened = std::unexpected(std::string());
  std::call_once(once, [] { opened = open_installed_module(); });
  return opened;
}

void run_audio_capture(std::shared_ptr<CaptureSession> session, platform::Channel audio,
                       std::uint32_t target_process, bool is_window) {
  const auto capture = audio_module();
  // Without the module, the thread only reports and returns, leaving the session to go on without
  // sound.
  if (!capture) {
    std::fprintf(stderr, "[capture audio] %s\n", capture.error().c_str());
    return;
  }
  (*capture)(
      *session,
      [&audio](std::span<const std::byte, audio_block_bytes> block) {
        // A false return tells the capture function that this block could not be sent.
        return audio.send_bytes(block).has_value();
      },
      target_process, is_window);
}

}  // namespace drav_desktop_lib
