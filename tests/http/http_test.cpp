// The outgoing HTTP client against loopback servers.
#include "lib/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_server.hpp"

namespace {

using namespace std::chrono_literals;
using drav_desktop_lib::http_download;
using drav_desktop_lib::http_get;
using drav_desktop_lib::HttpError;
using drav_desktop_lib::HttpFailure;
using drav_desktop_lib::HttpOptions;
using http_test::Reply;
using http_test::Request;
using http_test::TestServer;
using Clock = std::chrono::steady_clock;

// A body whose bytes differ from position to position, so a lost or
// repeated piece shows.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

int number_after(std::string_view target, std::string_view prefix) {
  return std::stoi(std::string(target.substr(prefix.size())));
}

// The routes every test may use.
Reply route(const Request& r) {
  const std::string_view t = r.target;
  if (t == "/ok") return {.body = "hello"};
  if (t == "/interim") return {.body = "after continue", .interim = true};
  if (t.starts_with("/status/")) return {.status = number_after(t, "/status/"), .body = "server says no"};
  if (t.starts_with("/hop/")) {
    const int left = number_after(t, "/hop/");
    if (left == 0) return {.body = "end of the chain"};
    return {.status = 302, .headers = {{"Location", "/hop/" + std::to_string(left - 1)}}};
  }
  if (t.starts_with("/redirect/")) {
    return {.status = number_after(t, "/redirect/"), .headers = {{"Location", "/ok"}}, .body = "moved"};
  }
  if (t == "/to-file") return {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
  if (t == "/set-cookie") {
    return {.status = 302, .headers = {{"Set-Cookie", "session=abc123; Path=/"}, {"Location", "/ok"}}};
  }
  if (t == "/silent") return {.silent = true};
  if (t == "/stall-in-body") {
    return {.body = "0123456789", .declared_length = 100, .silent_after_body = true};
  }
  if (t == "/cut-off") return {.body = "0123456789", .declared_length = 100, .close_after = true};
  if (t == "/trickle") return {.body = "abcdefgh", .piece = 1, .piece_delay = 300ms};
  if (t.starts_with("/size/")) return {.body = pattern(number_after(t, "/size/"))};
  if (t.starts_with("/unsized/"))
    return {.body = pattern(number_after(t, "/unsized/")), .with_length = false};
  if (t == "/big") return {.body = pattern(1 << 20), .piece = 64 << 10};
  if (t == "/endless") return {.body = pattern(32 << 20), .piece = 64 << 10};
  return {.status = 404};
}

class HttpTest : public ::testing::Test {
 protected:
  TestServer server{route};
};

TEST_F(HttpTest, GetGivesStatusBodyAndFinalUrl) {
  for (const char* path : {"/ok", "/interim"}) {
    SCOPED_TRACE(path);
    const auto response = http_get(server.url(path));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, std::string_view(path) == "/ok" ? "hello" : "after continue");
    EXPECT_EQ(response->final_url, server.url(path));
  }
}

TEST_F(HttpTest, StatusOf400OrMoreIsAFailureWithItsNumber) {
  struct Case {
    int status;
    bool ok;
  };
  for (const Case c : {Case{200, true},
                       {204, true},
                       {304, true},
                       {399, true},
                       {400, false},
                       {404, false},
                       {500, false},
                       {503, false}}) {
    SCOPED_TRACE(c.status);
    const auto response = http_get(server.url("/status/" + std::to_string(c.status)));
    if (c.ok) {
      ASSERT_TRUE(response) << response.error().text;
      EXPECT_EQ(response->status, c.status);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, HttpFailure::request);
      EXPECT_EQ(response.error().status, c.status);
      EXPECT_EQ(response.error().text, "HTTP status " + std::to_string(c.status));
    }
  }
}

TEST_F(HttpTest, FollowsFiveRedirectsAndRefusesTheSixth) {
  for (int hops = 0; hops <= 5; ++hops) {
    SCOPED_TRACE(hops);
    const auto response = http_get(server.url("/hop/" + std::to_string(hops)));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "end of the chain");
    EXPECT_EQ(response->final_url, server.url("/hop/0"));
  }
  const std::size_t before = server.requests().size();
  const auto response = http_get(server.url("/hop/6"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailure::request);
  EXPECT_EQ(response.error().text, "too many redirects (more than 5)");
  EXPECT_EQ(server.requests().size() - before, 6u) << "the sixth redirect is not followed";
}

TEST_F(HttpTest, RedirectStatusesAreFollowedOtherThreeHundredsAreAnswers) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    const auto response = http_get(server.url("/redirect/" + std::to_string(status)));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(response->final_url, server.url("/ok"));
  }
  for (int status : {300, 304}) {
    SCOPED_TRACE(status);
    const auto response = http_get(server.url("/redirect/" + std::to_string(status)));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, status);
  }
}

