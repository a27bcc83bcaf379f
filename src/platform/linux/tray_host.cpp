#include "platform/linux/tray_host.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <string>

// Last: Xlib's macros would clash with names in Qt's headers.
#include <X11/Xlib.h>

namespace platform {

// The watcher answers at once when it runs; a bus that hangs must not hold
// up a close request for long.
constexpr int watcher_timeout_ms = 500;

bool status_notifier_host_present() {
  QDBusConnection bus = QDBusConnection::sessionBus();  // the process's shared one
  if (!bus.isConnected()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(
      QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
  get.setAutoStartService(false);
  const QDBusMessage reply = bus.call(get, QDBus::Block, watcher_timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("v")) return false;
  const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
  return value.metaType() == QMetaType::fromType<bool>() && value.toBool();
}

bool xembed_tray_present() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return false;
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  const Atom atom = XInternAtom(display, selection.c_str(), False);
  return XGetSelectionOwner(display, atom) != None;
}

}  // namespace platform
