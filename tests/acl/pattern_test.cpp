#include <gtest/gtest.h>

#include "url/pattern.hpp"

namespace {

struct MatchCase {
  const char* pattern;
  const char* url;
  bool matches;
};

const MatchCase kMatchCases[] = {
    // Any port of plain-http localhost, the scheme's default included.
    {"http://localhost:*/*", "http://localhost/x", true},
    {"http://localhost:*/*", "http://localhost:3000/x", true},
    {"http://localhost:*/*", "http://localhost:80/", true},
    {"http://localhost:*/*", "http://localhost:3000", true},
    {"http://localhost:*/*", "http://localhost:3000/a/b?c=d#e", true},
    {"http://localhost:*/*", "http://LOCALHOST:3000/", true},
    {"http://localhost:*/*", "http://user:pw@localhost:3000/", true},
    {"http://localhost:*/*", "https://localhost:3000/", false},
    {"http://localhost:*/*", "ws://localhost:3000/", false},
    {"http://localhost:*/*", "http://127.0.0.1:3000/", false},
    {"http://localhost:*/*", "http://[::1]:3000/", false},
    {"http://localhost:*/*", "http://localhost.evil.example:3000/", false},
    {"http://localhost:*/*", "http://evil.example/localhost:3000/", false},
    {"http://localhost:*/*", "http://localhost:3000@evil.example/", false},
    {"http://localhost:*/*", "data:text/html,<p>hi</p>", false},
    {"http://localhost:*/*", "about:blank", false},
    // An origin: its default port only, however it is written.
    {"https://chat.drav.example/*", "https://chat.drav.example/", true},
    {"https://chat.drav.example/*", "https://chat.drav.example", true},
    {"https://chat.drav.example/*", "https://chat.drav.example:443/channels/@me", true},
    {"https://chat.drav.example/*", "https://CHAT.Drav.EXAMPLE/", true},
    {"https://chat.drav.example/*", "https://chat.drav.example./", false},
    {"https://chat.drav.example/*", "https://chat.drav.example:8443/", false},
    {"https://chat.drav.example/*", "http://chat.drav.example/", false},
    {"https://chat.drav.example/*", "wss://chat.drav.example/", false},
    {"https://chat.drav.example/*", "https://x.chat.drav.example/", false},
    {"https://chat.drav.example/*", "https://chat.drav.example.evil.example/", false},
    {"https://chat.drav.example/*", "https://evil.example/chat.drav.example/", false},
    {"https://chat.drav.example/*", "https://chat.drav.example@evil.example/", false},
    {"https://chat.drav.example/*", "https://user:pw@chat.drav.example/", true},
    {"https://chat.drav.example:443/*", "https://chat.drav.example/", true},
    {"https://chat.drav.example:8443/*", "https://chat.drav.example:8443/", true},
    {"https://chat.drav.example:8443/*", "https://chat.drav.example/", false},
    {"HTTPS://Chat.DRAV.example/*", "https://chat.drav.example/a", true},
    // IPv4 loopback with a fixed port, and its other spellings.
    {"http://127.0.0.1:47831/*", "http://127.0.0.1:47831/x", true},
    {"http://127.0.0.1:47831/*", "http://127.1:47831/", true},
    {"http://127.0.0.1:47831/*", "http://0x7f.0.0.1:47831/", true},
    {"http://127.0.0.1:47831/*", "http://localhost:47831/", false},
    {"http://127.0.0.1:47831/*", "http://127.0.0.1:47832/", false},
    {"http://127.0.0.1:47831/*", "http://127.0.0.1/", false},
    {"http://127.1:47831/*", "http://127.0.0.1:47831/", true},
    {"http://[::1]:*/*", "http://[::1]:3000/", true},
    {"http://[::1]:*/*", "http://[0:0::1]/", true},
    {"http://[::1]:*/*", "http://localhost:3000/", false},
    // Paths.
    {"https://a.example/app/*", "https://a.example/app/x/y", true},
    {"https://a.example/app/*", "https://a.example/app/", true},
    {"https://a.example/app/*", "https://a.example/application", false},
    {"https://a.example/app/*", "https://a.example/", false},
    {"https://a.example/*.html", "https://a.example/x/y.html", true},
    {"https://a.example/*.html", "https://a.example/x/y.htm", false},
    {"https://a.example/a*b*c", "https://a.example/abc", true},
    {"https://a.example/a*b*c", "https://a.example/ac", false},
    {"https://a.example/a*a", "https://a.example/a", false},
    {"https://a.example/a*a", "https://a.example/aa", true},
    {"https://a.example/*b*c", "https://a.example/xbybc", true},
    {"https://a.example/", "https://a.example/", true},
    {"https://a.example/", "https://a.example/x", false},
    {"https://a.example", "https://a.example/", true},
    {"https://a.example", "https://a.example/x", false},
    {"https://a.example/a b", "https://a.example/a%20b", true},
    // Host and protocol wildcards.
    {"https://*.drav.example/*", "https://a.drav.example/", true},
    {"https://*.drav.example/*", "https://a.b.drav.example/", true},
    {"https://*.drav.example/*", "https://drav.example/", false},
    {"https://*.drav.example/*", "https://evildrav.example/", false},
    {"https://*.DRAV.example/*", "https://a.drav.example/", true},
    {"*://a.example/*", "http://a.example/", true},
    {"*://a.example/*", "https://a.example/", true},
    {"*://a.example/*", "https://a.example:8443/", false},
    {"http*://a.example/*", "ftp://a.example/", false},
    // Search, hash and userinfo: wildcards unless given.
    {"https://a.example/p?q=*", "https://a.example/p?q=abc", true},
    {"https://a.example/p?q=*", "https://a.example/p?r=1", false},
    {"https://a.example/p?q=*", "https://a.example/p", false},
    {"https://a.example/p#top", "https://a.example/p?x=1#top", true},
    {"https://a.example/p#top", "https://a.example/p", false},
    {"https://user:*@a.example/*", "https://user:pw@a.example/", true},
    {"https://user:*@a.example/*", "https://a.example/", false},
    {"https://user@a.example/*", "https://user@a.example/", true},
    {"https://user@a.example/*", "https://user:pw@a.example/", true},
    {"https://user@a.example/*", "https://other@a.example/", false},
    // An escaped star is a star, not a wildcard.
    {"https://\\*.a.example/*", "https://*.a.example/", true},
    {"https://\\*.a.example/*", "https://b.a.example/", false},
    {"https://a.example/\\*", "https://a.example/*", true},
    {"https://a.example/\\*", "https://a.example/x", false},
    // Non-special schemes keep the host's case.
    {"drav-app://local/*", "drav-app://local/connect.html", true},
    {"drav-app://local/*", "drav-app://LOCAL/connect.html", false},
    {"drav-app://local/*", "drav-app://local:1/connect.html", false},
};

TEST(UrlPattern, MatchesByComponent) {
  for (const MatchCase& c : kMatchCases) {
    const auto pattern = url::Pattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(std::string_view(c.url)), c.matches) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, RejectsWhatItDoesNotSupport) {
  for (const char* text : {
           "",
           "localhost:*/*",
           "http//localhost/*",
           "http:/localhost/*",
           "https://a.example/:id",
           "https://a.example/(.*)",
           "https://{a,b}.example/*",
           "https://a.example/x+",
           "https://a.example/*?",
           "https://a.example/*?q=1",
           "https://a.example:99999/*",
           "https://a.example:8o/*",
           "https://a.example:1:2/*",
           "https://[::1/*",
           "https://[::1]x/*",
           "https://exa mple.com/*",
           "https://a.example/\\",
           "ht_tp://a.example/*",
           "1http://a.example/*",
       }) {
    EXPECT_FALSE(url::Pattern::parse(text)) << text;
  }
}

TEST(UrlPattern, CanonicalisesLiteralComponents) {
  struct Case {
    const char* text;
    const char* protocol;
    const char* hostname;
    const char* port;
    const char* pathname;
  };
  const Case cases[] = {
      {"HTTP://LocalHost:*/*", "http", "localhost", "*", "/*"},
      {"https://chat.drav.example:443/*", "https", "chat.drav.example", "", "/*"},
      {"http://127.1:080/x y", "http", "127.0.0.1", "", "/x%20y"},
      {"http://[0:0::1]:3000/*", "http", "[::1]", "3000", "/*"},
      {"https://a.example", "https", "a.example", "", "/"},
      {"drav-app://Local", "drav-app", "Local", "", ""},
  };
  for (const Case& c : cases) {
    const auto p = url::Pattern::parse(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->protocol(), c.protocol) << c.text;
    EXPECT_EQ(p->hostname(), c.hostname) << c.text;
    EXPECT_EQ(p->port(), c.port) << c.text;
    EXPECT_EQ(p->pathname(), c.pathname) << c.text;
    EXPECT_EQ(p->search(), "*") << c.text;
    EXPECT_EQ(p->hash(), "*") << c.text;
    EXPECT_EQ(p->username(), "*") << c.text;
  }
}

TEST(OriginPattern, CoversExactlyTheOrigin) {
  EXPECT_EQ(url::origin_pattern("https://chat.drav.example"), "https://chat.drav.example/*");
  EXPECT_EQ(url::origin_pattern("http://localhost:3000"), "http://localhost:3000/*");
  EXPECT_EQ(url::origin_pattern("http://[::1]:3000"), "http://[::1]:3000/*");
  for (const char* not_an_origin :
       {"null", "", "https://a.example/", "https://A.example", "https://a.example:443", "drav-app://local",
        "data:text/plain,x", "a.example"})
    EXPECT_FALSE(url::origin_pattern(not_an_origin)) << not_an_origin;
}

TEST(OriginPattern, EscapesPatternSyntaxInTheHost) {
  // "*" and "+" are valid in a host; unescaped they would widen the grant.
  const auto text = url::origin_pattern("https://*.evil.example");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "https://\\*.evil.example/*");
  const auto pattern = url::Pattern::parse(*text);
  ASSERT_TRUE(pattern);
  EXPECT_TRUE(pattern->matches(std::string_view("https://*.evil.example/app")));
  EXPECT_FALSE(pattern->matches(std::string_view("https://a.evil.example/app")));

  const auto plus = url::origin_pattern("https://a+b.example");
  ASSERT_TRUE(plus);
  const auto plus_pattern = url::Pattern::parse(*plus);
  ASSERT_TRUE(plus_pattern) << *plus;
  EXPECT_TRUE(plus_pattern->matches(std::string_view("https://a+b.example/")));
}

}  // namespace
