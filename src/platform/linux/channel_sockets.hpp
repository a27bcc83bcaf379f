// A loopback WebSocket server through which channels reach their page: byte
// messages arrive there as ArrayBuffers, without a detour through text.
//
// Any local user can connect to a loopback port, so a connection counts only
// once its first message is the token of a live document, which only that
// document's bridge learnt; each token lets one connection in, once.
#pragma once

#include <QObject>
#include <QTcpServer>
#include <map>
#include <memory>
#include <string>

#include "platform/linux/app_state.hpp"

namespace platform {

class WebSocketConnection;

class ChannelSockets : public QObject {
 public:
  // Listens on 127.0.0.1; none when it cannot.
  static ChannelSockets* make(AppState& state);

  // Lets one connection in for link; the port to connect to.
  int expect(const std::shared_ptr<PageLink>& link);
  // Closes the link's connection and lets none in for it any more.
  void forget(PageLink& link);

 private:
  explicit ChannelSockets(QObject* parent);
  void on_connection();
  // The first message decides; nothing the page sends after it is read.
  void admit(WebSocketConnection* socket, const std::string& token);

  QTcpServer server_;
  std::map<std::string, std::weak_ptr<PageLink>> expected_;  // by token
};

}  // namespace platform
