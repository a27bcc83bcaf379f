// The desktop's screen-cast portal (org.freedesktop.portal.ScreenCast) over Qt DBus:
// CreateSession, SelectSources, Start (where the desktop's chooser asks the user) and
// OpenPipeWireRemote. Each step's answer comes as the Response signal of a request object
// whose path is known before the call, so the signal is subscribed to first, and only from the
// portal itself: another client of the bus cannot answer in its place.
//
// Every grant has a bus connection of its own: the portal ends a session when the connection
// that made it goes, so closing that connection ends the session even where Close is lost.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "capture/linux/portal_grant.hpp"
#include "capture/screen_cast.hpp"

namespace drav_desktop_lib {

namespace {

const QString portal_service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portal_path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screen_cast_interface = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString request_interface = QStringLiteral("org.freedesktop.portal.Request");
const QString session_interface = QStringLiteral("org.freedesktop.portal.Session");

// Source types and cursor modes, as the portal numbers them.
constexpr std::uint32_t monitor_source = 1;
constexpr std::uint32_t window_source = 2;
constexpr std::uint32_t cursor_hidden = 1;
constexpr std::uint32_t cursor_embedded = 2;
constexpr std::uint32_t persist_none = 0;

// How long a step may take: the chooser waits on the user, the other steps on the desktop only.
constexpr int step_timeout_ms = 30'000;
constexpr int chooser_timeout_ms = 300'000;

std::atomic<std::uint64_t> next_connection{1};

}  // namespace

// Waits, in a loop of its own on the calling thread, for one request's Response signal.
class PortalResponse : public QObject {
  Q_OBJECT
 public:
  std::optional<std::uint32_t> code;
  QVariantMap results;
  QEventLoop loop;

