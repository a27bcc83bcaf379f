#include "platform/linux/channel_sockets.hpp"

#include <QApplication>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocket>

#include "platform/thread.hpp"

namespace platform {
namespace {

// Long enough for a loaded machine; an idle stranger is not kept.
constexpr int token_wait_ms = 5000;
// A page sends one token and nothing else.
constexpr qint64 largest_incoming_message = 256;

}  // namespace

ChannelSockets::ChannelSockets(QObject* parent)
    : QObject(parent), server_(QStringLiteral("drav"), QWebSocketServer::NonSecureMode) {}

ChannelSockets* ChannelSockets::make(AppState& state) {
  auto* sockets = new ChannelSockets(state.application);
  if (!sockets->server_.listen(QHostAddress::LocalHost, 0)) {
    delete sockets;
    return nullptr;
  }
  connect(&sockets->server_, &QWebSocketServer::newConnection, sockets,
          [sockets] { sockets->on_connection(); });
  sockets->accept_once_tls_is_loaded();
  return sockets;
}

// Qt makes every WebSocket, a plain ws:// one too, with the TLS defaults, and
// the first to read them loads the TLS backends: libssl, OpenSSL's set-up
// and Qt's two backend plugins, 15 to 20 ms. The page connects while its
// first document loads, when the event loop is busiest; so the server takes
// no connection until a thread of its own has done that loading, and the
// page's connection waits in the listen queue meanwhile.
void ChannelSockets::accept_once_tls_is_loaded() {
  server_.pauseAccepting();
  QPointer<ChannelSockets> self(this);
  auto started = try_start_thread("drav-tls-load", [self] {
    QSslConfiguration::defaultConfiguration();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
          if (self) self->server_.resumeAccepting();
        },
        Qt::QueuedConnection);
  });
  // Without the thread, the event loop loads them with the first connection.
  if (!started) server_.resumeAccepting();
}

int ChannelSockets::expect(const std::shared_ptr<PageLink>& link) {
  std::erase_if(expected_, [](const auto& entry) { return entry.second.expired(); });
  expected_[link->token] = link;
  return server_.serverPort();
}

void ChannelSockets::forget(PageLink& link) {
  expected_.erase(link.token);
  if (QWebSocket* socket = std::exchange(link.socket, nullptr)) socket->abort();
}

void ChannelSockets::on_connection() {
  while (QWebSocket* socket = server_.nextPendingConnection()) {
    socket->setParent(this);
    socket->setMaxAllowedIncomingMessageSize(largest_incoming_message);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
    deadline->start(token_wait_ms);
    // The first message decides; nothing the page sends after it is read.
    connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket, deadline](const QString& text) {
      QObject::disconnect(socket, &QWebSocket::textMessageReceived, nullptr, nullptr);
      deadline->stop();
      auto found = expected_.find(text.toStdString());
      std::shared_ptr<PageLink> link = found == expected_.end() ? nullptr : found->second.lock();
      if (found != expected_.end()) expected_.erase(found);
      if (!link || !link->alive() || link->socket) {
        socket->abort();
        return;
      }
      link->socket = socket;
      std::weak_ptr<PageLink> weak = link;
      connect(socket, &QWebSocket::disconnected, this, [weak, socket] {
        if (auto still = weak.lock(); still && still->socket == socket) still->socket = nullptr;
      });
    });
    connect(socket, &QWebSocket::binaryMessageReceived, socket, [socket] { socket->abort(); });
  }
}

}  // namespace platform
