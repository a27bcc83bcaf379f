#include "platform/linux/channel_sockets.hpp"

#include <QApplication>
#include <QTcpSocket>
#include <QTimer>

#include "platform/linux/websocket.hpp"

namespace platform {
namespace {

// Long enough for a loaded machine; an idle stranger is not kept, nor one
// that never finishes its request.
constexpr int token_wait_ms = 5000;
constexpr WebSocketLimits limits{
    .largest_text = 256,  // a page sends one token and nothing else
    // Above any burst of the channels' senders: a flood of a thousand
    // messages of 300 KB is 300 MB, and the page reads it all.
    .largest_unsent = 512 * 1024 * 1024,
    // A page that reads takes its next bytes within a frame or two; one
    // that has taken nothing for this long is not coming back.
    .longest_stall_ms = 10000,
};

}  // namespace

ChannelSockets::ChannelSockets(QObject* parent) : QObject(parent) {}

ChannelSockets* ChannelSockets::make(AppState& state) {
  auto* sockets = new ChannelSockets(state.application);
  if (!sockets->server_.listen(QHostAddress::LocalHost, 0)) {
    delete sockets;
    return nullptr;
  }
  connect(&sockets->server_, &QTcpServer::newConnection, sockets, [sockets] { sockets->on_connection(); });
  return sockets;
}

int ChannelSockets::expect(const std::shared_ptr<PageLink>& link) {
  std::erase_if(expected_, [](const auto& entry) { return entry.second.expired(); });
  expected_[link->token] = link;
  return server_.serverPort();
}

void ChannelSockets::forget(PageLink& link) {
  expected_.erase(link.token);
  if (WebSocketConnection* socket = std::exchange(link.socket, nullptr)) socket->abort();
}

void ChannelSockets::on_connection() {
  while (QTcpSocket* tcp = server_.nextPendingConnection()) {
    auto* socket = new WebSocketConnection(tcp, limits, this);
    connect(socket, &WebSocketConnection::disconnected, socket, &QObject::deleteLater);
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] {
      socket->abort();
      socket->deleteLater();  // also when its client had gone before it was handed over
    });
    deadline->start(token_wait_ms);
    connect(socket, &WebSocketConnection::text_received, socket,
            [this, socket, deadline](const std::string& text) {
              QObject::disconnect(socket, &WebSocketConnection::text_received, nullptr, nullptr);
              deadline->stop();
              admit(socket, text);
            });
  }
}

void ChannelSockets::admit(WebSocketConnection* socket, const std::string& token) {
  auto found = expected_.find(token);
  std::shared_ptr<PageLink> link = found == expected_.end() ? nullptr : found->second.lock();
  if (found != expected_.end()) expected_.erase(found);
  if (!link || !link->alive() || link->socket) {
    socket->abort();
    return;
  }
  link->socket = socket;
  std::weak_ptr<PageLink> weak = link;
  connect(socket, &WebSocketConnection::disconnected, this, [weak, socket] {
    if (auto still = weak.lock(); still && still->socket == socket) still->socket = nullptr;
  });
}

}  // namespace platform
