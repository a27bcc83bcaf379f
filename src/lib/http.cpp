#include "lib/http.hpp"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "lib/curl_library.hpp"
#include "lib/text.hpp"
#include "url/ascii.hpp"
#include "url/url.hpp"

namespace drav_desktop_lib {

namespace {

using Clock = std::chrono::steady_clock;

bool is_http_scheme(const url::Url& u) { return u.scheme == "http" || u.scheme == "https"; }

// The statuses a redirect is followed for, as in the Fetch standard; any
// other 3xx (300, 304, ...) is an answer in its own right.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_ows(std::string_view s) {
  constexpr std::string_view kWs = " \t\r\n";
  const auto first = s.find_first_not_of(kWs);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWs) - first + 1);
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// State of one exchange (one hop of a redirect chain), shared with the
// libcurl callbacks.
struct Exchange {
  const HttpOptions* options = nullptr;
  const CurlLibrary* api = nullptr;
  CURL* curl = nullptr;
  // Where the body goes: into body (get) or to on_chunk (download).
  std::string* body = nullptr;
  const HttpChunkSink* on_chunk = nullptr;
  const HttpProgressSink* on_progress = nullptr;

  // Headers of the response being read; reset at each status line, since
  // interim 1xx responses come first.
  std::optional<std::string> location;
  std::optional<std::string> content_length;

  long status = 0;
  bool head_done = false;  // the final response's head has been read
  bool redirect = false;   // the response is a redirect to location
  std::uint64_t received = 0;

  // Read time-out: the clock runs from the moment the connection is ready.
  bool connected = false;
  Clock::time_point last_data{};

  // Set by a callback that stopped the transfer, for a reason of our own.
  std::optional<HttpError> failure;
};

HttpFailure phase_failure(const Exchange& x) {
  return x.head_done ? HttpFailure::body : HttpFailure::request;
}

