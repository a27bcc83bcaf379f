// What a stranger sends the channel socket: any bytes, read as the opening
// handshake and then as the frames after it, never crash, never read past
// what came, are read the same whole as in pieces, and stay within the
// bounds the server sets; a close is never answered with a code that may
// not go on the wire.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/websocket_protocol.hpp"

namespace {

namespace ws = platform::websocket;

constexpr std::size_t largest_text = 256;  // the channel socket's own bound

// A page's opening handshake, ahead of the input in a second round, so that
// frames after an accepted head, and fields added to one, are read too.
constexpr std::string_view page_request =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

void require(bool holds) {
  if (!holds) std::abort();
}

// Where the frames start: after an accepted head, else at the start.
std::size_t check_handshake(std::string_view input) {
  const auto read = ws::read_upgrade_request(input);
  if (!read || !*read) return 0;
  const ws::Upgrade& upgrade = **read;
  require(upgrade.head_size <= input.size() && upgrade.head_size <= ws::largest_request_head);
  require(input.substr(0, upgrade.head_size).ends_with("\r\n\r\n"));
  require(upgrade.key.size() == 24);
  require(ws::accept_key(upgrade.key).size() == 28);
  // One byte short, the head is not complete yet: neither read nor refused.
  const auto shorter = ws::read_upgrade_request(input.substr(0, upgrade.head_size - 1));
  require(shorter && !*shorter);
  return upgrade.head_size;
}

void check_close(const std::string& payload) {
  const std::string reply = ws::close_reply(payload);
  require(reply.empty() == (payload.size() < 2));
  if (reply.empty()) return;
  require(reply.size() == 2);
  const unsigned code = unsigned(std::uint8_t(reply[0])) << 8 | std::uint8_t(reply[1]);
  require(code >= 1000 && code <= 4999 && code != 1004 && code != 1005 && code != 1006 && code != 1015);
}

void check_frames(std::string_view rest) {
  while (!rest.empty()) {
    const auto read = ws::read_client_frame(rest, largest_text);
    if (!read || !*read) return;
    const ws::ClientFrame& frame = **read;
    require(frame.size >= 6 && frame.size <= rest.size() && frame.payload.size() <= frame.size - 6);
    if (frame.opcode == ws::Opcode::text) require(frame.payload.size() <= largest_text);
    if (frame.opcode != ws::Opcode::text) require(frame.payload.size() <= ws::largest_control_payload);
    require(frame.opcode == ws::Opcode::text || frame.opcode == ws::Opcode::ping ||
            frame.opcode == ws::Opcode::pong || frame.opcode == ws::Opcode::close);
    if (frame.opcode == ws::Opcode::close) check_close(frame.payload);
    const auto shorter = ws::read_client_frame(rest.substr(0, frame.size - 1), largest_text);
    require(shorter && !*shorter);
    rest.remove_prefix(frame.size);
  }
}

// The server's own heads give back the length they were made for.
void check_head(std::uint64_t size) {
  const ws::FrameHead made(ws::Opcode::binary, size);
  const std::string_view head = made.bytes();
  require(std::uint8_t(head[0]) == 0x82);
  const std::uint8_t length = std::uint8_t(head[1]);
  std::uint64_t read = length;
  if (length >= 126) {
    read = 0;
    for (char byte : head.substr(2)) read = read << 8 | std::uint8_t(byte);
  }
  require(read == size && head.size() == (size < 126 ? 2u : size <= 0xFFFF ? 4u : 10u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_frames(input.substr(check_handshake(input)));
  const std::string after_request = std::string(page_request) + std::string(input);
  check_frames(std::string_view(after_request).substr(check_handshake(after_request)));
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) length = length << 8 | data[i];
  check_head(length);
  return 0;
}
