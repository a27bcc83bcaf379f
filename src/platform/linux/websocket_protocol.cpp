/*
 * Parses the client's opening handshake and frames and builds the server's answers, keeping no
 * state between calls. Each reader takes everything received so far and returns nothing while more
 * bytes are needed, a result carrying how many bytes it used, or the reason to refuse.
 * read_upgrade_request finds the blank line, checks the request line, gathers the upgrade fields
 * and validates them; switching_protocols then derives the accept key from the client's key.
 * read_client_frame checks the first two bytes and the length before it waits for the payload, so
 * a forbidden or oversized frame is refused early, and then it unmasks the payload. close_reply
 * and FrameHead build what the server sends back.
 */
#include "platform/linux/websocket_protocol.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <vector>

#include "url/ascii.hpp"

namespace platform::websocket {
namespace {

constexpr std::string_view line_end = "\r\n";
// The blank line that ends a request head: its offset plus its four bytes gives head_size.
constexpr std::string_view head_end = "\r\n\r\n";
constexpr std::string_view accept_salt = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t key_bytes = 16;
// Checking the length first rejects every other size before any decoding is done.
constexpr std::size_t key_text_size = 24;  // base64 of 16 bytes, padded

// This overload gives only a reason, for frame and field errors; the one below also carries the
// HTTP answer to send.
std::unexpected<std::string> refused(std::string why) { return std::unexpected(std::move(why)); }

std::unexpected<Refused> refused(Refusal answer, std::string why) {
  return std::unexpected(Refused{answer, std::move(why)});
}

// Strips spaces and tabs from both ends, so " websocket\t" gives "websocket". Text that is all
// blanks gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether a comma-separated list of tokens holds token, in any case.
bool lists(std::string_view list, std::string_view token) {
  // "keep-alive, Upgrade" is checked item by item: "keep-alive" fails, everything through the
  // comma is dropped, and " Upgrade" trims to a match. An empty item between two commas is tested
  // and fails.
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (url::ascii_iequals(trimmed(list.substr(0, comma)), token)) return true;
    // No comma is left, so the item just tested was the last one.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct Field {
  std::string_view name;
  std::string_view value;
};

std::optional<Field> field_of(std::string_view line) {
  const auto colon = line.find(':');
  // A colon at offset 0 leaves an empty name, and a line with no colon is not a field; either one
  // refuses the request.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;  // also a folded line
  return Field{name, trimmed(line.substr(colon + 1))};
}

bool is_request_line(std::string_view line) {
  constexpr std::string_view method = "GET ", version = " HTTP/1.1";
  // The size test leaves at least one byte of target. "GET / HTTP/1.1" is 14 bytes and passes,
  // while "GET  HTTP/1.1" is 13 bytes and fails. A space inside the target also fails.
  return line.size() > method.size() + version.size() && line.starts_with(method) &&
         line.ends_with(version) &&
         line.substr(method.size(), line.size() - method.size() - version.size()).find(' ') ==
             std::string_view::npos;
}

// Any 24-character text gets this far. With padding it can decode to 16, 17 or 18 bytes, so the
// decoded size is checked as well, and AbortOnBase64DecodingErrors makes any character outside
// base64 fail.
bool is_key(std::string_view key) {
  if (key.size() != key_text_size) return false;
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray(key.data(), qsizetype(key.size())),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  return decoded && std::size_t(decoded.decoded.size()) == key_bytes;
}

// The fields of the upgrade, each as often as the head holds it.
struct UpgradeFields {
  // Every occurrence is kept. This lets the check refuse a repeated version, key or origin, and
  // search several Upgrade or Connection fields together.
  std::vector<std::string_view> upgrade, connection, version, key, origin;
};

// Takes the lines after the request line, with the blank line already cut off. A line that is not
// name:value, such as a folded line that starts with a space, refuses the whole request. Fields
// other than these five are read and ignored.
std::expected<UpgradeFields, std::string> fields_of(std::string_view lines) {
  UpgradeFields fields;
  while (!lines.empty()) {
    const auto end = lines.find(line_end);
    const auto field = field_of(lines.substr(0, end));
    if (!field) return refused("a malformed header line");
    if (url::ascii_iequals(field->name, "Upgrade")) fields.upgrade.push_back(field->value);
    if (url::ascii_iequals(field->name, "Connection")) fields.connection.push_back(field->value);
    if (url::ascii_iequals(field->name, "Sec-WebSocket-Version")) fields.version.push_back(field->value);
    if (url::ascii_iequals(field->name, "Sec-WebSocket-Key")) fields.key.push_back(field->value);
    if (url::ascii_iequals(field->name, "Origin")) fields.origin.push_back(field->value);
    // The last line has no CRLF after it, because the head was cut before the blank line.
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + line_end.size());
  }
  return fields;
}

bool any_lists(const std::vector<std::string_view>& values, std::string_view token) {
  return std::ranges::any_of(values, [token](std::string_view list) { return lists(list, token); });
}

// The order of the checks sets the answer. A missing version gets 400, but "Sec-WebSocket-Version:
// 8", or two version fields, gets 426.
std::expected<Upgrade, Refused> upgrade_of(const UpgradeFields& fields) {
  if (!any_lists(fields.upgrade, "websocket")) return refused(Refusal::bad_request, "no Upgrade: websocket");
  if (!any_lists(fields.connection, "Upgrade"))
    return refused(Refusal::bad_request, "no Connection: Upgrade");
  if (fields.version.empty()) return refused(Refusal::bad_request, "no version");
  if (fields.version.size() != 1 || fields.version.front() != "13")
    return refused(Refusal::unsupported_version, "not version 13");
  if (fields.key.size() != 1 || !is_key(fields.key.front()))
    return refused(Refusal::bad_request, "no key of 16 bytes");
  if (fields.origin.size() > 1) return refused(Refusal::bad_request, "two origins");
  // head_size is left at 0 here; read_upgrade_request fills it in.
  return Upgrade{std::string(fields.key.front()),
                 fields.origin.empty() ? std::string() : std::string(fields.origin.front()), 0};
}

}  // namespace

