// Unit tests of the URL parser (src/url). The wide sweep of odd inputs is in
// cases.txt, checked against Node's URL class by compare.mjs; these tests pin
// down the forms the shell leans on and what that comparison cannot check.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

using url::EncodeSet;

std::string href_or_failure(const std::optional<url::Url>& u) { return u ? u->href() : "failure"; }

// ---- Origins -----------------------------------------------------------------

struct OriginCase {
  const char* input;
  const char* origin;
};

TEST(UrlOrigin, OfCommonAddresses) {
  const OriginCase cases[] = {
      {"https://Chat.Example.COM:443/x", "https://chat.example.com"},
      {"https://chat.example.com:8443/x?y#z", "https://chat.example.com:8443"},
      {"https://user:secret@chat.example.com/", "https://chat.example.com"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"http://localhost:80/", "http://localhost"},
      {"ws://chat.example.com:80/gateway", "ws://chat.example.com"},
      {"wss://chat.example.com/gateway", "wss://chat.example.com"},
      {"ftp://files.example.com:21/", "ftp://files.example.com"},
      {"https://bücher.example/", "https://xn--bcher-kva.example"},
      {"blob:https://chat.example.com/0b5e", "https://chat.example.com"},
      {"blob:http://chat.example.com:8080/0b5e", "http://chat.example.com:8080"},
      // Opaque origins.
      {"blob:file:///x", "null"},
      {"blob:ws://chat.example.com/x", "null"},
      {"blob:ftp://files.example.com/x", "null"},
      {"blob:drav://invite/abc", "null"},
      {"file:///x", "null"},
      {"file://server/share", "null"},
      {"data:text/plain,x", "null"},
      {"about:blank", "null"},
      {"javascript:void(0)", "null"},
      {"drav://invite/abc", "null"},
      {"drav:invite/abc", "null"},
  };
  for (const auto& c : cases) {
    const auto u = url::parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->origin(), c.origin) << c.input;
  }
}

// ---- The shell's own scheme ----------------------------------------------------

TEST(UrlDravScheme, WithoutSlashesTheRestIsAnOpaquePath) {
  const auto u = url::parse("drav:invite/abc");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "drav");
  EXPECT_FALSE(u->host);
  EXPECT_FALSE(u->is_special());
  ASSERT_TRUE(u->has_opaque_path());
  EXPECT_EQ(*u->opaque_path, "invite/abc");
  EXPECT_TRUE(u->path.empty());
  EXPECT_EQ(u->pathname(), "invite/abc");
  EXPECT_EQ(u->href(), "drav:invite/abc");
}

TEST(UrlDravScheme, WithSlashesTheFirstSegmentIsAnOpaqueHost) {
  const auto u = url::parse("DRAV://Invite/abc?code=1#x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "drav");
  ASSERT_TRUE(u->host);
  EXPECT_EQ(*u->host, "Invite");  // opaque hosts keep their case
  EXPECT_FALSE(u->has_opaque_path());
  EXPECT_EQ(u->path, std::vector<std::string>{"abc"});
  EXPECT_EQ(u->query, "code=1");
  EXPECT_EQ(u->fragment, "x");
  EXPECT_EQ(u->href(), "drav://Invite/abc?code=1#x");
}

TEST(UrlDravScheme, OpaqueHostsAreEncodedNotDecoded) {
  const auto u = url::parse("drav://in%41v\xC3\xBC/abc");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "in%41v%C3%BC");
  EXPECT_FALSE(url::parse("drav://in vite/abc"));
  EXPECT_FALSE(url::parse("drav://in^vite/abc"));
}

// ---- Joining references to a server address -------------------------------------

struct JoinCase {
  const char* base;
  const char* ref;
  const char* href;  // or "failure"
};

