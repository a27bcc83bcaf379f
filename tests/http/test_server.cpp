#include "test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "url/ascii.hpp"

namespace http_test {

namespace {

// A socket bound to 127.0.0.1 on a port the system picks.
int bound_socket(std::uint16_t& port) {
  // The address is zero-initialised, so sin_port is 0 and bind lets the kernel choose a free
  // ephemeral port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // getsockname reports the port bind actually got; ntohs turns it from network to host byte order
  // for the caller.
  port = ntohs(addr.sin_port);
  return fd;
}

int listening_socket(std::uint16_t& port, int backlog) {
  const int fd = bound_socket(port);
  if (::listen(fd, backlog) != 0) throw std::runtime_error("listen");
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may write only part of the data, so the loop drops what was sent and retries.
    // MSG_NOSIGNAL makes a peer that has hung up produce an error here rather than SIGPIPE. An
    // error or a zero return gives false.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request head; none when the connection ends first.
std::optional<Request> read_request(int fd, std::string& buffer) {
  std::size_t end;
  // buffer persists across calls on one connection, so bytes read past the blank line, such as a
  // pipelined next request, stay in it for the next call.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = buffer.substr(0, end);
  // Removes the head plus the four-byte terminator: from "GET / HTTP/1.1\r\nA: b\r\n\r\nGET /x
  // ..." only "GET /x ..." remains.
  buffer.erase(0, end + 4);

  Request request;
  std::size_t pos = head.find("\r\n");
  const std::string first = head.substr(0, pos);
  // The request line is split at its first two spaces: "GET /a HTTP/1.1" gives method "GET" and
  // target "/a".
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // Each pass reads the line after the previous CRLF; the last line runs to the end of head, which
  // excludes the terminator. Lines without a colon are skipped, only leading spaces are stripped
  // from values, names are lower-cased and duplicates are kept in order.
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(url::ascii_lower(line.substr(0, colon)), value);
  }
  return request;
}

// Reads and discards data until the peer closes or recv fails, so the connection gets no answer
// and is not closed by this side.
void hold_until_closed(int fd) {
  char chunk[1024];
  while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
  }
}

}  // namespace

// The query is lower-cased like the stored names, so lookup ignores case; the first matching
// header wins.
std::optional<std::string> Request::header(std::string_view name) const {
  const std::string key = url::ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return std::nullopt;
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  // port_ is filled before the acceptor starts, so port() and url() are usable as soon as the
  // constructor returns.
  listen_fd_ = listening_socket(port_, 64);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the same lock that accept_loop holds when it checks it, so no worker
    // can be added after the shutdown loop below.
    stopping_ = true;
    // shutdown rather than close: blocked recv calls in workers return 0, and each worker then
    // removes and closes its own descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  // Only the acceptor appends to workers_, and it has been joined, so the vector is read here
  // without the lock.
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Any accept error ends the loop, including the one the destructor causes by shutting down the
    // listener.
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    // A connection accepted after shutdown began is closed at once without a worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The descriptor is recorded before its worker starts, so the destructor can shut it down even
    // if the worker is blocked in its first recv.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  std::string buffer;
  for (;;) {
    auto request = read_request(fd, buffer);
    if (!request) break;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before the handler runs, so requests() also lists requests that
      // get a silent reply.
      requests_.push_back(*request);
    }
    const Reply reply = handler_(*request);
    if (reply.silent) {
      hold_until_closed(fd);
      break;
    }
    // With interim set, "100 Continue" precedes the final response; a failed send ends the
    // connection.
    if (reply.interim && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.with_length) {
      // declared_length may differ from the body: body "abc" with declared_length 10 announces
      // Content-Length 10 but sends 3 bytes.
      head += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
    }
    // Without Content-Length, only closing the connection marks the end of the body, so such
    // replies always announce and perform a close.
    const bool close = reply.close_after || !reply.with_length;
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!send_all(fd, head)) break;

    bool sent = true;
    // piece 0 sends the body in one piece. A 10-byte body with piece 4 goes out as 4, 4 and 2
    // bytes, because substr clamps the last piece. An empty body sends nothing and never sleeps.
    const std::size_t piece = reply.piece ? reply.piece : reply.body.size();
    for (std::size_t at = 0; sent && at < reply.body.size(); at += piece) {
      // The delay comes before every piece, including the first.
      if (reply.piece_delay.count() > 0) std::this_thread::sleep_for(reply.piece_delay);
      sent = send_all(fd, std::string_view(reply.body).substr(at, piece));
    }
    if (!sent) break;
    // After the body the connection stays open until the client closes it; no further request is
    // read.
    if (reply.silent_after_body) {
      hold_until_closed(fd);
      break;
    }
    if (close) break;
  }
  // The worker removes its descriptor under the lock before closing it, so the destructor never
  // shuts down a number that has already been closed and possibly reused.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

