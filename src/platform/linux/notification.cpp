// Notify calls go out asynchronously on one session-bus connection that is
// kept for the life of the process: a connection released right after a call
// was queued can drop the call unwritten. A desktop without a notification
// server never holds up the event loop.
#include "platform/notification.hpp"

#include <gio/gio.h>

#include <vector>

namespace platform {
namespace {

struct Message {
  std::string name, title, body;
};

// Event-loop thread only.
struct NotificationBus {
  GDBusConnection* connection = nullptr;  // never released
  bool connecting = false;
  std::vector<Message> waiting;  // while the connection is being made
};

NotificationBus& bus() {
  static auto* the_bus = new NotificationBus();  // lives as long as the process
  return *the_bus;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
    g_variant_unref(reply);
  if (error) g_error_free(error);  // no server, or it refused: nothing to show
}

void send(GDBusConnection* connection, const Message& message) {
  g_dbus_connection_call(connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", message.name.c_str(), 0u, "", message.title.c_str(),
                                       message.body.c_str(), nullptr, nullptr, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_reply, nullptr);
}

void on_connected(GObject*, GAsyncResult* result, gpointer) {
  NotificationBus& state = bus();
  state.connecting = false;
  auto waiting = std::move(state.waiting);
  state.waiting.clear();
  state.connection = g_bus_get_finish(result, nullptr);
  if (!state.connection) return;  // no session bus: these are dropped, a later one tries again
  // The bus going away must not end the program.
  g_dbus_connection_set_exit_on_close(state.connection, FALSE);
  for (const auto& message : waiting) send(state.connection, message);
}

void deliver(Message message) {
  NotificationBus& state = bus();
  if (state.connection && !g_dbus_connection_is_closed(state.connection))
    return send(state.connection, message);
  if (state.connection) {
    g_object_unref(state.connection);  // closed: make a new one
    state.connection = nullptr;
  }
  state.waiting.push_back(std::move(message));
  if (state.connecting) return;
  state.connecting = true;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_connected, nullptr);
}

}  // namespace

Plugin notification_plugin() { return Plugin{"notification", nullptr}; }

void show_notification(AppHandle app, const std::string& title, const std::string& body) {
  app.run_on_main([message = Message{app.context().config.product_name, title, body}]() mutable {
    deliver(std::move(message));
  });
}

}  // namespace platform
