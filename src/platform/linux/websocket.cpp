#include "platform/linux/websocket.hpp"

#include <QTcpSocket>

namespace platform {
namespace {

// Qt reads no further ahead of the connection than this; what a client sends
// beyond it waits in the kernel.
constexpr qint64 read_ahead = 16 * 1024;

}  // namespace

WebSocketConnection::WebSocketConnection(QTcpSocket* socket, WebSocketLimits limits, QObject* parent)
    : QObject(parent), socket_(socket), limits_(limits) {
  socket_->setParent(this);
  socket_->setReadBufferSize(read_ahead);
  // A message's last segment goes out without waiting for the acknowledgement
  // of the ones before it.
  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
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

void WebSocketConnection::on_ready_read() {
  const QByteArray bytes = socket_->readAll();
  if (state_ != State::handshake && state_ != State::open) return;
  received_.append(bytes.constData(), std::size_t(bytes.size()));
  if (state_ == State::handshake) read_handshake();
  if (state_ == State::open) read_frames();
}

void WebSocketConnection::read_handshake() {
  auto upgrade = websocket::read_upgrade_request(received_);
  if (!upgrade) return refuse();
  if (!*upgrade) return;
  socket_->write(QByteArray::fromStdString(websocket::switching_protocols((*upgrade)->key)));
  received_.erase(0, (*upgrade)->head_size);
  state_ = State::open;
}

void WebSocketConnection::refuse() {
  state_ = State::closing;
  received_.clear();
  const std::string_view answer = websocket::bad_request();
  socket_->write(answer.data(), qint64(answer.size()));
  socket_->disconnectFromHost();
}

void WebSocketConnection::read_frames() {
  using websocket::Opcode;
  while (state_ == State::open) {
    auto frame = websocket::read_client_frame(received_, limits_.largest_text);
    if (!frame) return abort();
    if (!*frame) return;
    const websocket::ClientFrame read = std::move(**frame);
    received_.erase(0, read.size);
    if (read.opcode == Opcode::text) {
      Q_EMIT text_received(read.payload);
    } else if (read.opcode == Opcode::ping) {
      send_frame(Opcode::pong, read.payload);
    } else if (read.opcode == Opcode::close) {
      // The answer carries the client's status code back, without its reason.
      send_frame(Opcode::close, std::string_view(read.payload).substr(0, 2));
      state_ = State::closing;
      socket_->disconnectFromHost();
    }
  }
}

void WebSocketConnection::send_text(std::string_view text) { send_frame(websocket::Opcode::text, text); }

void WebSocketConnection::send_frame(websocket::Opcode opcode, std::string_view payload) {
  if (write_head(opcode, payload.size())) socket_->write(payload.data(), qint64(payload.size()));
}

void WebSocketConnection::send_binary(const QByteArray& bytes) {
  // The socket's buffer shares a large array instead of copying it.
  if (write_head(websocket::Opcode::binary, std::size_t(bytes.size()))) socket_->write(bytes);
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
