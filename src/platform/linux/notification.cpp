// Notify calls go out asynchronously on one session-bus connection of our
// own that is kept for the life of the process: a connection released right
// after a call was queued can drop the call unwritten. Connecting blocks
// (libdbus's handshake), so it is done on a thread of its own; a desktop
// without a bus or a notification server never holds up the event loop.
//
// Each notification names the application's icon and desktop entry (both
// are the application identifier, as installed) and offers the default
// action, which servers run on a click of the notification itself.
#include "platform/notification.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <map>
#include <optional>
#include <vector>

#include "platform/thread.hpp"

namespace platform {
namespace {

const QString connection_name = QStringLiteral("drav-notifications");
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString object_path = QStringLiteral("/org/freedesktop/Notifications");
const QString default_action = QStringLiteral("default");

// Shown notifications with a click handler, kept until the server closes
// them; a server that never says so cannot make the table grow for ever.
constexpr std::size_t most_remembered = 64;

struct Message {
  std::string name, identifier, title, body;
  std::function<void()> on_click;
};

// The server's signals about the notifications it shows, for every
// notification of this connection.
class NotificationSignals : public QObject {
  Q_OBJECT
 public Q_SLOTS:
  void action_invoked(uint id, const QString& action);
  void closed(uint id, uint reason);
};

// Event-loop thread only.
struct NotificationBus {
  std::optional<QDBusConnection> connection;  // kept while it stays connected
  bool connecting = false;
  std::vector<Message> waiting;  // while the connection is being made
  NotificationSignals* listener = nullptr;       // lives as long as the process
  std::map<uint, std::function<void()>> clicks;  // by the server's notification id
};

NotificationBus& bus() {
  static auto* the_bus = new NotificationBus();  // lives as long as the process
  return *the_bus;
}

void NotificationSignals::action_invoked(uint id, const QString& action) {
  auto found = bus().clicks.find(id);
  if (found == bus().clicks.end() || action != default_action) return;
  const std::function<void()> on_click = found->second;
  on_click();
}

void NotificationSignals::closed(uint id, uint) { bus().clicks.erase(id); }

void remember_click(uint id, std::function<void()> on_click) {
  auto& clicks = bus().clicks;
  clicks[id] = std::move(on_click);
  while (clicks.size() > most_remembered) clicks.erase(clicks.begin());  // the oldest id
}

void listen_for_signals(QDBusConnection& connection) {
  NotificationBus& state = bus();
  if (!state.listener) state.listener = new NotificationSignals();
  connection.connect(service, object_path, service, QStringLiteral("ActionInvoked"), state.listener,
                     SLOT(action_invoked(uint, QString)));
  connection.connect(service, object_path, service, QStringLiteral("NotificationClosed"), state.listener,
                     SLOT(closed(uint, uint)));
}

QDBusMessage notify_call(const Message& message) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, object_path, service, QStringLiteral("Notify"));
  const QString identifier = QString::fromStdString(message.identifier);
  const QStringList actions =
      message.on_click ? QStringList{default_action, QStringLiteral("Open")} : QStringList();
  const QVariantMap hints = {{QStringLiteral("desktop-entry"), identifier}};
  call << QString::fromStdString(message.name) << 0u << identifier << QString::fromStdString(message.title)
       << QString::fromStdString(message.body) << actions << hints << -1;
  return call;
}

void send(const QDBusConnection& connection, Message message) {
  const QDBusPendingCall pending = connection.asyncCall(notify_call(message));
  // Without a click handler the reply (or the error of a desktop without a
  // server) is not wanted: the pending call is let go, and the connection
  // still sends the call.
  if (!message.on_click) return;
  auto* watcher = new QDBusPendingCallWatcher(pending);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [on_click = std::move(message.on_click)](QDBusPendingCallWatcher* done) mutable {
                     const QDBusPendingReply<uint> reply = *done;
                     if (reply.isValid()) remember_click(reply.value(), std::move(on_click));
                     done->deleteLater();
                   });
}

void forget_connection() {
  bus().connection.reset();
  bus().clicks.clear();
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
  listen_for_signals(connection);
  for (auto& message : waiting) send(connection, std::move(message));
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
  if (state.connection && state.connection->isConnected()) return send(*state.connection, std::move(message));
  if (state.connection) forget_connection();  // the bus went away: make a new one
  state.waiting.push_back(std::move(message));
  if (!state.connecting) connect_then_send(app);
}

}  // namespace

Plugin notification_plugin() { return Plugin{"notification", nullptr}; }

void show_notification(AppHandle app, const std::string& title, const std::string& body,
                       std::function<void()> on_click) {
  const auto& config = app.context().config;
  Message message{config.product_name, config.identifier, title, body, std::move(on_click)};
  app.run_on_main([app, message = std::move(message)]() mutable { deliver(app, std::move(message)); });
}

}  // namespace platform

#include "notification.moc"

