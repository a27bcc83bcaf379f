// The server's side of the WebSocket protocol (RFC 6455) as pure functions:
// the opening handshake, the frames a client sends, and the head of a frame
// the server sends. No extensions, no subprotocols, and of the client only
// messages of a single frame: what a page's channel socket needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::websocket {

// A request head longer than this, its blank line included, is refused.
inline constexpr std::size_t largest_request_head = 8 * 1024;
// Control frames (close, ping, pong) carry at most this many bytes.
inline constexpr std::size_t largest_control_payload = 125;

struct Upgrade {
  std::string key;        // Sec-WebSocket-Key, as the client sent it
  std::string origin;     // Origin, as the client sent it; empty when it sent none
  std::size_t head_size;  // bytes of the request head, its blank line included
};

// How a refused request is answered.
enum class Refusal : std::uint8_t {
  bad_request,          // 400
  unsupported_version,  // 426, naming the version the server speaks
  forbidden,            // 403: a page of an origin the server does not serve
};

struct Refused {
  Refusal answer;
  std::string why;
};

// Reads the opening handshake at the start of what a client sent: nothing
// while the head is incomplete, the upgrade when the head asks for a valid
// one, or why the request is refused and how.
std::expected<std::optional<Upgrade>, Refused> read_upgrade_request(std::string_view received);

// Sec-WebSocket-Accept for a client's key.
std::string accept_key(std::string_view key);
// The answer that opens the connection for a client's key.
std::string switching_protocols(std::string_view key);
// The answer to a refused request, after which the server closes.
std::string_view refusal_answer(Refusal refusal);

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

struct ClientFrame {
  Opcode opcode;        // text, close, ping or pong
  std::string payload;  // unmasked
  std::size_t size;     // bytes of the frame as it came
};

// Reads the frame at the start of what a client sent, when the server takes
// masked frames only, text messages of one frame of at most largest_text
// bytes, and no byte messages: nothing while the frame is incomplete, the
// frame, or why the connection must end.
std::expected<std::optional<ClientFrame>, std::string> read_client_frame(std::string_view received,
                                                                         std::size_t largest_text);

// The payload of the server's answer to a client's close frame: the
// client's status code when it is one a close frame may carry, 1002
// (protocol error) for any other, and nothing for a close without a code.
// Codes meant only for reports inside an endpoint, such as 1005 (no code
// given), never go on the wire.
std::string close_reply(std::string_view close_payload);

// The head of a frame from the server: a whole message (FIN), unmasked, of
// payload_size bytes that follow it.
class FrameHead {
 public:
  FrameHead(Opcode opcode, std::uint64_t payload_size);
  std::string_view bytes() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, 10> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace platform::websocket
