// Loopback servers for the HTTP client tests: a scripted HTTP/1.1 server, a
// TLS server with a certificate made on the spot, and listeners that refuse
// or never complete a connection. All bind 127.0.0.1 only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace http_test {

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool interim = false;                          // send "100 Continue" first
  bool with_length = true;                       // false: the body ends when the connection closes
  std::optional<std::size_t> declared_length{};  // Content-Length to claim instead of body.size()
  std::size_t piece = 0;                         // send the body in pieces of this size (0: at once)
  std::chrono::milliseconds piece_delay{0};      // pause before each piece
  bool silent = false;                           // read the request and never answer
  bool silent_after_body = false;                // send what there is, then hold the connection open
  bool close_after = false;                      // close once the body is sent
};

using Handler = std::function<Reply(const Request&)>;

// Serves each connection on its own thread, keep-alive, until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  std::vector<Request> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port();

// A listener whose accept queue is full and never served: a connection
// attempt to it gets no answer at all, as with an unreachable address.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// An HTTPS server with a self-signed certificate for the name "localhost"
// (no IP address in it), one connection at a time, one request each. Without
// a handler every request gets 200 with the body "secure"; a handler's reply
// is sent with its status, headers and body (and Content-Length; the other
// fields of Reply are not used).
class TlsTestServer {
 public:
  explicit TlsTestServer(Handler handler = {});
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // https://localhost:<port><path>
  std::string url(std::string_view path) const;
  // The certificate in PEM, to be trusted explicitly.
  const std::filesystem::path& certificate_file() const { return cert_file_; }
  std::vector<Request> requests() const;

 private:
  void accept_loop();

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path cert_file_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread acceptor_;
};

}  // namespace http_test