std::expected<std::optional<Upgrade>, Refused> read_upgrade_request(std::string_view received) {
  const auto end = received.find(head_end);
  // Until the blank line arrives, the whole buffer counts against the limit. A client that sends 8
  // KiB and one more byte with no blank line is refused at once instead of being buffered. A blank
  // line found at offset 100 gives a head_size of 104.
  const std::size_t head_size = end == std::string_view::npos ? received.size() : end + head_end.size();
  if (head_size > largest_request_head) return refused(Refusal::bad_request, "the request head is too long");
  if (end == std::string_view::npos) return std::nullopt;

  const std::string_view head = received.substr(0, end);
  const auto request_line_end = head.find(line_end);
  if (!is_request_line(head.substr(0, request_line_end)))
    return refused(Refusal::bad_request, "not a GET request of HTTP/1.1");
  // A head that holds only the request line has no fields at all, so the first field it lacks is
  // Upgrade.
  if (request_line_end == std::string_view::npos)
    return refused(Refusal::bad_request, "no Upgrade: websocket");
  auto fields = fields_of(head.substr(request_line_end + line_end.size()));
  if (!fields) return refused(Refusal::bad_request, std::move(fields.error()));
  auto upgrade = upgrade_of(*fields);
  if (!upgrade) return std::unexpected(std::move(upgrade.error()));
  // Bytes after head_size are already the client's frames; the caller drops only the head.
  upgrade->head_size = head_size;
  return std::move(*upgrade);
}

// SHA-1 of the key as sent, not decoded, followed by the fixed string RFC 6455 appends, then
// base64; the 20-byte hash becomes 28 characters.
std::string accept_key(std::string_view key) {
  QCryptographicHash hash(QCryptographicHash::Sha1);
  hash.addData(QByteArrayView(key.data(), qsizetype(key.size())));
  hash.addData(QByteArrayView(accept_salt.data(), qsizetype(accept_salt.size())));
  return hash.result().toBase64().toStdString();
}

std::string switching_protocols(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept_key(key) + "\r\n\r\n";
}

std::string_view refusal_answer(Refusal refusal) {
  switch (refusal) {
    case Refusal::unsupported_version:
      return "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\n"
             "Content-Length: 0\r\n\r\n";
    case Refusal::forbidden:
      return "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // Shares the 400 answer after the switch.
    case Refusal::bad_request:
      break;
  }
  return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

namespace {

constexpr std::uint8_t fin_bit = 0x80;
constexpr std::uint8_t reserved_bits = 0x70;
constexpr std::uint8_t opcode_bits = 0x0F;
constexpr std::uint8_t mask_bit = 0x80;
constexpr std::uint8_t length_bits = 0x7F;
// A 7-bit length of 126 means a 2-byte length follows and 127 means an 8-byte one; 0 to 125 is the
// length itself.
constexpr std::uint8_t length_16 = 126;
constexpr std::uint8_t length_64 = 127;
constexpr std::size_t mask_size = 4;

std::uint8_t byte_at(std::string_view bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

// Reads the bytes most significant first: 0x01 0x00 gives 256. Callers pass 2 or 8 bytes.
std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char byte : bytes) value = value << 8 | static_cast<std::uint8_t>(byte);
  return value;
}

// What the first two bytes allow of a frame, before its length is read.
std::expected<Opcode, std::string> opcode_of(std::uint8_t first, std::uint8_t second) {
  // Reserved bits would only be set by extensions, and none are taken.
  if (first & reserved_bits) return refused("reserved bits set");
  if (!(second & mask_bit)) return refused("an unmasked frame");
  const bool fin = first & fin_bit;
  const std::uint8_t length = second & length_bits;
  // Any nibble is cast. Values without a case (3 to 7 and 0xB to 0xF) leave the switch and are
  // refused below.
  switch (static_cast<Opcode>(first & opcode_bits)) {
    case Opcode::text:
      if (!fin) return refused("a fragmented message");
      return Opcode::text;
    case Opcode::continuation:
      return refused("a fragmented message");
    case Opcode::binary:
      return refused("a byte message");
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
      if (!fin) return refused("a fragmented control frame");
      // length here is the 7-bit field, so 126 or 127 (an extended length) is above 125 and is
      // refused, as well as any other length above 125.
      if (length > largest_control_payload) return refused("a control frame too long");
      return static_cast<Opcode>(first & opcode_bits);
  }
  return refused("a reserved opcode");
}

}  // namespace

