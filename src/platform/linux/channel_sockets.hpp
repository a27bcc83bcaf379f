// A loopback WebSocket server through which channels reach their page: byte
// messages arrive there as ArrayBuffers, without a detour through text.
//
// Any local user can connect to a loopback port, so the server listens only
// while a document's token is outstanding or a page's connection is open,
// and a connection counts only once its handshake names the origin of a
// document waiting for its connection and its first message is that
// document's token, which only the document's bridge learnt; each token lets
// one connection in, once. Connections that have not shown a token are few
// at a time and short-lived, and are read no further than the handshake and
// one short message; when the process runs out of descriptors the server
// stops accepting for a while, so that the web engine gets the ones that
// come free.
#pragma once

#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/linux/app_state.hpp"

namespace platform {

class WebSocketConnection;

// How long a connection may take to show its token, and how many may be
// waiting to at once; for tests, which want them shorter.
struct StrangerLimits {
  int token_wait_ms;
  std::size_t most_waiting;
};

class ChannelSockets : public QObject {
 public:
  explicit ChannelSockets(QObject* parent, StrangerLimits limits = default_limits);

  static constexpr StrangerLimits default_limits{.token_wait_ms = 3000, .most_waiting = 8};

  // Lets one connection in for link, from a page of the origin that
  // document_origin gives when the connection comes; the port to connect
  // to, or 0 when the server cannot listen.
  int expect(const std::shared_ptr<PageLink>& link, std::function<std::string()> document_origin);
  // Closes the link's connection and lets none in for it any more.
  void forget(PageLink& link);

  bool listening() const { return server_.isListening(); }
  // Connections that have not shown a token yet.
  std::size_t waiting() const { return waiting_; }

 private:
  struct Expected {
    std::weak_ptr<PageLink> link;
    std::function<std::string()> origin;
  };

  void on_connection();
  bool origin_expected(std::string_view origin);
  // The first message decides; nothing the page sends after it is read.
  void admit(WebSocketConnection* socket, const std::string& token);
  void stranger_gone();
  void on_accept_error();
  void resume_accepting();
  // Listens while a token is outstanding or a page's connection is open.
  void update_listening();

  StrangerLimits limits_;
  QTcpServer server_;
  QTimer accept_retry_;                       // runs while accepting waits for descriptors
  std::map<std::string, Expected> expected_;  // by token
  std::size_t waiting_ = 0;
  std::size_t open_ = 0;  // pages' connections
};

}  // namespace platform