TEST_F(HttpTest, RedirectToAnotherHostIsFollowedButNotToAnotherScheme) {
  TestServer other([](const Request&) { return Reply{.body = "elsewhere"}; });
  TestServer first([&](const Request&) {
    return Reply{.status = 307, .headers = {{"Location", other.url("/x")}}};
  });
  const auto response = http_get(first.url("/"));
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, "elsewhere");
  EXPECT_EQ(response->final_url, other.url("/x"));

  const auto refused = http_get(server.url("/to-file"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpFailure::request);
}

TEST_F(HttpTest, EveryRequestCarriesOnlyTheUserAgentAndNoCookie) {
  ASSERT_TRUE(http_get(server.url("/hop/3")));
  ASSERT_TRUE(http_get(server.url("/set-cookie")));  // the redirect target gets the cookie, if any
  const std::set<std::string> allowed{"host", "user-agent", "accept"};  // the last is libcurl's "*/*"
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (const Request& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("user-agent"), "DRAV-desktop");
    EXPECT_EQ(r.header("cookie"), std::nullopt);
    for (const auto& [name, value] : r.headers) {
      EXPECT_TRUE(allowed.contains(name)) << name << ": " << value;
    }
  }
}

TEST_F(HttpTest, SilenceFailsAfterTheReadTimeOut) {
  // Before the head: the request fails; after it: the body read fails.
  struct Case {
    const char* path;
    HttpFailure kind;
  };
  for (const Case c : {Case{"/silent", HttpFailure::request}, {"/stall-in-body", HttpFailure::body}}) {
    SCOPED_TRACE(c.path);
    const auto start = Clock::now();
    const auto response = http_get(server.url(c.path), {.read_timeout = 1s});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, c.kind);
    EXPECT_EQ(response.error().text, "no data received for 1 s");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 15s);
  }
}

TEST_F(HttpTest, SlowBodyWithShortGapsIsNotCutOff) {
  // Eight pieces 300 ms apart: the whole takes longer than the read time-out.
  const auto response = http_get(server.url("/trickle"), {.read_timeout = 1s});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, "abcdefgh");
}

TEST_F(HttpTest, BodyCutOffIsAReadFailure) {
  const auto response = http_get(server.url("/cut-off"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailure::body);
  EXPECT_FALSE(response.error().text.empty());
}

TEST_F(HttpTest, BodyCapAppliesWithAndWithoutContentLength) {
  struct Case {
    const char* path;
    bool ok;
  };
  for (const Case c : {Case{"/size/1000", true},
                       {"/size/1001", false},
                       {"/unsized/1000", true},
                       {"/unsized/1001", false},
                       {"/big", false}}) {
    SCOPED_TRACE(c.path);
    const auto response = http_get(server.url(c.path), {.max_body = 1000});
    if (c.ok) {
      ASSERT_TRUE(response) << response.error().text;
      EXPECT_EQ(response->body.size(), 1000u);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, HttpFailure::too_large);
      EXPECT_EQ(response.error().text, "response body is larger than 1000 bytes");
    }
  }
}

// Sets environment variables for its lifetime and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HttpTest, ProxyEnvironmentIsIgnored) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(http_test::closed_port());
  std::vector<std::pair<std::string, std::optional<std::string>>> values{{"no_proxy", std::nullopt},
                                                                         {"NO_PROXY", std::nullopt}};
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    values.emplace_back(name, dead);
  }
  const ScopedEnvironment environment(values);
  const auto response = http_get(server.url("/ok"));
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, "hello");
}

TEST(HttpConnect, RefusedConnectionFailsWithAText) {
  const auto response = http_get("http://127.0.0.1:" + std::to_string(http_test::closed_port()) + "/");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailure::request);
  EXPECT_EQ(response.error().status, 0);
  EXPECT_FALSE(response.error().text.empty());
}

TEST(HttpConnect, UnansweredConnectionFailsAfterTheConnectTimeOut) {
  http_test::UnansweredListener listener;
  const auto start = Clock::now();
  const auto response = http_get("http://127.0.0.1:" + std::to_string(listener.port()) + "/",
                                 {.connect_timeout = 500ms, .read_timeout = 60s});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailure::request);
  EXPECT_FALSE(response.error().text.empty());
  EXPECT_GE(took, 400ms);  // libcurl's timer may fire a little early
  EXPECT_LT(took, 15s);
}