std::expected<std::optional<ClientFrame>, std::string> read_client_frame(std::string_view received,
                                                                         std::size_t largest_text) {
  // The opcode and the length byte take the first two bytes.
  if (received.size() < 2) return std::nullopt;
  const auto opcode = opcode_of(byte_at(received, 0), byte_at(received, 1));
  if (!opcode) return std::unexpected(opcode.error());

  const std::uint8_t length = byte_at(received, 1) & length_bits;
  const std::size_t length_size = length == length_16 ? 2 : length == length_64 ? 8 : 0;
  if (received.size() < 2 + length_size) return std::nullopt;
  // Second byte 0xFE, followed by 0x01 0x00: length_size is 2, payload_size is 256, and head_size
  // below is 2 + 2 + 4 = 8.
  const std::uint64_t payload_size = length_size ? big_endian(received.substr(2, length_size)) : length;
  // Known from the length alone: the rest is never waited for.
  if (*opcode == Opcode::text && payload_size > largest_text) return refused("a message too long");
  // A close payload is empty or starts with a 2-byte code, so one byte cannot be valid.
  if (*opcode == Opcode::close && payload_size == 1) return refused("a close frame of one byte");
  const std::size_t head_size = 2 + length_size + mask_size;
  if (received.size() < head_size || received.size() - head_size < payload_size) return std::nullopt;

  const std::string_view mask = received.substr(2 + length_size, mask_size);
  std::string payload(received.substr(head_size, payload_size));
  // Byte i is XORed with mask byte i mod 4, so byte 5 uses mask[1].
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % mask_size];
  // size lets the caller drop exactly this frame and keep any bytes after it.
  return ClientFrame{*opcode, std::move(payload), head_size + payload_size};
}

namespace {

constexpr std::uint16_t protocol_error = 1002;

// The status codes a close frame may carry (RFC 6455, section 7.4): those
// defined for the wire, and the ranges left to libraries and applications.
bool may_carry(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

std::string close_reply(std::string_view close_payload) {
  // An empty close gets an empty reply. A one-byte payload never reaches here, because the reader
  // refused it.
  if (close_payload.size() < 2) return {};
  std::uint16_t code = std::uint16_t(big_endian(close_payload.substr(0, 2)));
  // 1005, or 2500, is outside the carried ranges and becomes 1002.
  if (!may_carry(code)) code = protocol_error;
  // Only the code goes back, without the client's reason, big-endian: 1000 becomes 0x03 0xE8.
  return {char(code >> 8), char(code & 0xFF)};
}

FrameHead::FrameHead(Opcode opcode, std::uint64_t payload_size) {
  // FIN is always set and the mask bit never is, since server frames go unmasked.
  bytes_[0] = static_cast<char>(fin_bit | static_cast<std::uint8_t>(opcode));
  std::size_t length_size = 0;
  // 100 bytes need only the second byte. 200 bytes give 126, then 0x00 0xC8, for a size of 4.
  // 70000 bytes give 127 and eight length bytes, for a size of 10.
  if (payload_size < length_16) {
    bytes_[1] = static_cast<char>(payload_size);
  } else if (payload_size <= 0xFFFF) {
    bytes_[1] = static_cast<char>(length_16);
    length_size = 2;
  } else {
    bytes_[1] = static_cast<char>(length_64);
    length_size = 8;
  }
  for (std::size_t i = 0; i < length_size; ++i)
    bytes_[2 + i] = static_cast<char>(payload_size >> (8 * (length_size - 1 - i)));
  size_ = 2 + length_size;
}

}  // namespace platform::websocket
