#include "lib/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace drav_desktop_lib {
namespace {

// libcurl's ABI has kept this name since version 7.16.
constexpr const char* curl_soname = "libcurl.so.4";

template <typename Function>
bool find(void* library, const char* name, Function& into) {
  into = reinterpret_cast<Function>(dlsym(library, name));
  return into != nullptr;
}

std::expected<CurlLibrary, std::string> open_curl() {
  void* library = dlopen(curl_soname, RTLD_NOW | RTLD_LOCAL);  // kept for the process's life
  if (!library) {
    const char* why = dlerror();
    return std::unexpected(std::string("cannot load ") + curl_soname + ": " + (why ? why : "unknown error"));
  }
  CurlLibrary curl;
  const bool complete = find(library, "curl_global_init", curl.global_init) &&
                        find(library, "curl_easy_init", curl.easy_init) &&
                        find(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                        find(library, "curl_easy_setopt", curl.easy_setopt) &&
                        find(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                        find(library, "curl_easy_perform", curl.easy_perform) &&
                        find(library, "curl_easy_strerror", curl.easy_strerror);
  if (!complete) return std::unexpected(std::string(curl_soname) + " lacks a function the client needs");
  if (const CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return std::unexpected(std::string(curl.easy_strerror(rc)));
  return curl;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  static std::once_flag once;
  static std::expected<CurlLibrary, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] { loaded = open_curl(); });
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace drav_desktop_lib