TEST(HttpConnect, OnlyHttpAndHttpsAddressesAreFetched) {
  TestServer server(route);
  const std::string port = std::to_string(server.port());
  for (const std::string& address :
       {"127.0.0.1:" + port + "/ok", "ftp://127.0.0.1:" + port + "/ok", std::string("file:///etc/passwd"),
        std::string("no address at all"), std::string("")}) {
    SCOPED_TRACE(address);
    const auto response = http_get(address);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::request);
    EXPECT_FALSE(response.error().text.empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

// Collects what a download hands over.
struct Received {
  std::string bytes;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;

  drav_desktop_lib::HttpChunkSink chunk_sink() {
    return [this](std::span<const std::byte> piece) {
      bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return true;
    };
  }
  drav_desktop_lib::HttpProgressSink progress_sink() {
    return
        [this](std::uint64_t got, std::optional<std::uint64_t> total) { progress.emplace_back(got, total); };
  }
};

TEST_F(HttpTest, DownloadStreamsTheBodyWithProgress) {
  struct Case {
    const char* path;
    std::size_t size;
    std::optional<std::uint64_t> total;
  };
  for (const Case c : {Case{"/big", 1u << 20, 1u << 20}, {"/unsized/300000", 300000, std::nullopt}}) {
    SCOPED_TRACE(c.path);
    Received got;
    const auto head = http_download(server.url(c.path), got.chunk_sink(), got.progress_sink());
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->content_length, c.total);
    EXPECT_EQ(got.bytes, pattern(c.size));
    ASSERT_FALSE(got.progress.empty());
    std::uint64_t last = 0;
    for (const auto& [received, total] : got.progress) {
      EXPECT_GT(received, last);
      EXPECT_EQ(total, c.total);
      last = received;
    }
    EXPECT_EQ(last, c.size);
  }
}

TEST_F(HttpTest, DownloadStopsWhenTheSinkSaysSo) {
  int calls = 0;
  const auto start = Clock::now();
  const auto head = http_download(server.url("/endless"), [&](std::span<const std::byte>) {
    ++calls;
    return false;
  });
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, HttpFailure::aborted);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, 15s);
}

TEST_F(HttpTest, DownloadFailuresSayWhereTheyHappened) {
  struct Case {
    const char* path;
    HttpFailure kind;
    bool got_bytes;
  };
  for (const Case c : {Case{"/status/404", HttpFailure::request, false},
                       {"/silent", HttpFailure::request, false},
                       {"/stall-in-body", HttpFailure::body, true},
                       {"/cut-off", HttpFailure::body, true},
                       {"/hop/6", HttpFailure::request, false}}) {
    SCOPED_TRACE(c.path);
    Received got;
    const auto head =
        http_download(server.url(c.path), got.chunk_sink(), got.progress_sink(), {.read_timeout = 1s});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, c.kind);
    EXPECT_FALSE(head.error().text.empty());
    EXPECT_EQ(got.bytes.empty(), !c.got_bytes);
  }
}

class HttpsTest : public ::testing::Test {
 protected:
  http_test::TlsTestServer server;
  std::string url(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(server.port()) + "/";
  }
};

TEST_F(HttpsTest, UntrustedCertificateIsRefused) {
  const auto response = http_get(url("localhost"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailure::request);
  EXPECT_NE(response.error().text.find("certificate"), std::string::npos) << response.error().text;
}

TEST_F(HttpsTest, TrustedCertificateMustNameTheHost) {
  const HttpOptions trusting{.ca_file = server.certificate_file().string()};
  const auto response = http_get(url("localhost"), trusting);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, "secure");

  const auto wrong_name = http_get(url("127.0.0.1"), trusting);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind, HttpFailure::request);
}

TEST(HttpsRedirect, FromHttpsToHttpIsRefusedOnlyWhenAsked) {
  TestServer plain(route);
  http_test::TlsTestServer secure([&plain](const Request& r) {
    if (r.target == "/to-http") return Reply{.status = 302, .headers = {{"Location", plain.url("/ok")}}};
    if (r.target == "/to-https") return Reply{.status = 301, .headers = {{"Location", "/end"}}};
    return Reply{.body = "secure"};
  });
  struct Case {
    std::string url;
    bool refuse;
    std::optional<std::string> body;  // none: refused
  };
  const std::vector<Case> cases = {
      {secure.url("/to-http"), true, std::nullopt},
      {secure.url("/to-http"), false, "hello"},
      {secure.url("/to-https"), true, "secure"},
      {plain.url("/redirect/302"), true, "hello"},  // http to http is no step down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.refuse ? " refusing" : ""));
    const std::size_t plain_before = plain.requests().size();
    const HttpOptions options{.refuse_https_to_http = c.refuse,
                              .ca_file = secure.certificate_file().string()};
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "download" : "get");
      Received got;
      std::expected<std::string, HttpError> result = std::unexpected(HttpError{});
      if (streamed) {
        const auto head = http_download(c.url, got.chunk_sink(), {}, options);
        result = head ? std::expected<std::string, HttpError>(got.bytes) : std::unexpected(head.error());
      } else {
        const auto response = http_get(c.url, options);
        result = response ? std::expected<std::string, HttpError>(response->body)
                          : std::unexpected(response.error());
      }
      if (c.body) {
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(*result, *c.body);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, HttpFailure::request);
        EXPECT_EQ(result.error().text, "redirect from https to http refused");
      }
    }
    if (!c.body) {
      EXPECT_EQ(plain.requests().size(), plain_before) << "nothing was asked over http";
    }
  }
}

}  // namespace