std::uint16_t closed_port() {
  std::uint16_t port = 0;
  ::close(bound_socket(port));
  return port;
}

UnansweredListener::UnansweredListener() {
  // With a backlog of 0 the kernel queues one connection; once that is
  // taken, further handshakes are dropped and the client hears nothing.
  listen_fd_ = listening_socket(port_, 0);
  // The listener's own loopback address, for the filler connections below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // Non-blocking connects return at once while their handshakes proceed; three of them are enough
  // to occupy the queue that a backlog of 0 leaves.
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  // Gives the filler handshakes time to reach the queue before callers use the port.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

UnansweredListener::~UnansweredListener() {
  // The listener never calls accept, so the queued connections go away only when these descriptors
  // close.
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

TlsTestServer::TlsTestServer(Handler handler) : handler_(std::move(handler)) {
  // OpenSSL writes to the socket with plain write(): a client that hangs up
  // early must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // The key is a fresh EC key on curve P-256.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 versions count from 0, so 2 marks a v3 certificate, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to a day ahead, so small clock differences do not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // Issuer equals subject, making the certificate self-signed; it is also signed with its own key
  // below.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The subjectAltName entry lets hostname checks for "localhost" match. CA:TRUE lets clients load
  // the certificate as their own trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext copies the extension, so the local one is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  // The context takes its own references to the certificate and key, so freeing them later in the
  // constructor leaves it usable.
  SSL_CTX_use_PrivateKey(ctx, key);
  ctx_ = ctx;

  listen_fd_ = listening_socket(port_, 16);
  // The file name holds the process id and the port, so servers in the same or parallel test
  // processes write separate files.
  cert_file_ = std::filesystem::temp_directory_path() /
               ("drav-http-test-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".pem");
  // If the file cannot be opened, nothing is written and certificate_file() names a file that does
  // not exist.
  if (FILE* f = std::fopen(cert_file_.c_str(), "w")) {
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // The context is freed only after the acceptor has been joined, because accept_loop uses it for
  // each connection.
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ignored;
  // The error_code overload keeps a missing file from throwing out of the destructor.
  std::filesystem::remove(cert_file_, ignored);
}

void TlsTestServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{.tv_sec = 5, .tv_usec = 0};  // a stuck client cannot hold up the server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // A failed handshake skips straight to freeing the session and closing the socket; the loop
    // then waits for the next client.
    if (SSL_accept(ssl) == 1) {
      std::string got;
      char chunk[4096];
      // Reads until the blank line, an error or the receive timeout. Only the request line is
      // parsed, so recorded requests carry no headers.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
      }
      Request request;
      const std::string first = got.substr(0, got.find("\r\n"));
      const auto sp1 = first.find(' ');
      const auto sp2 = first.find(' ', sp1 + 1);
      // A request line without two spaces leaves method and target empty, but the request is still
      // recorded and answered.
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        request.method = first.substr(0, sp1);
        request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const Reply reply = handler_ ? handler_(request) : Reply{.body = "secure"};
      std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
      for (const auto& [name, value] : reply.headers) answer += name + ": " + value + "\r\n";
      // The answer always carries the body's real length and Connection: close, and goes out in
      // one SSL_write whose result is ignored.
      answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
      answer += reply.body;
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      // SSL_shutdown sends the TLS close_notify before the socket is closed.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

std::string TlsTestServer::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

std::vector<Request> TlsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace http_test