 public Q_SLOTS:
  void response(uint answer, const QVariantMap& values) {
    code = answer;
    results = values;
    loop.quit();
  }
};

namespace {

std::optional<QVariant> portal_property(QDBusConnection& bus, const QString& name) {
  QDBusMessage get = QDBusMessage::createMethodCall(
      portal_service, portal_path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << screen_cast_interface << name;
  const QDBusMessage reply = bus.call(get, QDBus::Block, step_timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return reply.arguments().first().value<QDBusVariant>().variant();
}

// One portal step: subscribes to the request's Response, calls, waits. None when the call
// fails or no answer comes in time; otherwise the response code (0: granted) and results.
class PortalSteps {
 public:
  explicit PortalSteps(QDBusConnection bus) : bus_(std::move(bus)) {
    sender_ = bus_.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
  }

  struct Answer {
    std::uint32_t code = 2;
    QVariantMap results;
  };

  std::optional<Answer> request(const QString& method, QVariantList arguments, QVariantMap options,
                                int timeout_ms) {
    const QString token = QStringLiteral("drav%1").arg(++tokens_);
    options.insert(QStringLiteral("handle_token"), token);
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender_, token);
    PortalResponse waiter;
    if (!bus_.connect(portal_service, path, request_interface, QStringLiteral("Response"), &waiter,
                      SLOT(response(uint, QVariantMap))))
      return std::nullopt;
    QDBusMessage call =
        QDBusMessage::createMethodCall(portal_service, portal_path, screen_cast_interface, method);
    arguments.append(options);
    call.setArguments(arguments);
    const QDBusMessage reply = bus_.call(call, QDBus::Block, step_timeout_ms);
    std::optional<Answer> answer;
    if (reply.type() == QDBusMessage::ReplyMessage) {
      if (!waiter.code) {
        QTimer::singleShot(timeout_ms, &waiter.loop, &QEventLoop::quit);
        waiter.loop.exec();
      }
      if (waiter.code) answer = Answer{*waiter.code, waiter.results};
    }
    bus_.disconnect(portal_service, path, request_interface, QStringLiteral("Response"), &waiter,
                    SLOT(response(uint, QVariantMap)));
    return answer;
  }

  QDBusConnection& bus() { return bus_; }

 private:
  QDBusConnection bus_;
  QString sender_;
  int tokens_ = 0;
};

// The first stream's PipeWire node in Start's results.
std::optional<std::uint32_t> first_stream_node(const QVariantMap& results) {
  const QVariant streams = results.value(QStringLiteral("streams"));
  if (!streams.canConvert<QDBusArgument>()) return std::nullopt;
  const QDBusArgument list = streams.value<QDBusArgument>();
  std::optional<std::uint32_t> node;
  list.beginArray();
  while (!list.atEnd()) {
    uint id = 0;
    QVariantMap properties;
    list.beginStructure();
    list >> id >> properties;
    list.endStructure();
    if (!node) node = id;
  }
  list.endArray();
  return node;
}

std::optional<int> open_pipewire_remote(QDBusConnection& bus, const QString& session) {
  QDBusMessage call = QDBusMessage::createMethodCall(portal_service, portal_path, screen_cast_interface,
                                                     QStringLiteral("OpenPipeWireRemote"));
  call << QVariant::fromValue(QDBusObjectPath(session)) << QVariantMap();
  const QDBusMessage reply = bus.call(call, QDBus::Block, step_timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  const auto fd = reply.arguments().first().value<QDBusUnixFileDescriptor>();
  if (!fd.isValid()) return std::nullopt;
  const int own = fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
  if (own < 0) return std::nullopt;
  return own;
}

// The session's steps after CreateSession; the grant is filled in as they succeed.
bool select_and_start(PortalSteps& steps, ScreenCastGrant& grant) {
  const QVariant offered =
      portal_property(steps.bus(), QStringLiteral("AvailableSourceTypes")).value_or(QVariant());
  const QVariant cursors =
      portal_property(steps.bus(), QStringLiteral("AvailableCursorModes")).value_or(QVariant());
  const std::uint32_t types = monitor_source | (offered.toUInt() & window_source);
  const std::uint32_t cursor = (cursors.toUInt() & cursor_embedded) ? cursor_embedded : cursor_hidden;
  const QVariant session = QVariant::fromValue(QDBusObjectPath(grant.session_handle));

  QVariantMap selection;
  selection.insert(QStringLiteral("types"), QVariant::fromValue<uint>(types));
  selection.insert(QStringLiteral("multiple"), false);
  selection.insert(QStringLiteral("cursor_mode"), QVariant::fromValue<uint>(cursor));
  selection.insert(QStringLiteral("persist_mode"), QVariant::fromValue<uint>(persist_none));
  const auto selected = steps.request(QStringLiteral("SelectSources"), {session}, selection, step_timeout_ms);
  if (!selected || selected->code != 0) return false;

  const auto started = steps.request(QStringLiteral("Start"), {session, QString()}, {}, chooser_timeout_ms);
  if (!started || started->code != 0) return false;
  const auto node = first_stream_node(started->results);
  if (!node) return false;
  grant.node = *node;

  const auto fd = open_pipewire_remote(steps.bus(), grant.session_handle);
  if (!fd) return false;
  grant.pipewire_fd = *fd;
  return true;
}

}  // namespace

ScreenCastGrant::~ScreenCastGrant() {
  end_screen_cast(*this);
  if (pipewire_fd >= 0) close(pipewire_fd);
}

bool screens_need_a_grant() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display != nullptr && *display != '\0') || (type != nullptr && std::string_view(type) == "wayland");
}

std::shared_ptr<ScreenCastGrant> request_screen_cast() {
  if (QCoreApplication::instance() == nullptr) return nullptr;
  auto grant = std::make_shared<ScreenCastGrant>();
  grant->connection_name = QStringLiteral("drav-screen-cast-%1").arg(next_connection.fetch_add(1));
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, grant->connection_name);
  grant->connected = true;
  if (!bus.isConnected()) return nullptr;  // the grant's release lets the connection go
  if (!portal_property(bus, QStringLiteral("version"))) return nullptr;

  PortalSteps steps(bus);
  QVariantMap options;
  options.insert(QStringLiteral("session_handle_token"), QStringLiteral("drav"));
  const auto created = steps.request(QStringLiteral("CreateSession"), {}, options, step_timeout_ms);
  if (!created || created->code != 0) return nullptr;
  grant->session_handle = created->results.value(QStringLiteral("session_handle")).toString();
  if (grant->session_handle.isEmpty()) return nullptr;
  if (!select_and_start(steps, *grant)) return nullptr;
  return grant;
}

void end_screen_cast(ScreenCastGrant& grant) {
  std::lock_guard lock(grant.mutex);
  if (!grant.connected) return;
  grant.connected = false;
  QDBusConnection bus(grant.connection_name);
  if (!grant.session_handle.isEmpty() && bus.isConnected()) {
    const QDBusMessage close = QDBusMessage::createMethodCall(portal_service, grant.session_handle,
                                                              session_interface, QStringLiteral("Close"));
    (void)bus.call(close, QDBus::Block, step_timeout_ms);
  }
  QDBusConnection::disconnectFromBus(grant.connection_name);
}

}  // namespace drav_desktop_lib

#include "portal_session.moc"
