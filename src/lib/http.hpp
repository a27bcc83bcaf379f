// The outgoing HTTP client: one GET per client, no shared state, no proxy,
// verified TLS 1.2/1.3, the "DRAV-desktop" user agent, connect and read time-outs.
// Every function here may be called from any thread; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace drav_desktop_lib {

inline constexpr std::string_view kHttpUserAgent = "DRAV-desktop";

struct HttpOptions {
  // Bounds each connection attempt (name resolution, TCP and TLS handshake).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Longest wait for the next piece of data once connected: for the response
  // head and between two pieces of the body. There is no limit on the whole.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  // Redirects followed in a row; one more fails the request.
  int max_redirects = 5;
  // A redirect from an https address to an http one fails the request rather
  // than being followed: what the first address promised (a verified server,
  // an unchanged body) must hold for the last.
  bool refuse_https_to_http = false;
  // Largest body that get() keeps in memory; a longer one fails. A download
  // streams and has no cap.
  std::size_t max_body = std::size_t{16} << 20;
  // Trusted roots in PEM; empty means the system's store. Tests only.
  std::string ca_file{};
};

enum class HttpFailure {
  request,    // no usable response: address, connection, TLS, time-out, redirects, status >= 400
  body,       // the response began but reading its body failed (time-out, cut off)
  too_large,  // the body is longer than HttpOptions::max_body
  aborted,    // the caller's chunk sink asked to stop
};

struct HttpError {
  HttpFailure kind = HttpFailure::request;
  std::string text;  // never empty: "HTTP status 404", "too many redirects (more than 5)", ...
  long status = 0;   // the response status for a status failure, else 0
};

struct HttpResponseHead {
  long status = 0;
  std::string final_url;  // after redirects
  // The "content-length" header of the final response when it is an
  // optional "+" and decimal digits that fit in 64 bits.
  std::optional<std::uint64_t> content_length;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string final_url;
};

// Gets each piece of the body in order; false stops the download (HttpFailure::aborted).
using HttpChunkSink = std::function<bool(std::span<const std::byte>)>;
// Called after each piece with the bytes so far and the content length, if any.
using HttpProgressSink = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// One client for one request with its redirects; dropped afterwards, so no
// connection or other state outlives the use. Belongs to the thread using it.
class HttpClient {
 public:
  explicit HttpClient(const HttpOptions& options = {});
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // GET url (http or https) and keep the whole body.
  std::expected<HttpResponse, HttpError> get(std::string_view url);
  // GET url and hand the body to on_chunk as it arrives.
  std::expected<HttpResponseHead, HttpError> download(std::string_view url, const HttpChunkSink& on_chunk,
                                                      const HttpProgressSink& on_progress = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new client with the settings above (defaults unless told otherwise). It
// does not fail: a client that could not be set up fails each request instead.
HttpClient http_agent(const HttpOptions& options = {});

// http_agent(options) used once.
std::expected<HttpResponse, HttpError> http_get(std::string_view url, const HttpOptions& options = {});
std::expected<HttpResponseHead, HttpError> http_download(std::string_view url, const HttpChunkSink& on_chunk,
                                                         const HttpProgressSink& on_progress = {},
                                                         const HttpOptions& options = {});

}  // namespace drav_desktop_lib
