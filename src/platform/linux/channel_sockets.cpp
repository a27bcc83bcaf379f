#include "platform/linux/channel_sockets.hpp"

#include <QTcpSocket>
#include <algorithm>

#include "platform/linux/websocket.hpp"

namespace platform {
namespace {

// What a connection may take before it has shown a token: the token alone
// (a page sends nothing else first), and no bytes to it but the handshake's
// answer, for it is sent no frame.
constexpr WebSocketLimits stranger_limits{
    .largest_text = 256,
    .largest_unsent = 0,
    .longest_stall_ms = 1000,
};

// A page's connection, once its token let it in.
constexpr WebSocketLimits page_limits{
    .largest_text = 256,  // a page sends one token and nothing else
    // Above any burst of the channels' senders: a flood of a thousand
    // messages of 300 KB is 300 MB, and the page reads it all.
    .largest_unsent = 512 * 1024 * 1024,
    // A page that reads takes its next bytes within a frame or two; one
    // that has taken nothing for this long is not coming back.
    .longest_stall_ms = 10000,
};

// Out of descriptors, the server tries again after this long, or as soon
// as one of its own connections closes.
constexpr int accept_retry_ms = 250;

bool is_origin(std::string_view origin) { return !origin.empty() && origin != "null"; }

bool outstanding(const std::weak_ptr<PageLink>& link) {
  const std::shared_ptr<PageLink> live = link.lock();
  return live && live->alive() && !live->socket;
}

}  // namespace

ChannelSockets::ChannelSockets(QObject* parent, StrangerLimits limits) : QObject(parent), limits_(limits) {
  // Qt accepts no further ahead of the connections taken than this.
  server_.setMaxPendingConnections(int(limits_.most_waiting));
  connect(&server_, &QTcpServer::newConnection, this, &ChannelSockets::on_connection);
  // The server has stopped accepting (it does at any error but a passing
  // one): out of descriptors (EMFILE, ENFILE) or memory, or a client that
  // reset its connection before it was accepted.
  connect(&server_, &QTcpServer::acceptError, this, &ChannelSockets::on_accept_error);
  accept_retry_.setSingleShot(true);
  accept_retry_.setInterval(accept_retry_ms);
  connect(&accept_retry_, &QTimer::timeout, this, &ChannelSockets::resume_accepting);
}

int ChannelSockets::expect(const std::shared_ptr<PageLink>& link,
                           std::function<std::string()> document_origin) {
  expected_[link->token] = Expected{link, std::move(document_origin)};
  update_listening();
  return listening() ? server_.serverPort() : 0;
}

void ChannelSockets::forget(PageLink& link) {
  expected_.erase(link.token);
  if (WebSocketConnection* socket = std::exchange(link.socket, nullptr)) {
    socket->abort();
    socket->deleteLater();
  }
  update_listening();
}

void ChannelSockets::update_listening() {
  // A document that ended before it connected has no token outstanding.
  std::erase_if(expected_, [](const auto& entry) { return !outstanding(entry.second.link); });
  const bool wanted = !expected_.empty() || open_ > 0;
  if (wanted && !listening()) {
    // A port of its own each time: no other user can have taken it first.
    server_.listen(QHostAddress::LocalHost, 0);
  } else if (!wanted && listening()) {
    server_.close();
    accept_retry_.stop();
  }
}

bool ChannelSockets::origin_expected(std::string_view origin) {
  if (!is_origin(origin)) return false;
  return std::ranges::any_of(expected_, [origin](const auto& entry) {
    return outstanding(entry.second.link) && entry.second.origin() == origin;
  });
}

void ChannelSockets::on_connection() {
  update_listening();
  while (listening() && waiting_ < limits_.most_waiting) {
    QTcpSocket* tcp = server_.nextPendingConnection();
    if (!tcp) return;
    ++waiting_;
    auto* socket = new WebSocketConnection(
        tcp, stranger_limits, [this](std::string_view origin) { return origin_expected(origin); }, this);
    connect(socket, &WebSocketConnection::disconnected, socket, &QObject::deleteLater);
    // However it ends, unless its token let it in first.
    connect(socket, &QObject::destroyed, this, &ChannelSockets::stranger_gone);
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] {
      socket->abort();
      socket->deleteLater();  // also when its client had gone before it was handed over
    });
    deadline->start(limits_.token_wait_ms);
    connect(socket, &WebSocketConnection::text_received, socket,
            [this, socket, deadline](const std::string& text) {
              QObject::disconnect(socket, &WebSocketConnection::text_received, nullptr, nullptr);
              deadline->stop();
              admit(socket, text);
            });
  }
  // The rest wait in the kernel until one of these has gone.
  if (listening()) server_.pauseAccepting();
}

void ChannelSockets::stranger_gone() {
  --waiting_;
  resume_accepting();
}

void ChannelSockets::admit(WebSocketConnection* socket, const std::string& token) {
  auto found = expected_.find(token);
  if (found == expected_.end()) return;  // the connection ends
  std::shared_ptr<PageLink> link = found->second.link.lock();
  const std::string origin = link ? found->second.origin() : std::string();
  expected_.erase(found);
  if (!link || !link->alive() || link->socket || !is_origin(origin) || socket->origin() != origin) {
    update_listening();
    return;
  }
  socket->admit(page_limits);
  // No longer a stranger: it neither counts against the others nor ends at
  // the deadline.
  QObject::disconnect(socket, &QObject::destroyed, this, &ChannelSockets::stranger_gone);
  stranger_gone();
  ++open_;
  link->socket = socket;
  std::weak_ptr<PageLink> weak = link;
  connect(socket, &QObject::destroyed, this, [this, weak, socket] {
    if (auto still = weak.lock(); still && still->socket == socket) still->socket = nullptr;
    --open_;
    resume_accepting();
    update_listening();
  });
}

void ChannelSockets::on_accept_error() {
  if (!accept_retry_.isActive()) accept_retry_.start();
}

void ChannelSockets::resume_accepting() {
  if (!listening() || waiting_ >= limits_.most_waiting) return;
  accept_retry_.stop();
  server_.resumeAccepting();
  // Connections that queued while it paused are announced afresh.
  if (server_.hasPendingConnections()) on_connection();
}

}  // namespace platform