int on_prereq(void* clientp, char*, char*, int, int) {
  auto& x = *static_cast<Exchange*>(clientp);
  x.connected = true;
  x.last_data = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int on_xferinfo(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(clientp);
  if (!x.connected) return 0;  // the connect time-out covers this phase
  if (Clock::now() - x.last_data <= x.options->read_timeout) return 0;
  x.failure = HttpError{phase_failure(x), "no data received for " + duration_text(x.options->read_timeout)};
  return 1;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& x = *static_cast<Exchange*>(userdata);
  const std::size_t n = size * count;
  x.last_data = Clock::now();
  if (x.head_done) return n;  // trailers
  const std::string_view line(data, n);

  if (line.starts_with("HTTP/")) {
    x.location.reset();
    x.content_length.reset();
    return n;
  }
  if (trim_ows(line).empty()) {  // end of a head
    long code = 0;
    x.api->easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;  // an interim response; the real one follows
    x.status = code;
    if (is_redirect_status(code) && x.location) {
      // Followed by the caller with a fresh exchange; the body is not read.
      x.redirect = true;
      return 0;
    }
    if (code >= 400) {
      x.failure = HttpError{HttpFailure::request, "HTTP status " + std::to_string(code), code};
      return 0;
    }
    x.head_done = true;
    if (x.body) {
      const auto length = x.content_length ? read_unsigned_number(*x.content_length) : std::nullopt;
      if (length && *length > x.options->max_body) {
        x.failure = HttpError{HttpFailure::too_large, "response body is larger than " +
                                                          std::to_string(x.options->max_body) + " bytes"};
        return 0;
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const auto name = line.substr(0, colon);
  const auto value = trim_ows(line.substr(colon + 1));
  if (url::ascii_iequals(name, "location")) {
    x.location = std::string(value);
  } else if (url::ascii_iequals(name, "content-length")) {
    x.content_length = std::string(value);
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& x = *static_cast<Exchange*>(userdata);
  const std::size_t n = size * count;
  x.last_data = Clock::now();
  if (!x.head_done) return n;
  try {
    if (x.body) {
      if (n > x.options->max_body - x.body->size()) {
        x.failure = HttpError{HttpFailure::too_large, "response body is larger than " +
                                                          std::to_string(x.options->max_body) + " bytes"};
        return 0;
      }
      x.body->append(data, n);
      return n;
    }
    x.received += n;
    if (!(*x.on_chunk)(std::span(reinterpret_cast<const std::byte*>(data), n))) {
      x.failure = HttpError{HttpFailure::aborted, "download stopped by its receiver"};
      return 0;
    }
    if (*x.on_progress) {
      const auto length = x.content_length ? read_unsigned_number(*x.content_length) : std::nullopt;
      (*x.on_progress)(x.received, length);
    }
    return n;
  } catch (...) {
    // Nothing may unwind through libcurl.
    x.failure =
        HttpError{x.body ? HttpFailure::body : HttpFailure::aborted,
                  x.body ? "out of memory while reading the body" : "download stopped by its receiver"};
    return 0;
  }
}

}  // namespace

// Frees an easy handle through the library that made it.
struct EasyHandleDeleter {
  const CurlLibrary* api = nullptr;
  void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};

struct HttpClient::Impl {
  HttpOptions options;
  const CurlLibrary* api = nullptr;
  std::unique_ptr<CURL, EasyHandleDeleter> curl;
  std::string setup_error;  // why curl is null
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  explicit Impl(const HttpOptions& o) : options(o) {
    auto library = curl_library();
    if (!library) {
      setup_error = "the HTTP client could not be set up: " + library.error();
      return;
    }
    api = *library;
    curl = std::unique_ptr<CURL, EasyHandleDeleter>(api->easy_init(), EasyHandleDeleter{api});
    if (!curl) {
      setup_error = "the HTTP client could not be set up";
      return;
    }
    set_options();
  }

  void set_options() {
    const auto set = api->easy_setopt;
    CURL* c = curl.get();
    set(c, CURLOPT_ERRORBUFFER, error_buffer.data());
    set(c, CURLOPT_NOSIGNAL, 1L);
    set(c, CURLOPT_USERAGENT, std::string(kHttpUserAgent).c_str());
    set(c, CURLOPT_HTTPGET, 1L);
    set(c, CURLOPT_PROTOCOLS_STR, "http,https");
    set(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed by run(), so that each hop gets its own
    // connect time-out and the limit and its message are ours.
    set(c, CURLOPT_FOLLOWLOCATION, 0L);
    set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(c, CURLOPT_TIMEOUT_MS, 0L);
    set(c, CURLOPT_TCP_NODELAY, 1L);
    // Straight to the host, whatever http_proxy, https_proxy or ALL_PROXY say.
    set(c, CURLOPT_PROXY, "");
    set(c, CURLOPT_NOPROXY, "*");
    set(c, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_3});
    set(c, CURLOPT_SSL_VERIFYPEER, 1L);
    set(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) set(c, CURLOPT_CAINFO, options.ca_file.c_str());
    // No cookie engine: CURLOPT_COOKIEFILE and CURLOPT_COOKIEJAR stay unset.
    set(c, CURLOPT_HEADERFUNCTION, &on_header);
    set(c, CURLOPT_WRITEFUNCTION, &on_write);
    set(c, CURLOPT_PREREQFUNCTION, &on_prereq);
    set(c, CURLOPT_XFERINFOFUNCTION, &on_xferinfo);
    set(c, CURLOPT_NOPROGRESS, 0L);
  }

  std::string curl_text(CURLcode rc) const {
    std::string text(error_buffer.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? api->easy_strerror(rc) : text;
  }

  // One GET with its redirects; the body goes where sink says.
  std::expected<HttpResponseHead, HttpError> run(std::string_view address, std::string* body,
                                                 const HttpChunkSink* on_chunk,
                                                 const HttpProgressSink* on_progress) {
    if (!curl) return std::unexpected(HttpError{HttpFailure::request, setup_error});
    const auto parsed = url::parse(address);
    if (!parsed || !is_http_scheme(*parsed)) {
      return std::unexpected(
          HttpError{HttpFailure::request, "not an http or https address: " + std::string(address)});
    }
    std::string current = parsed->href();
    CURL* c = curl.get();
    for (int followed = 0;; ++followed) {
      Exchange x;
      x.options = &options;
      x.api = api;
      x.curl = c;
      x.body = body;
      x.on_chunk = on_chunk;
      x.on_progress = on_progress;
      if (body) body->clear();
      error_buffer[0] = '\0';
      api->easy_setopt(c, CURLOPT_URL, current.c_str());
      api->easy_setopt(c, CURLOPT_HEADERDATA, &x);
      api->easy_setopt(c, CURLOPT_WRITEDATA, &x);
      api->easy_setopt(c, CURLOPT_PREREQDATA, &x);
      api->easy_setopt(c, CURLOPT_XFERINFODATA, &x);
      const CURLcode rc = api->easy_perform(c);

      if (x.redirect) {
        if (followed >= options.max_redirects) {
          return std::unexpected(
              HttpError{HttpFailure::request,
                        "too many redirects (more than " + std::to_string(options.max_redirects) + ")"});
        }
        const auto next = url::join(current, *x.location);
        if (!next || !is_http_scheme(*next)) {
          return std::unexpected(
              HttpError{HttpFailure::request, "redirect to an address that is not http or https"});
        }
        if (options.refuse_https_to_http && current.starts_with("https:") && next->scheme == "http") {
          return std::unexpected(HttpError{HttpFailure::request, "redirect from https to http refused"});
        }
        current = next->href();
        continue;
      }
      if (x.failure) return std::unexpected(std::move(*x.failure));
      if (rc != CURLE_OK) return std::unexpected(HttpError{phase_failure(x), curl_text(rc)});
      if (!x.head_done) return std::unexpected(HttpError{HttpFailure::request, "no response"});
      HttpResponseHead head;
      head.status = x.status;
      head.final_url = std::move(current);
      if (x.content_length) head.content_length = read_unsigned_number(*x.content_length);
      return head;
    }
  }
};

HttpClient::HttpClient(const HttpOptions& options) : impl_(std::make_unique<Impl>(options)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::get(std::string_view address) {
  if (!impl_) return std::unexpected(HttpError{HttpFailure::request, "the HTTP client was moved away"});
  HttpResponse response;
  auto head = impl_->run(address, &response.body, nullptr, nullptr);
  if (!head) return std::unexpected(std::move(head.error()));
  response.status = head->status;
  response.final_url = std::move(head->final_url);
  return response;
}

std::expected<HttpResponseHead, HttpError> HttpClient::download(std::string_view address,
                                                                const HttpChunkSink& on_chunk,
                                                                const HttpProgressSink& on_progress) {
  if (!impl_) return std::unexpected(HttpError{HttpFailure::request, "the HTTP client was moved away"});
  if (!on_chunk) return std::unexpected(HttpError{HttpFailure::request, "a download needs a chunk sink"});
  if (impl_->curl) impl_->api->easy_setopt(impl_->curl.get(), CURLOPT_BUFFERSIZE, 256L * 1024L);
  return impl_->run(address, nullptr, &on_chunk, &on_progress);
}

HttpClient http_agent(const HttpOptions& options) { return HttpClient(options); }

std::expected<HttpResponse, HttpError> http_get(std::string_view url, const HttpOptions& options) {
  return http_agent(options).get(url);
}

std::expected<HttpResponseHead, HttpError> http_download(std::string_view url, const HttpChunkSink& on_chunk,
                                                         const HttpProgressSink& on_progress,
                                                         const HttpOptions& options) {
  return http_agent(options).download(url, on_chunk, on_progress);
}

}  // namespace drav_desktop_lib
