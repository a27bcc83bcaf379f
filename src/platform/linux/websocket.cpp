#include "platform/linux/websocket.hpp"

#include <QTcpSocket>

namespace platform {
namespace {

// Qt reads no further ahead of the connection than this; what a client sends
// beyond it waits in the kernel.
constexpr qint64 read_ahead = 16 * 1024;
// The kernel's buffer for what goes out: room for a whole message of the
// largest kind a channel sends often (a capture frame), so that it leaves in
// the call that sends it.
constexpr int send_buffer = 1024 * 1024;

}  // namespace

WebSocketConnection::WebSocketConnection(QTcpSocket* socket, WebSocketLimits limits, QObject* parent)
    : QObject(parent), socket_(socket), limits_(limits) {
  socket_->setParent(this);
  socket_->setReadBufferSize(read_ahead);
  // A message's last segment goes out without waiting for the acknowledgement
  // of the ones before it.
  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  socket_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, send_buffer);
  stall_.setSingleShot(true);
  stall_.setInterval(limits_.longest_stall_ms);
  connect(&stall_, &QTimer::timeout, this, &WebSocketConnection::abort);
  connect(socket_, &QTcpSocket::bytesWritten, this, &WebSocketConnection::on_bytes_written);
  connect(socket_, &QTcpSocket::readyRead, this, &WebSocketConnection::on_ready_read);
  connect(socket_, &QTcpSocket::disconnected, this, [this] {
    state_ = State::closed;
    Q_EMIT disconnected();
  });
  // What came before the connection was handed over, once its owner listens.
  QMetaObject::invokeMethod(this, &WebSocketConnection::on_ready_read, Qt::QueuedConnection);
}

WebSocketConnection::WebSocketConnection(QTcpSocket* socket, WebSocketLimits limits, OriginCheck origin_check,
                                         QObject* parent)
    : WebSocketConnection(socket, limits, parent) {
  origin_check_ = std::move(origin_check);
}

void WebSocketConnection::admit(WebSocketLimits limits) {
  if (state_ != State::admission) return;
  state_ = State::open;
  limits_ = limits;
  stall_.setInterval(limits_.longest_stall_ms);
}

void WebSocketConnection::on_ready_read() {
  const QByteArray bytes = socket_->readAll();
  if (state_ == State::closing || state_ == State::closed) return;
  received_.append(bytes.constData(), std::size_t(bytes.size()));
  if (state_ == State::handshake) read_handshake();
  if (state_ == State::admission || state_ == State::open) read_frames();
}

void WebSocketConnection::read_handshake() {
  auto upgrade = websocket::read_upgrade_request(received_);
  if (!upgrade) return refuse(upgrade.error().answer);
  if (!*upgrade) return;
  origin_ = (*upgrade)->origin;
  if (origin_check_ && !origin_check_(origin_)) return refuse(websocket::Refusal::forbidden);
  socket_->write(QByteArray::fromStdString(websocket::switching_protocols((*upgrade)->key)));
  received_.erase(0, (*upgrade)->head_size);
  state_ = origin_check_ ? State::admission : State::open;
}

void WebSocketConnection::refuse(websocket::Refusal refusal) {
  state_ = State::closing;
  received_.clear();
  const std::string_view answer = websocket::refusal_answer(refusal);
  socket_->write(answer.data(), qint64(answer.size()));
  socket_->disconnectFromHost();
}

// The first message is the client's only say before it is let in; any
// other frame ends the connection, a ping unanswered.
void WebSocketConnection::read_admission(const websocket::ClientFrame& frame) {
  if (frame.opcode != websocket::Opcode::text) return abort();
  Q_EMIT text_received(frame.payload);
  if (state_ == State::admission) abort();
}

void WebSocketConnection::read_frames() {
  using websocket::Opcode;
  while (state_ == State::admission || state_ == State::open) {
    auto frame = websocket::read_client_frame(received_, limits_.largest_text);
    if (!frame) return abort();
    if (!*frame) return;
    const websocket::ClientFrame read = std::move(**frame);
    received_.erase(0, read.size);
    if (state_ == State::admission) {
      read_admission(read);
    } else if (read.opcode == Opcode::text) {
      Q_EMIT text_received(read.payload);
    } else if (read.opcode == Opcode::ping) {
      send_frame(Opcode::pong, read.payload);
    } else if (read.opcode == Opcode::close) {
      // The answer carries the client's status code back, without its reason.
      send_frame(Opcode::close, websocket::close_reply(read.payload));
      state_ = State::closing;
      socket_->disconnectFromHost();
    }
  }
}

void WebSocketConnection::send_text(std::string_view text) { send_frame(websocket::Opcode::text, text); }

void WebSocketConnection::send_frame(websocket::Opcode opcode, std::string_view payload) {
  if (!write_head(opcode, payload.size())) return;
  socket_->write(payload.data(), qint64(payload.size()));
  socket_->flush();
}

void WebSocketConnection::send_binary(const QByteArray& bytes) {
  if (!write_head(websocket::Opcode::binary, std::size_t(bytes.size()))) return;
  // The socket's buffer shares a large array instead of copying it.
  socket_->write(bytes);
  socket_->flush();
}

bool WebSocketConnection::write_head(websocket::Opcode opcode, std::size_t payload_size) {
  if (state_ != State::open) return false;
  const websocket::FrameHead head(opcode, payload_size);
  if (!has_room_for(head.bytes().size() + payload_size)) return false;
  socket_->write(head.bytes().data(), qint64(head.bytes().size()));
  if (!stall_.isActive()) stall_.start();
  return true;
}

bool WebSocketConnection::has_room_for(std::size_t bytes) {
  if (std::size_t(socket_->bytesToWrite()) + bytes <= limits_.largest_unsent) return true;
  abort();
  return false;
}

// Bytes went to the kernel, so the client took some: it has time again.
void WebSocketConnection::on_bytes_written() {
  if (socket_->bytesToWrite() == 0)
    stall_.stop();
  else
    stall_.start();
}

void WebSocketConnection::abort() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  stall_.stop();
  socket_->abort();
}

}  // namespace platform