TEST(UrlJoin, AgainstServerAddresses) {
  const JoinCase cases[] = {
      {"https://chat.example.com", "/channels/@me", "https://chat.example.com/channels/@me"},
      {"https://chat.example.com/app/index.html?x=1#top", "/channels/@me",
       "https://chat.example.com/channels/@me"},
      {"https://chat.example.com:8443/base/path/", "/invite/abc", "https://chat.example.com:8443/invite/abc"},
      {"https://chat.example.com:8443/base/path/", "invite/abc",
       "https://chat.example.com:8443/base/path/invite/abc"},
      {"https://chat.example.com:8443/base/path", "invite/abc",
       "https://chat.example.com:8443/base/invite/abc"},
      {"https://chat.example.com/base/path/", "../../../invite/abc", "https://chat.example.com/invite/abc"},
      {"https://u:p@chat.example.com/a?q#f", "/invite/abc", "https://u:p@chat.example.com/invite/abc"},
      {"https://chat.example.com/a?q#f", "?x=2", "https://chat.example.com/a?x=2"},
      {"https://chat.example.com/a?q#f", "#frag", "https://chat.example.com/a?q#frag"},
      {"https://chat.example.com/a?q#f", "", "https://chat.example.com/a?q"},
      {"https://chat.example.com/a", "//cdn.example.com/x.png", "https://cdn.example.com/x.png"},
      {"https://chat.example.com/a", "\\\\cdn.example.com\\x.png", "https://cdn.example.com/x.png"},
      {"https://chat.example.com/a", "https://other.example/", "https://other.example/"},
      {"https://chat.example.com/a/b", "https:c", "https://chat.example.com/a/c"},
      {"http://127.0.0.1:8080/app/", "/channels/@me", "http://127.0.0.1:8080/channels/@me"},
      {"drav://invite/abc", "def", "drav://invite/def"},
      {"drav:invite/abc", "#x", "drav:invite/abc#x"},
      // Failures: the base or the reference does not parse.
      {"drav:invite/abc", "def", "failure"},
      {"chat.example.com", "/channels/@me", "failure"},
      {"", "/channels/@me", "failure"},
      {"https://", "/channels/@me", "failure"},
      {"https://chat.example.com/", "https://", "failure"},
      {"https://chat.example.com/", "http://[::1/", "failure"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(href_or_failure(url::join(c.base, c.ref)), c.href) << c.base << " + " << c.ref;
}

TEST(UrlJoin, ReferenceToAParsedBaseKeepsTheBaseIntact) {
  const auto base = url::parse("https://chat.example.com/a/b?q#f");
  ASSERT_TRUE(base);
  const std::string before = base->href();
  const auto u = url::parse("../c", &*base);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://chat.example.com/c");
  EXPECT_EQ(base->href(), before);
}

// ---- Hosts -----------------------------------------------------------------------

struct HostCase {
  const char* input;
  const char* host;  // serialised, or nullptr for failure
};

void check_hosts(const std::vector<HostCase>& cases, bool special) {
  for (const auto& c : cases) {
    const auto h = url::parse_host(c.input, special);
    if (c.host) {
      EXPECT_EQ(h.value_or("failure"), c.host) << c.input;
    } else {
      EXPECT_FALSE(h) << c.input << " gave " << *h;
    }
  }
}

TEST(UrlHost, Ipv4Forms) {
  check_hosts(
      {
          {"127.0.0.1", "127.0.0.1"},
          {"127.1", "127.0.0.1"},
          {"127.0.1", "127.0.0.1"},
          {"2130706433", "127.0.0.1"},
          {"0x7f.1", "127.0.0.1"},
          {"0X7F.0X1", "127.0.0.1"},
          {"0300.0250.0.1", "192.168.0.1"},
          {"0xc0.0250.1", "192.168.0.1"},
          {"0x", "0.0.0.0"},
          {"00", "0.0.0.0"},
          {"1.2.3.4.", "1.2.3.4"},
          {"4294967295", "255.255.255.255"},
          {"1.16777215", "1.255.255.255"},
          {"%31%32%37.1", "127.0.0.1"},
          {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1", "127.0.0.1"},  // full-width digits
          {"4294967296", nullptr},
          {"99999999999999999999999999", nullptr},
          {"1.16777216", nullptr},
          {"256.0.0.1", nullptr},
          {"1.2.3.4.5", nullptr},
          {"1.2.3.4..", "1.2.3.4.."},  // only one trailing dot is dropped
          {"1..2", nullptr},
          {"08", nullptr},
          {"0x1g.1", nullptr},
          {"1.0x1g", "1.0x1g"},  // last part not a number: a domain
          {"foo.1", nullptr},
          {"foo.0x", nullptr},
          {"1.foo", "1.foo"},
      },
      true);
}

TEST(UrlHost, Ipv6) {
  check_hosts(
      {
          {"[::1]", "[::1]"},
          {"[::]", "[::]"},
          {"[0:0:0:0:0:0:0:0]", "[::]"},
          {"[2001:DB8:0:0:0:0:0:1]", "[2001:db8::1]"},
          {"[2001:db8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},  // first of equal runs
          {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},              // longest run
          {"[1:0:2:0:3:0:4:0]", "[1:0:2:0:3:0:4:0]"},         // no run of two
          {"[0001:0db8::000a]", "[1:db8::a]"},
          {"[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
          {"[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:102:304]"},
          {"[::1]", "[::1]"},
          {"[1:2:3:4:5:6:7:8:9]", nullptr},
          {"[1:2:3:4:5:6:7]", nullptr},
          {"[1::2::3]", nullptr},
          {"[:1]", nullptr},
          {"[1:]", nullptr},
          {"[12345::]", nullptr},
          {"[::1.2.3]", nullptr},
          {"[::1.2.3.04]", nullptr},
          {"[::256.0.0.1]", nullptr},
          {"[1:2:3:4:5:6:7:1.2.3.4]", nullptr},
          {"[::1%25lo]", nullptr},
          {"[::1", nullptr},
          {"[]", nullptr},
      },
      true);
}

TEST(UrlHost, Domains) {
  check_hosts(
      {
          {"Chat.Example.COM", "chat.example.com"},
          {"chat.example.com.", "chat.example.com."},
          {"under_score.example", "under_score.example"},
          {"%63hat.example", "chat.example"},
          {"b\xC3\xBC"
           "cher.example",
           "xn--bcher-kva.example"},
          {"B\xC3\x9C"
           "CHER.example",
           "xn--bcher-kva.example"},
          {"%C3%BC.example", "xn--tda.example"},
          {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
          {"fa\xC3\x9F.example", "xn--fa-hia.example"},  // non-transitional: ß stays
          {"\xE4\xB8\xAD\xE5\x9B\xBD.example", "xn--fiqs8s.example"},
          {"example\xE3\x80\x82"
           "com",
           "example.com"},  // ideographic full stop
          {"a\xC2\xAD"
           "b.example",
           "ab.example"},  // soft hyphen is ignored
          // Hyphens where IDNA2008 forbids them but URLs do not.
          {"ab--\xC3\xBC.example", "xn--ab---3ra.example"},
          {"-\xC3\xBC.example", "xn----eha.example"},
          {"xn--ab---3ra.example", "xn--ab---3ra.example"},
          {"ab--cd.example", "ab--cd.example"},
          // ...but not in right-to-left labels, where the bidi rule needs them.
          {"\xD7\x90-.example", nullptr},
          // Failures.
          {"xn--a.example", nullptr},  // bad Punycode
          {"\xC2\xAD", nullptr},       // nothing left
          {"%ff.example", nullptr},    // not UTF-8 once decoded
          {"\xff.example", nullptr},
          {"a b", nullptr},
          {"a%20b", nullptr},
          {"a%00b", nullptr},
          {"a%b", nullptr},
          {"a%25b", nullptr},
          {"\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.example", nullptr},  // full-width %41
          {"a<b", nullptr},
          {"a^b", nullptr},
          {"a|b", nullptr},
          {"a\x7f"
           "b",
           nullptr},
          {"", nullptr},
      },
      true);
}

// Symbols and emoji are valid in UTS 46, which URLs use, though IDNA2008
// disallows them.
TEST(UrlHost, SymbolDomains) {
  check_hosts(
      {
          {"%e2%98%83", "xn--n3h"},
          {"%E2%98%83.%E2%98%83", "xn--n3h.xn--n3h"},
          {"\xE2\x98\x83.net", "xn--n3h.net"},
          {"xn--n3h", "xn--n3h"},  // a ready-made A-label
          {"XN--N3H.net", "xn--n3h.net"},
          {"\xF0\x9F\x92\xA9.la", "xn--ls8h.la"},
          {"\xE2\x9A\xA1\xEF\xB8\x8F.example", "xn--57h.example"},  // the variation selector goes
          {"\xE2\x84\xA2.example", "tm.example"},                   // mapped
          {"\xE2\x91\xA0.\xE2\x98\x83", "1.xn--n3h"},
          {"\xE2\x98\x83_x", "xn--_x-esx"},  // no STD3 rules
          {"-\xE2\x98\x83.example", "xn----1xp.example"},
          {"ab--\xE2\x98\x83.example", "xn--ab---8g3b.example"},
          // No DNS length checks: empty labels and labels past 63 bytes.
          {"a..\xE2\x98\x83", "a..xn--n3h"},
          {"\xE2\x98\x83%2e", "xn--n3h."},
          {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xE2\x98\x83.example",
           "xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-u745c.example"},
          // Joiners only where their context allows them.
          {"\xD8\xA8\xE2\x80\x8C\xD8\xA8.example", "xn--ngba799q.example"},
          {"a\xE2\x80\x8C"
           "b.example",
           nullptr},
          {"\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88.example", nullptr},
          // Failures.
          {"\xE2\x92\x88.example", nullptr},  // disallowed: "1."
          {"\xCC\x81"
           "a.example",
           nullptr},                          // a leading combining mark
          {"xn--xn---3ra.example", nullptr},  // decodes to "xn--\u00FC"
          {"xn--abc-.example", nullptr},      // decodes to ASCII only
          {"\xE2\x98\x83.xn--a", nullptr},    // bad Punycode in another label
          {"a.b-.\xD7\xA7", nullptr},         // the bidi rule covers every label
          {"xn--n3h.1", nullptr},             // ends in a number
      },
      true);
}

TEST(UrlHost, OpaqueHosts) {
  check_hosts(
      {
          {"Invite", "Invite"},
          {"", ""},
          {"a%b", "a%b"},
          {"%C3%BC", "%C3%BC"},
          {"\xC3\xBC", "%C3%BC"},
          {"a\x7f"
           "b",
           "a%7Fb"},
          {"[::1]", "[::1]"},
          {"a b", nullptr},
          {"a#b", nullptr},
          {"a/b", nullptr},
          {"a:b", nullptr},
          {"a<b", nullptr},
          {"a?b", nullptr},
          {"a@b", nullptr},
          {"a\\b", nullptr},
          {"a^b", nullptr},
          {"a|b", nullptr},
          {"[x]", nullptr},
      },
      false);
}

// ---- Ports ---------------------------------------------------------------------

TEST(UrlPort, DefaultPortsAreDropped) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"http://h:80/", std::nullopt},
      {"http://h:0080/", std::nullopt},
      {"https://h:443/", std::nullopt},
      {"ws://h:80/", std::nullopt},
      {"wss://h:443/", std::nullopt},
      {"ftp://h:21/", std::nullopt},
      {"http://h:443/", 443},
      {"https://h:80/", 80},
      {"http://h:0/", 0},
      {"http://h:65535/", 65535},
      {"drav://h:80/", 80},
      {"http://h:/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto u = url::parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->port, c.port) << c.input;
  }
  EXPECT_EQ(url::default_port("https"), 443);
  EXPECT_EQ(url::default_port("file"), std::nullopt);
  EXPECT_EQ(url::default_port("drav"), std::nullopt);
}

// ---- Failures ------------------------------------------------------------------

TEST(UrlParse, Failures) {
  const char* cases[] = {
      "",
      "   ",
      "chat.example.com",  // no scheme and no base
      "/channels/@me",
      "https://",
      "https:///",
      "http://user@/",
      "http://user:pass@",
      "http://@/x",
      "http://:80/",
      "http://h:65536/",
      "http://h:99999999999999999999/",
      "http://h:8a/",
      "http://h:-1/",
      "http://[::1/",
      "http://a b/",
      "http://1.2.3.4.5/",
      "http://0x100000000/",
      "drav://a b/",
      "drav://h:65536/",
      "drav://@/",
      "file://a b/",
      "file://[1::2::3]/",
  };
  for (const char* input : cases) EXPECT_FALSE(url::parse(input)) << input;
}

TEST(UrlParse, RelativeReferenceToAnOpaquePathBase) {
  const auto base = url::parse("mailto:someone@example.com?subject=x");
  ASSERT_TRUE(base);
  EXPECT_EQ(href_or_failure(url::parse("#top", &*base)), "mailto:someone@example.com?subject=x#top");
  EXPECT_FALSE(url::parse("other", &*base));
  EXPECT_FALSE(url::parse("?q", &*base));
}

// ---- Where the current URL Standard moved on from Node 20 ------------------------------

TEST(UrlParse, CurrentStandardEncodings) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      // "^" is in the path percent-encode set.
      {"http://h/a^b", "http://h/a%5Eb"},
      {"drav://h/a^b", "drav://h/a%5Eb"},
      // An opaque path never ends in a bare space, so the href reads back
      // the same even once the query or fragment is gone.
      {"data:text/plain,a ?x", "data:text/plain,a%20?x"},
      {"data:text/plain,a  #x", "data:text/plain,a %20#x"},
      {"data:text/plain,a b", "data:text/plain,a b"},
      {"data:text/plain,a b   ", "data:text/plain,a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_failure(url::parse(c.input)), c.href) << c.input;
}

// ---- Input clean-up ------------------------------------------------------------

TEST(UrlParse, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"http://h/\xff", "http://h/%EF%BF%BD"},
      {"http://h/a\xC3", "http://h/a%EF%BF%BD"},
      {"http://h/\xF0\x9F\x98", "http://h/%EF%BF%BD"},                    // one for a cut sequence
      {"http://h/\xE0\x80", "http://h/%EF%BF%BD%EF%BF%BD"},               // overlong: two
      {"http://h/\xED\xA0\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
      {"http://h/?\xC3x", "http://h/?%EF%BF%BDx"},
      {"http://h/#\xC3\xBC\xBC", "http://h/#%C3%BC%EF%BF%BD"},
      {"http://h/\xC3\xA9\t\n\xC3\xA9", "http://h/%C3%A9%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_failure(url::parse(c.input)), c.href) << c.input;
  EXPECT_FALSE(url::parse("http://\xC3/"));
}

// ---- Serialising ---------------------------------------------------------------

// An href must parse back to the same record, whatever the input was.
TEST(UrlHref, ParsesBackToTheSameUrl) {
  const char* cases[] = {
      "drav:/.//p",
      "drav:/..//p",
      "drav:a/..//b",
      "drav://h/.//p",
      "drav:/a/%2e%2E//b",
      "file:///C|/../x",
      "file://host/c:/x",
      "file:c|",
      "file:..",
      "http://a:b@c:d@e/",
      "http://[0:0:0:0:0:0:13.1.68.3]/",
      "http://0x7f.1/",
      "https://b\xC3\xBC"
      "cher.example/\xC3\xBC?\xC3\xBC#\xC3\xBC",
      "data:a  ?x",
      "data:a #x",
      "sc:\\../",
      "http://h/a^b{}`\"<>",
      "http://h/?'\"<>`#`\"<>",
  };
  for (const char* input : cases) {
    const auto u = url::parse(input);
    ASSERT_TRUE(u) << input;
    const auto again = url::parse(u->href());
    ASSERT_TRUE(again) << input << " -> " << u->href();
    EXPECT_EQ(again->href(), u->href()) << input;
    EXPECT_EQ(again->host, u->host) << input;
    EXPECT_EQ(again->path, u->path) << input;
    EXPECT_EQ(again->opaque_path, u->opaque_path) << input;
  }
}

TEST(UrlHref, PartsOfTheRecord) {
  const auto u = url::parse("https://us%20er:p%40ss@[::1]:8443/a/b/?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "us%20er");
  EXPECT_EQ(u->password, "p%40ss");
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(u->pathname(), "/a/b/");
  EXPECT_EQ(u->host_port(), "[::1]:8443");
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");

  const auto empty = url::parse("https://h/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->href(), "https://h/?#");

  const auto bare = url::parse("https://h");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);
  EXPECT_EQ(bare->host_port(), "h");
}

// ---- Percent-encoding ------------------------------------------------------------

TEST(UrlPercent, EncodeSets) {
  // Every ASCII punctuation mark, a C0 control, DEL and a two-byte character.
  const std::string input = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\x1f\x7f\xC3\xA9";
  struct Case {
    EncodeSet set;
    const char* encoded;
  };
  const Case cases[] = {
      {EncodeSet::c0_control, " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~%1F%7F%C3%A9"},
      {EncodeSet::fragment, "%20!%22#$%&'()*+,-./:;%3C=%3E?@[\\]^_%60{|}~%1F%7F%C3%A9"},
      {EncodeSet::query, "%20!%22%23$%&'()*+,-./:;%3C=%3E?@[\\]^_`{|}~%1F%7F%C3%A9"},
      {EncodeSet::special_query, "%20!%22%23$%&%27()*+,-./:;%3C=%3E?@[\\]^_`{|}~%1F%7F%C3%A9"},
      {EncodeSet::path, "%20!%22%23$%&'()*+,-./:;%3C=%3E%3F@[\\]%5E_%60%7B|%7D~%1F%7F%C3%A9"},
      {EncodeSet::userinfo,
       "%20!%22%23$%&'()*+,-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%1F%7F%C3%A9"},
      {EncodeSet::component,
       "%20!%22%23%24%25%26'()*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%1F%7F%"
       "C3%A9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url::percent_encode(input, c.set), c.encoded) << static_cast<int>(c.set);
  EXPECT_EQ(url::percent_encode("Az09", EncodeSet::component), "Az09");
  EXPECT_EQ(url::percent_encode(std::string_view("\0", 1), EncodeSet::c0_control), "%00");
}

TEST(UrlPercent, Decode) {
  struct Case {
    const char* input;
    const char* decoded;
  };
  const Case cases[] = {
      {"%41%4a%4A", "AJJ"}, {"%C3%A9", "\xC3\xA9"}, {"%zz%4", "%zz%4"}, {"%%41", "%A"},
      {"100%", "100%"},     {"%2", "%2"},           {"a+b", "a+b"},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url::percent_decode(c.input), c.decoded) << c.input;
  EXPECT_EQ(url::percent_decode("%00"), std::string("\0", 1));
}

}  // namespace
