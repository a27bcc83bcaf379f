// Opening the audio capture module, and the audio thread's body on top of it.
#include "capture/audio_module.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "capture/session.hpp"
#include "platform/process.hpp"

namespace drav_desktop_lib {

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

namespace {

std::expected<CaptureAudioFunction, std::string> open_beside_executable() {
  const auto executable = platform::executable_path();
  if (!executable) return std::unexpected(std::string("cannot find the executable's folder"));
  return open_audio_module((std::filesystem::path(*executable).parent_path() / audio_module_file).string());
}

}  // namespace

std::expected<CaptureAudioFunction, std::string> audio_module() {
  static std::once_flag once;
  static std::expected<CaptureAudioFunction, std::string> opened = std::unexpected(std::string());
  std::call_once(once, [] { opened = open_beside_executable(); });
  return opened;
}

void run_audio_capture(std::shared_ptr<CaptureSession> session, platform::Channel audio,
                       std::uint32_t target_process, bool is_window) {
  const auto capture = audio_module();
  if (!capture) {
    std::fprintf(stderr, "[capture audio] %s\n", capture.error().c_str());
    return;
  }
  (*capture)(
      *session,
      [&audio](std::span<const std::byte, audio_block_bytes> block) {
        return audio.send_bytes(block).has_value();
      },
      target_process, is_window);
}

}  // namespace drav_desktop_lib
