#include "platform/linux/websocket_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::websocket {
namespace {

constexpr std::string_view sample_key = "dGhlIHNhbXBsZSBub25jZQ==";  // 16 bytes

std::string request(std::string_view fields) {
  return "GET /socket HTTP/1.1\r\n" + std::string(fields) + "\r\n";
}

// The fields of a valid upgrade, with one of them replaced or left out.
std::string fields_with(std::string_view name, std::string_view line) {
  const std::vector<std::pair<std::string_view, std::string>> fields = {
      {"Host", "Host: 127.0.0.1:4000\r\n"},
      {"Upgrade", "Upgrade: websocket\r\n"},
      {"Connection", "Connection: Upgrade\r\n"},
      {"Version", "Sec-WebSocket-Version: 13\r\n"},
      {"Key", "Sec-WebSocket-Key: " + std::string(sample_key) + "\r\n"},
  };
  std::string out;
  for (const auto& [field, text] : fields) out += field == name ? std::string(line) : text;
  return out;
}

TEST(WebSocketHandshake, ValidUpgradesGiveTheKeyAndTheHeadsSize) {
  struct Case {
    std::string name, head;
  };
  const std::vector<Case> cases = {
      {"plain", request(fields_with("", ""))},
      {"names and values in any case",
       "GET / HTTP/1.1\r\nupgrade: WebSocket\r\nCONNECTION: upgrade\r\nsec-websocket-version: 13\r\n"
       "sec-websocket-key: " +
           std::string(sample_key) + "\r\n\r\n"},
      {"Connection as a list, as a browser sends it",
       request(fields_with("Connection", "Connection: keep-alive, Upgrade\r\n"))},
      {"Connection over two fields",
       request(fields_with("Connection", "Connection: keep-alive\r\nConnection:Upgrade\r\n"))},
      {"Upgrade as a list", request(fields_with("Upgrade", "Upgrade: h2c, websocket\r\n"))},
      {"spaces around values",
       request(fields_with("Key", "Sec-WebSocket-Key:   " + std::string(sample_key) + " \r\n"))},
      {"a head of the largest size",
       [] {
         std::string head = request(fields_with("Host", "X-Filler: \r\n"));
         head.insert(head.find("X-Filler: ") + 10, largest_request_head - head.size(), 'a');
         return head;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_upgrade_request(c.head + "\x81\x85");  // the client's first frame may follow
    ASSERT_TRUE(read.has_value()) << read.error().why;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->key, sample_key);
    EXPECT_EQ((*read)->head_size, c.head.size());
  }
}

TEST(WebSocketHandshake, TheOriginIsReadAsSent) {
  struct Case {
    std::string name, field, origin;
  };
  const std::vector<Case> cases = {
      {"none", "", ""},
      {"a page's", "Origin: http://127.0.0.1:4000\r\n", "http://127.0.0.1:4000"},
      {"any case of the name", "origin:  https://chat.drav.example \r\n", "https://chat.drav.example"},
      {"an opaque one", "Origin: null\r\n", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_upgrade_request(request(fields_with("Host", c.field)));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->origin, c.origin);
  }
}

TEST(WebSocketHandshake, AnythingElseIsRefused) {
  struct Case {
    std::string name, head;
    Refusal answer = Refusal::bad_request;
  };
  const std::string valid = request(fields_with("", ""));
  const std::vector<Case> cases = {
      {"no Upgrade", request(fields_with("Upgrade", ""))},
      {"another protocol", request(fields_with("Upgrade", "Upgrade: h2c\r\n"))},
      {"no Connection", request(fields_with("Connection", ""))},
      {"Connection without Upgrade", request(fields_with("Connection", "Connection: keep-alive\r\n"))},
      {"Connection with a longer token", request(fields_with("Connection", "Connection: Upgrades\r\n"))},
      {"no version", request(fields_with("Version", ""))},
      {"version 8", request(fields_with("Version", "Sec-WebSocket-Version: 8\r\n")),
       Refusal::unsupported_version},
      {"a list of versions", request(fields_with("Version", "Sec-WebSocket-Version: 13, 8\r\n")),
       Refusal::unsupported_version},
      {"two versions",
       request(fields_with("Version", "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Version: 8\r\n")),
       Refusal::unsupported_version},
      {"two origins",
       request(fields_with("Host", "Origin: http://a.example\r\nOrigin: http://b.example\r\n"))},
      {"no key", request(fields_with("Key", ""))},
      {"a key of 15 bytes", request(fields_with("Key", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n"))},
      {"a key of 17 bytes", request(fields_with("Key", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n"))},
      {"a key of 16 bytes unpadded",
       request(fields_with("Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n"))},
      {"a key that is not base64",
       request(fields_with("Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j!Q==\r\n"))},
      {"two keys",
       request(fields_with("Key", "Sec-WebSocket-Key: " + std::string(sample_key) +
                                      "\r\nSec-WebSocket-Key: " + std::string(sample_key) + "\r\n"))},
      {"POST", "POST" + valid.substr(3)},
      {"HTTP/1.0", std::string(valid).replace(valid.find("HTTP/1.1"), 8, "HTTP/1.0")},
      {"no target", "GET  HTTP/1.1\r\n" + fields_with("", "") + "\r\n"},
      {"a line without a colon", request(fields_with("Host", "Host 127.0.0.1\r\n"))},
      {"a folded line", request(fields_with("Host", "Host: 127.0.0.1\r\n  :4000\r\n"))},
      {"a request line alone", "GET / HTTP/1.1\r\n\r\n"},
      {"not HTTP", std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9)},
      {"a complete head one byte too long",
       [] {
         std::string head = request(fields_with("Host", "X-Filler: \r\n"));
         head.insert(head.find("X-Filler: ") + 10, largest_request_head + 1 - head.size(), 'a');
         return head;
       }()},
      {"no end within the largest head",
       "GET / HTTP/1.1\r\nX-Filler: " + std::string(largest_request_head, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_upgrade_request(c.head);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().answer, c.answer) << read.error().why;
  }
}

TEST(WebSocketHandshake, AHeadArrivingInPiecesIsReadOnceWhole) {
  const std::string head = request(fields_with("", ""));
  for (std::size_t size = 0; size < head.size(); ++size) {
    const auto read = read_upgrade_request(std::string_view(head).substr(0, size));
    ASSERT_TRUE(read.has_value()) << "at " << size << ": " << read.error().why;
    EXPECT_FALSE(read->has_value()) << "at " << size;
  }
  EXPECT_TRUE(read_upgrade_request(head).value().has_value());
}

TEST(WebSocketHandshake, TheAnswerAcceptsTheKey) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(accept_key(sample_key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(switching_protocols(sample_key),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebSocketHandshake, EachRefusalHasItsStatusAndAnUnsupportedVersionNamesTheOneSpoken) {
  EXPECT_TRUE(refusal_answer(Refusal::bad_request).starts_with("HTTP/1.1 400 "));
  EXPECT_TRUE(refusal_answer(Refusal::forbidden).starts_with("HTTP/1.1 403 "));
  const std::string_view upgrade_required = refusal_answer(Refusal::unsupported_version);
  EXPECT_TRUE(upgrade_required.starts_with("HTTP/1.1 426 "));
  EXPECT_NE(upgrade_required.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string_view::npos);
  for (Refusal refusal : {Refusal::bad_request, Refusal::forbidden, Refusal::unsupported_version})
    EXPECT_TRUE(refusal_answer(refusal).ends_with("\r\nContent-Length: 0\r\n\r\n"));
}

TEST(WebSocketClose, TheReplyCarriesOnlyACodeThatMayBeSent) {
  struct Case {
    std::string name, payload, reply;
  };
  const auto code = [](std::uint16_t value) { return std::string{char(value >> 8), char(value & 0xFF)}; };
  const std::vector<Case> cases = {
      {"no code", "", ""},
      {"normal, with a reason", code(1000) + "bye", code(1000)},
      {"going away", code(1001), code(1001)},
      {"internal error", code(1011), code(1011)},
      {"an application's", code(4999), code(4999)},
      {"a library's", code(3000), code(3000)},
      {"no code given (reserved)", code(1005), code(1002)},
      {"abnormal closure (reserved)", code(1006), code(1002)},
      {"TLS failure (reserved)", code(1015), code(1002)},
      {"1004 (reserved)", code(1004), code(1002)},
      {"below the range", code(999), code(1002)},
      {"zero", code(0), code(1002)},
      {"unassigned", code(2999), code(1002)},
      {"above the range", code(5000), code(1002)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(close_reply(c.payload), c.reply);
  }
}

enum class Length { shortest, bits16, bits64 };

// A frame as a client sends it: first byte, then the length in the given
// form, the mask (unless unmasked) and the payload masked with it.
std::string client_frame(std::uint8_t first, std::string_view payload, Length form = Length::shortest,
                         bool masked = true) {
  const std::string mask = "\x37\xfa\x21\x3d";
  if (form == Length::shortest)
    form = payload.size() < 126 ? Length::shortest : payload.size() < 65536 ? Length::bits16 : Length::bits64;
  const char mask_bit = masked ? '\x80' : '\0';
  std::string frame(1, char(first));
  if (form == Length::shortest) {
    frame += char(mask_bit | char(payload.size()));
  } else {
    const int bytes = form == Length::bits16 ? 2 : 8;
    frame += char(mask_bit | (form == Length::bits16 ? 126 : 127));
    for (int i = bytes - 1; i >= 0; --i) frame += char(std::uint64_t(payload.size()) >> (8 * i));
  }
  if (!masked) return frame + std::string(payload);
  frame += mask;
  for (std::size_t i = 0; i < payload.size(); ++i) frame += char(payload[i] ^ mask[i % 4]);
  return frame;
}

constexpr std::size_t token_limit = 256;

TEST(WebSocketFrames, FramesAClientMaySendAreRead) {
  struct Case {
    std::string name, frame;
    Opcode opcode;
    std::string payload;
    std::size_t largest_text = token_limit;
  };
  const std::string long_text(300, 'x'), very_long_text(70000, 'y');
  const std::vector<Case> cases = {
      {"masked text", client_frame(0x81, "Hello"), Opcode::text, "Hello"},
      {"empty text", client_frame(0x81, ""), Opcode::text, ""},
      {"text of the largest size", client_frame(0x81, std::string(256, 'f')), Opcode::text,
       std::string(256, 'f')},
      {"16-bit length", client_frame(0x81, long_text), Opcode::text, long_text, 1 << 20},
      {"16-bit length of a short text", client_frame(0x81, "abc", Length::bits16), Opcode::text, "abc"},
      {"64-bit length", client_frame(0x81, very_long_text), Opcode::text, very_long_text, 1 << 20},
      {"ping", client_frame(0x89, "are you there"), Opcode::ping, "are you there"},
      {"ping of the largest size", client_frame(0x89, std::string(125, 'p')), Opcode::ping,
       std::string(125, 'p')},
      {"pong", client_frame(0x8A, ""), Opcode::pong, ""},
      {"close",
       client_frame(0x88,
                    "\x03\xe8"
                    "bye"),
       Opcode::close,
       "\x03\xe8"
       "bye"},
      {"close without a code", client_frame(0x88, ""), Opcode::close, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_client_frame(c.frame + client_frame(0x81, "next"), c.largest_text);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->opcode, c.opcode);
    EXPECT_EQ((*read)->payload, c.payload);
    EXPECT_EQ((*read)->size, c.frame.size());
  }
}

TEST(WebSocketFrames, FramesTheServerDoesNotTakeEndTheConnection) {
  struct Case {
    std::string name, received;
  };
  const std::vector<Case> cases = {
      {"unmasked text", client_frame(0x81, "token", Length::shortest, false)},
      {"unmasked close", client_frame(0x88, "", Length::shortest, false)},
      {"the first fragment of a text", client_frame(0x01, "tok")},
      {"a continuation", client_frame(0x80, "en")},
      {"binary", client_frame(0x82, "bytes")},
      {"text one byte too long", client_frame(0x81, std::string(257, 'f'))},
      // Known from the head alone: the payload is never waited for.
      {"the length of a long text", client_frame(0x81, std::string(4096, 'f')).substr(0, 4)},
      {"a 64-bit length", client_frame(0x81, std::string(70000, 'f')).substr(0, 10)},
      {"a length with the top bit set", std::string("\x81\xff\x80\0\0\0\0\0\0\x01", 10) + "\x37\xfa\x21\x3d"},
      {"a fragmented ping", client_frame(0x09, "")},
      {"a ping too long", client_frame(0x89, std::string(126, 'p'))},
      {"a close of one byte", client_frame(0x88, "\x03")},
      {"reserved bits", client_frame(0xC1, "token")},
      {"a reserved data opcode", client_frame(0x83, "")},
      {"a reserved control opcode", client_frame(0x8B, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_client_frame(c.received, token_limit).has_value());
  }
}

TEST(WebSocketFrames, AFrameArrivingInPiecesIsReadOnceWhole) {
  for (const std::string& frame :
       {client_frame(0x81, std::string(64, 't')), client_frame(0x81, "x", Length::bits64),
        client_frame(0x81, std::string(200, 'u'))}) {
    for (std::size_t size = 0; size < frame.size(); ++size) {
      const auto read = read_client_frame(std::string_view(frame).substr(0, size), token_limit);
      ASSERT_TRUE(read.has_value()) << "at " << size << ": " << read.error();
      EXPECT_FALSE(read->has_value()) << "at " << size;
    }
    EXPECT_EQ(read_client_frame(frame, token_limit).value()->size, frame.size());
  }
}

TEST(WebSocketFrames, TheServersHeadsCarryTheLengthInTheShortestForm) {
  struct Case {
    Opcode opcode;
    std::uint64_t size;
    std::string head;
  };
  const std::vector<Case> cases = {
      {Opcode::text, 0, std::string("\x81\x00", 2)},
      {Opcode::text, 125, "\x81\x7d"},
      {Opcode::binary, 126, std::string("\x82\x7e\x00\x7e", 4)},
      {Opcode::binary, 65535, "\x82\x7e\xff\xff"},
      {Opcode::binary, 65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {Opcode::binary, 307200, std::string("\x82\x7f\x00\x00\x00\x00\x00\x04\xb0\x00", 10)},
      {Opcode::close, 2, "\x88\x02"},
      {Opcode::pong, 5, "\x8a\x05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(FrameHead(c.opcode, c.size).bytes(), c.head);
  }
}

}  // namespace
}  // namespace platform::websocket
