// libcurl, opened on the first HTTP request rather than at exec: the update
// check is the program's first use of it, seconds after start, and the
// library with the TLS and name stacks it pulls in costs start-up time and
// memory that the first page does not need.
// May be called from any thread.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace drav_desktop_lib {

// The libcurl functions the HTTP client calls.
struct CurlLibrary {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
};

// The library, opened and initialised (curl_global_init) once for the
// process; the reason when it cannot be, the same on every call.
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace drav_desktop_lib
