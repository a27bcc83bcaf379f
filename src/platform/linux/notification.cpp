// Notify calls go out asynchronously on the session bus, so a desktop without
// a notification server never holds up the event loop.
#include "platform/notification.hpp"

#include <gio/gio.h>

namespace platform {

Plugin notification_plugin() { return Plugin{"notification", nullptr}; }

void show_notification(AppHandle app, const std::string& title, const std::string& body) {
  const std::string name = app.context().config.product_name;
  app.run_on_main([name, title, body] {
    struct Message {
      std::string name, title, body;
    };
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          auto* message = static_cast<Message*>(data);
          GDBusConnection* bus = g_bus_get_finish(result, nullptr);
          if (bus) {
            g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", "Notify",
                                   g_variant_new("(susssasa{sv}i)", message->name.c_str(), 0u, "",
                                                 message->title.c_str(), message->body.c_str(), nullptr, nullptr, -1),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
            g_object_unref(bus);
          }
          delete message;
        },
        new Message{name, title, body});
  });
}

}  // namespace platform
