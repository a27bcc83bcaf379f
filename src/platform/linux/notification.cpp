// Notify calls go out asynchronously on one session-bus connection of our
// own that is kept for the life of the process: a connection released right
// after a call was queued can drop the call unwritten. Connecting blocks
// (libdbus's handshake), so it is done on a thread of its own; a desktop
// without a bus or a notification server never holds up the event loop.
#include "platform/notification.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "platform/thread.hpp"

namespace platform {
namespace {

const QString connection_name = QStringLiteral("drav-notifications");

struct Message {
  std::string name, title, body;
};

// Event-loop thread only.
struct NotificationBus {
  std::optional<QDBusConnection> connection;  // kept while it stays connected
  bool connecting = false;
  std::vector<Message> waiting;  // while the connection is being made
};

NotificationBus& bus() {
  static auto* the_bus = new NotificationBus();  // lives as long as the process
  return *the_bus;
}

void send(const QDBusConnection& connection, const Message& message) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  call << QString::fromStdString(message.name) << 0u << QString() << QString::fromStdString(message.title)
       << QString::fromStdString(message.body) << QStringList() << QVariantMap() << -1;
  // The reply (or the error of a desktop without a server) is not wanted:
  // the pending call is let go, and the connection still sends the call.
  (void)connection.asyncCall(call);
}

void forget_connection() {
  bus().connection.reset();
  QDBusConnection::disconnectFromBus(connection_name);
}

void on_connected(QDBusConnection connection) {
  NotificationBus& state = bus();
  state.connecting = false;
  auto waiting = std::move(state.waiting);
  state.waiting.clear();
  if (!connection.isConnected()) {
    forget_connection();  // no session bus: these are dropped, a later one tries again
    return;
  }
  state.connection = connection;
  for (const auto& message : waiting) send(connection, message);
}

void connect_then_send(AppHandle app) {
  NotificationBus& state = bus();
  state.connecting = true;
  auto started = try_start_thread("drav-notify-bus", [app] {
    QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name);
    app.run_on_main([connection] { on_connected(connection); });
  });
  if (started) return;
  state.connecting = false;
  state.waiting.clear();
}

void deliver(AppHandle app, Message message) {
  NotificationBus& state = bus();
  if (state.connection && state.connection->isConnected()) return send(*state.connection, message);
  if (state.connection) forget_connection();  // the bus went away: make a new one
  state.waiting.push_back(std::move(message));
  if (!state.connecting) connect_then_send(app);
}

}  // namespace

Plugin notification_plugin() { return Plugin{"notification", nullptr}; }

void show_notification(AppHandle app, const std::string& title, const std::string& body) {
  app.run_on_main([app, message = Message{app.context().config.product_name, title, body}]() mutable {
    deliver(app, std::move(message));
  });
}

}  // namespace platform
