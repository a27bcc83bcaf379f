// Choosing a chat server: which typed addresses are usable and what origin
// they stand for, white-space trimming, and the probe of "/api/instance"
// against loopback servers.
#include "lib/server_choice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http.hpp"
#include "lib/text.hpp"
#include "test_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using drav_desktop_lib::accepted_server_origin;
using drav_desktop_lib::HttpOptions;
using drav_desktop_lib::probe_server;
using drav_desktop_lib::trim_white_space;
using drav_desktop_lib::unusable_address_reason;
using http_test::Reply;
using http_test::Request;
using http_test::TestServer;

// ---------------------------------------------------------------------------
// accepted_server_origin

struct Accepted {
  std::string input;
  std::string origin;
};

TEST(AcceptedServerOrigin, GivesTheOriginOfUsableAddresses) {
  const std::vector<Accepted> cases = {
      // No scheme: https:// goes in front.
      {"  localhost:3000  ", "https://localhost:3000"},
      {"chat.example.com", "https://chat.example.com"},
      {"Chat.Example.COM/some/path", "https://chat.example.com"},
      {"//localhost:3000", "https://localhost:3000"},
      // A scheme of any case is kept, and the origin is in the parser's form.
      {"https://chat.example.com", "https://chat.example.com"},
      {"HTTPS://Chat.Example.COM/path?q#f", "https://chat.example.com"},
      {"HtTpS://chat.example.com/", "https://chat.example.com"},
      {"https://user:secret@chat.example.com/x", "https://chat.example.com"},
      // Ports: the scheme's default is dropped, any other kept.
      {"https://x.example:443", "https://x.example"},
      {"https://x.example:0443/", "https://x.example"},
      {"x.example:443", "https://x.example"},
      {"https://x.example:8443", "https://x.example:8443"},
      {"https://x.example:80", "https://x.example:80"},
      {"https://x.example:", "https://x.example"},
      // https takes any host: IP addresses too.
      {"https://127.0.0.2", "https://127.0.0.2"},
      {"https://0.0.0.0:9000", "https://0.0.0.0:9000"},
      {"https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443"},
      // An international name becomes its punycode form.
      {"https://Bücher.example", "https://xn--bcher-kva.example"},
      {"bücher.example/kapitel", "https://xn--bcher-kva.example"},
      {"https://ÉCOLE.example", "https://xn--cole-9oa.example"},
      // Plain http on the local machine, after the parser's normalisation.
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:80/", "http://localhost"},
      {"HTTP://LOCALHOST:8080", "http://localhost:8080"},
      {"http://%6C%6Fcalhost:3000", "http://localhost:3000"},
      {"http://127.0.0.1:5000/app", "http://127.0.0.1:5000"},
      {"http://127.1", "http://127.0.0.1"},
      {"http://0x7f.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://2130706433", "http://127.0.0.1"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
      {"http://user:pw@localhost:3000/", "http://localhost:3000"},
      // Another scheme is taken for a host name: "ftp" with an empty port.
      {"ftp://example.com", "https://ftp"},
      {"wss://chat.example.com/socket", "https://wss"},
      {"HTTP:/localhost", "https://http"},
      // Unicode white space around the address is removed.
      {"\u00A0https://chat.example.com\u00A0", "https://chat.example.com"},
      {"\u3000localhost:3000\u3000", "https://localhost:3000"},
      {"\u2028\u2029\u0085chat.example.com\u205F\u202F\u1680", "https://chat.example.com"},
      {"\t\r\n chat.example.com \v\f", "https://chat.example.com"},
      // Tabs and newlines inside are dropped by the parser.
      {"chat.exa\nmple.com", "https://chat.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(accepted_server_origin(c.input), std::optional<std::string>(c.origin));
  }
}

TEST(AcceptedServerOrigin, RefusesUnusableAddresses) {
  const std::vector<std::string> cases = {
      // Nothing to parse: "https://" alone.
      "",
      " ",
      "\t\n\r",
      "\u00A0",
      "\u3000\u3000",
      " \u2003\t\u00A0\n",
      "https://",
      "HTTPS://",
      "http://",
      // Plain http to anything but the three loopback hosts.
      "http://example.com",
      "http://chat.example.com:3000",
      "http://127.0.0.2",
      "http://127.0.0.1.example",
      "http://localhost.example",
      "http://localhost.",
      "http://localhost6",
      "http://0.0.0.0",
      "http://[::2]",
      "http://[::ffff:127.0.0.1]",
      "http://[::]",
      // Hosts the parser does not accept.
      "https://exa mple.com",
      "exa mple.com",
      "https://exa%20mple.com",
      "https://ex<ample.com",
      "https://a^b.example",
      "https://a|b.example",
      "https://chat.\u00A0example.com",
      "https://xn--a.example",
      "https://[::1",
      "https://1.2.3.4.5",
      "https://256.0.0.1",
      // Ports the parser does not accept.
      "https://x.example:65536",
      "https://x.example:80a",
      "https:chat.example.com",
      "localhost:abc",
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(accepted_server_origin(input), std::nullopt);
  }
}

TEST(AcceptedServerOrigin, RefusalTextNamesTheExampleServer) {
  EXPECT_EQ(unusable_address_reason(), "Enter an https:// address, for example https://chat.example.com");
}

// ---------------------------------------------------------------------------
// trim_white_space

// Unicode White_Space, as UTF-8.
const std::vector<std::string> white_space = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Look like white space or sit next to it, but are not White_Space.
const std::vector<std::string> not_white_space = {
    "\u200B",  // zero width space
    "\u180E",  // Mongolian vowel separator (no longer white space)
    "\uFEFF",  // zero width no-break space (byte order mark)
    "\u2060",  // word joiner
    "\x1C",    // information separators: C0 controls, not white space
    "\x1F",
    "\u2080",  // shares its first two bytes with U+2000
    "\u00A1",  // shares its lead byte with U+00A0
    "\u3001",  // shares its first two bytes with U+3000
    "\x00"s,
};

TEST(TrimWhiteSpace, RemovesEachWhiteSpaceCharacterAtBothEnds) {
  for (const auto& space : white_space) {
    SCOPED_TRACE(testing::PrintToString(space));
    EXPECT_EQ(trim_white_space(space + "x" + space), "x");
    EXPECT_EQ(trim_white_space(space + space + "a" + space + "b" + space + space), "a" + space + "b");
    EXPECT_EQ(trim_white_space(space), "");
  }
}

TEST(TrimWhiteSpace, KeepsCharactersThatAreNotWhiteSpace) {
  for (const auto& other : not_white_space) {
    SCOPED_TRACE(testing::PrintToString(other));
    EXPECT_EQ(trim_white_space(other + "x" + other), other + "x" + other);
    EXPECT_EQ(trim_white_space(" " + other + " "), other);
  }
}

TEST(TrimWhiteSpace, Table) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"x", "x"},
      {"   ", ""},
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\u3000 \u2028\tx\u205F\n\u0085", "x"},
      {"\u00A0\u00A0chat.example.com\u00A0", "chat.example.com"},
      {"a\u00A0b", "a\u00A0b"},
      // Bytes that are only part of a white-space character stay.
      {"x\xA0", "x\xA0"},
      {"\xA0x", "\xA0x"},
      {"x\x85", "x\x85"},
      {"x\xE3\x80", "x\xE3\x80"},
      {"\x80\x80x", "\x80\x80x"},
      {"\xE2\x80x", "\xE2\x80x"},
      // The first character that is not white space ends the trim.
      {" \u200B \u3000", "\u200B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(TrimWhiteSpace, GivesAViewIntoTheText) {
  const std::string text = "\u3000 value \u00A0";
  const std::string_view trimmed = trim_white_space(text);
  ASSERT_EQ(trimmed, "value");
  EXPECT_EQ(trimmed.data(), text.data() + 4);
}

// ---------------------------------------------------------------------------
// probe_server

// A loopback server that answers "/api/instance" (and anything else) with reply.
class ProbeServer {
 public:
  explicit ProbeServer(Reply reply) : server_([reply](const Request&) { return reply; }) {}
  std::uint16_t port() const { return server_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<Request> requests() const { return server_.requests(); }

 private:
  TestServer server_;
};

struct ProbeCase {
  std::string what;
  Reply reply;
  bool reachable;
};

void expect_probe(const std::vector<ProbeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeServer server(c.reply);
    EXPECT_EQ(probe_server(server.origin()), c.reachable);
  }
}

Reply json_body(std::string body) {
  return {.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

TEST(ProbeServer, NeedsAnObjectWithATextName) {
  expect_probe({
      {"text name", json_body(R"({"name":"DRAV"})"), true},
      {"empty text name", json_body(R"({"name":""})"), true},
      {"name among other members", json_body(R"({"version":"1.2","name":"x","users":[1,2]})"), true},
      {"escaped NUL in the name", json_body(R"({"name":"a\u0000b"})"), true},
      {"non-ASCII name", json_body("{\"name\":\"Caf\xC3\xA9\"}"), true},
      {"number name", json_body(R"({"name":42})"), false},
      {"null name", json_body(R"({"name":null})"), false},
      {"boolean name", json_body(R"({"name":true})"), false},
      {"object name", json_body(R"({"name":{"text":"x"}})"), false},
      {"array name", json_body(R"({"name":["x"]})"), false},
      {"no name", json_body(R"({"title":"x"})"), false},
      {"empty object", json_body("{}"), false},
      {"name differs in case", json_body(R"({"Name":"x"})"), false},
      {"name only in a nested object", json_body(R"({"instance":{"name":"x"}})"), false},
      {"array", json_body(R"([{"name":"x"}])"), false},
      {"text", json_body(R"("name")"), false},
      {"number", json_body("1"), false},
      {"null", json_body("null"), false},
  });
}

TEST(ProbeServer, NeedsTheWholeBodyToBeOneJsonValue) {
  expect_probe({
      {"white space around the value", json_body(" \r\n\t{\"name\":\"x\"}\n\t \r\n"), true},
      {"empty body", json_body(""), false},
      {"white space only", json_body(" \n "), false},
      {"HTML page", json_body("<!doctype html><title>x</title>"), false},
      {"more after the value", json_body("{\"name\":\"x\"} x"), false},
      {"two objects", json_body("{\"name\":\"x\"}{\"name\":\"y\"}"), false},
      {"a comma after the value", json_body("{\"name\":\"x\"},"), false},
      {"NUL byte after the value", json_body("{\"name\":\"x\"}\0"s), false},
      {"NUL byte and more after the value", json_body("{\"name\":\"x\"}\0garbage"s), false},
      {"NUL byte before the value", json_body("\0{\"name\":\"x\"}"s), false},
      {"raw NUL inside the name", json_body("{\"name\":\"a\0b\"}"s), false},
      {"cut off", json_body("{\"name\":\"x\""), false},
      {"comment", json_body("{\"name\":\"x\"} // instance"), false},
      {"trailing comma inside", json_body("{\"name\":\"x\",}"), false},
      {"single quotes", json_body("{'name':'x'}"), false},
      {"invalid UTF-8 in the name", json_body("{\"name\":\"\xFF\"}"), false},
      {"JSON with padding", json_body("cb({\"name\":\"x\"})"), false},
  });
}

TEST(ProbeServer, NeedsAStatusBelow400) {
  const std::string body = R"({"name":"x"})";
  expect_probe({
      {"200", {.status = 200, .body = body}, true},
      {"203", {.status = 203, .body = body}, true},
      {"400", {.status = 400, .body = body}, false},
      {"404", {.status = 404, .body = body}, false},
      {"429", {.status = 429, .body = body}, false},
      {"500", {.status = 500, .body = body}, false},
      {"503", {.status = 503, .body = body}, false},
  });
}

// "/api/instance" redirects n times in a row, then "/hop/0" answers.
class RedirectChain {
 public:
  explicit RedirectChain(int hops)
      : server_([hops](const Request& r) -> Reply {
          const std::string_view t = r.target;
          int left = hops;
          if (t.starts_with("/hop/")) left = std::stoi(std::string(t.substr(5)));
          if (left == 0) return json_body(R"({"name":"x"})");
          return {.status = 302, .headers = {{"Location", "/hop/" + std::to_string(left - 1)}}};
        }) {}
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<Request> requests() const { return server_.requests(); }

 private:
  TestServer server_;
};

TEST(ProbeServer, FollowsUpToFiveRedirects) {
  for (const auto& [hops, reachable] : std::vector<std::pair<int, bool>>{{1, true}, {5, true}, {6, false}}) {
    SCOPED_TRACE(hops);
    RedirectChain server(hops);
    EXPECT_EQ(probe_server(server.origin()), reachable);
  }
}

TEST(ProbeServer, SendsAPlainGetOfApiInstanceWithTheUserAgent) {
  RedirectChain server(3);
  ASSERT_TRUE(probe_server(server.origin()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests.front().target, "/api/instance");
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("user-agent"), std::optional<std::string>("DRAV-desktop"));
    // No body, no cookies, no credentials: only what the client itself adds.
    for (const auto& [name, value] : r.headers) {
      EXPECT_TRUE(name == "host" || name == "user-agent" || name == "accept") << name << ": " << value;
    }
  }
}

TEST(ProbeServer, IsFalseWithoutAnAnswer) {
  {
    SCOPED_TRACE("nothing listens");
    EXPECT_FALSE(probe_server("http://127.0.0.1:" + std::to_string(http_test::closed_port())));
  }
  {
    SCOPED_TRACE("the connection is never accepted");
    http_test::UnansweredListener listener;
    EXPECT_FALSE(probe_server("http://127.0.0.1:" + std::to_string(listener.port()),
                              HttpOptions{.connect_timeout = 500ms}));
  }
  {
    SCOPED_TRACE("the server reads the request and never answers");
    ProbeServer server({.silent = true});
    EXPECT_FALSE(probe_server(server.origin(), HttpOptions{.read_timeout = 500ms}));
    ASSERT_EQ(server.requests().size(), 1u);
  }
  {
    SCOPED_TRACE("the body stops half way");
    ProbeServer server({.body = R"({"name":"x"})", .declared_length = 100, .silent_after_body = true});
    EXPECT_FALSE(probe_server(server.origin(), HttpOptions{.read_timeout = 500ms}));
  }
  {
    SCOPED_TRACE("the connection closes before the body's end");
    ProbeServer server({.body = R"({"name":"x"})", .declared_length = 100, .close_after = true});
    EXPECT_FALSE(probe_server(server.origin()));
  }
  {
    SCOPED_TRACE("https to a plain http server");
    ProbeServer server(json_body(R"({"name":"x"})"));
    EXPECT_FALSE(probe_server("https://127.0.0.1:" + std::to_string(server.port()),
                              HttpOptions{.connect_timeout = 500ms, .read_timeout = 500ms}));
  }
}

}  // namespace
