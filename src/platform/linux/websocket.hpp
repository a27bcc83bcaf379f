// One client's WebSocket over a loopback TCP connection, on the event-loop
// thread: the opening handshake, then the client's short text messages one
// way and text and byte messages of any size the other. A breach of the
// protocol aborts the connection; so does a client that stops reading what
// is sent to it, or leaves more of it unread than a bound, so that it cannot
// make the process's memory grow without end.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/linux/websocket_protocol.hpp"

class QTcpSocket;

namespace platform {

struct WebSocketLimits {
  std::size_t largest_text;    // of a message from the client
  std::size_t largest_unsent;  // bytes waiting for the client to read them
  int longest_stall_ms;        // while bytes wait and the client takes none
};

// Whether a handshake that names this Origin may open the connection; the
// client is refused with 403 otherwise.
using OriginCheck = std::function<bool(std::string_view origin)>;

class WebSocketConnection : public QObject {
  Q_OBJECT

 public:
  // Takes over socket, whose client has sent nothing yet, as a child.
  WebSocketConnection(QTcpSocket* socket, WebSocketLimits limits, QObject* parent);
  // A connection whose client must be let in first: a handshake whose
  // Origin passes origin_check, then one text message, which goes to the
  // handlers of text_received; unless one of them calls admit(), the
  // connection ends there. Until then no other frame is taken or answered,
  // and limits hold for the one message.
  WebSocketConnection(QTcpSocket* socket, WebSocketLimits limits, OriginCheck origin_check, QObject* parent);

  // Lets the client in: from now on the connection is open both ways,
  // within limits.
  void admit(WebSocketLimits limits);
  // The Origin of the client's handshake; empty before it, or when it named none.
  const std::string& origin() const { return origin_; }

  // Each a message of a single frame; nothing unless the connection is open.
  void send_text(std::string_view text);
  void send_binary(const QByteArray& bytes);
  // Ends the connection at once, dropping what was not sent yet.
  void abort();

 Q_SIGNALS:
  void text_received(const std::string& text);
  // Once, when the connection has ended for any reason; never for a socket
  // whose client had gone before it was handed over.
  void disconnected();

 private:
  // admission: the handshake is done and the client's first message awaited.
  enum class State { handshake, admission, open, closing, closed };

  void on_ready_read();
  void read_handshake();
  void read_frames();
  void read_admission(const websocket::ClientFrame& frame);
  void refuse(websocket::Refusal refusal);
  void send_frame(websocket::Opcode opcode, std::string_view payload);
  // Writes a frame's head when the connection is open and has room for the
  // frame; the payload is the caller's to write then.
  bool write_head(websocket::Opcode opcode, std::size_t payload_size);
  bool has_room_for(std::size_t bytes);
  void on_bytes_written();

  QTcpSocket* socket_;
  WebSocketLimits limits_;
  QTimer stall_;              // runs while bytes wait for the client
  OriginCheck origin_check_;  // none: open from the start
  State state_ = State::handshake;
  std::string origin_;
  std::string received_;  // what the client sent and was not read yet
};

}  // namespace platform
