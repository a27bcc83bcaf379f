// The yardstick of channel delivery: byte messages as binary frames over a
// loopback WebSocket straight to a page, the mechanism channels are built
// on, with nothing else on the way.
//   bench_websocket_frames [messages] [message bytes] [ms between messages] [direct|port|whole]
// A native thread makes each frame (a 12-byte header, then the payload whose
// first 8 bytes carry the wall-clock time of the put, as a channel does) and
// hands it to the event-loop thread, which sends it; the page reads the time
// on arrival. With "port" the page also passes each payload on through a
// MessagePort before reading it, as the shell's application-world script
// does; "direct" reads it in the socket's own handler. "whole" is "port"
// without the copy of the payload out of the frame: the header goes ahead in
// a text message of its own and the binary frame, the payload alone, is
// handed on as it came.
// Before the stream the page estimates the offset between its clock and the
// native one from 50 text pings and reports it; latencies are not corrected
// by it.
#include <QApplication>
#include <QBuffer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWebSocket>
#include <QWebSocketServer>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int messages = 300;
int message_bytes = 300 * 1024;
double pause_ms = 0;  // between the starts of two puts
enum class Mode { direct, port, whole } mode = Mode::direct;
const char* mode_names[] = {"direct", "port", "whole"};

const char* page = R"html(<!doctype html><meta charset="utf-8"><body><script>
const params = new URLSearchParams(location.search);
const messages = Number(params.get("messages")), hop = params.get("hop") !== "0", whole = params.get("hop") === "2";
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const clock = () => performance.timeOrigin + performance.now();
const socket = new WebSocket("ws://127.0.0.1:" + params.get("port") + "/");
socket.binaryType = "arraybuffer";
let pong = null, header = null;
let received = 0, bytes = 0, start = 0;
const latencies = [];
const finish = (offset) => {
  const seconds = (performance.now() - start) / 1000;
  socket.send("R" + JSON.stringify({ channel: {
    messages: received, messages_per_second: received / seconds, megabytes_per_second: bytes / seconds / 1e6,
    latency_ms: { p50: pct(latencies, 0.5), p99: pct(latencies, 0.99) } }, clock_offset_ms: offset }));
};
let offset = null;
const arrived = ({ data: { b } }) => {
  latencies.push(clock() - new DataView(b).getFloat64(0, true));
  bytes += b.byteLength;
  if (++received === messages) finish(offset);
};
const { port1, port2 } = new MessageChannel();
port2.onmessage = arrived;
socket.onmessage = ({ data }) => {
  if (typeof data === "string") {
    if (data[0] === "h") return (header = data);
    return pong(Number(data));
  }
  if (whole) {
    const [c, x] = header.slice(1).split(",");
    return port1.postMessage({ c: Number(c), x: Number(x), b: data }, [data]);
  }
  const head = new DataView(data, 0, 12);
  const b = data.slice(12);
  const message = { c: head.getUint32(0, true), x: head.getFloat64(4, true), b };
  if (hop) port1.postMessage(message, [b]);
  else arrived({ data: message });
};
socket.onopen = async () => {
  // The ping with the shortest round trip bounds the offset best.
  let best = { rtt: Infinity, offset: 0 };
  for (let i = 0; i < 50; i++) {
    const t0 = clock();
    const native = await new Promise((resolve) => { pong = resolve; socket.send("t"); });
    const t1 = clock();
    if (t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: native - (t0 + t1) / 2 };
  }
  offset = best;
  start = performance.now();
  socket.send("go");
};
</script>)html";

double now_epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

constexpr int header_bytes = 12;  // u32 callback id, f64 index, little-endian

void stream(QWebSocket* socket) {
  std::vector<char> payload(static_cast<std::size_t>(message_bytes), 0x5a);
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) {
    const double sent = now_epoch_ms();
    std::memcpy(payload.data(), &sent, sizeof sent);
    const std::uint32_t callback = 1;
    const double index = i;
    if (mode == Mode::whole) {
      QByteArray frame(payload.data(), qsizetype(payload.size()));
      QMetaObject::invokeMethod(
          socket,
          [socket, frame = std::move(frame), head = QStringLiteral("h%1,%2").arg(callback).arg(i)] {
            socket->sendTextMessage(head);
            socket->sendBinaryMessage(frame);
          },
          Qt::QueuedConnection);
    } else {
      QByteArray frame(header_bytes + message_bytes, Qt::Uninitialized);
      std::memcpy(frame.data(), &callback, 4);
      std::memcpy(frame.data() + 4, &index, 8);
      std::memcpy(frame.data() + header_bytes, payload.data(), payload.size());
      QMetaObject::invokeMethod(
          socket, [socket, frame = std::move(frame)] { socket->sendBinaryMessage(frame); }, Qt::QueuedConnection);
    }
    if (pause_ms > 0)
      std::this_thread::sleep_until(first + std::chrono::duration<double, std::milli>(pause_ms * (i + 1)));
  }
}

class PageScheme : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto* body = new QBuffer(job);
    body->setData(page);
    body->open(QIODevice::ReadOnly);
    job->reply("text/html", body);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) messages = std::max(1, std::atoi(argv[1]));
  if (argc > 2) message_bytes = std::max(16, std::atoi(argv[2]));
  if (argc > 3) pause_ms = std::max(0.0, std::atof(argv[3]));
  if (argc > 4) {
    const std::string_view name = argv[4];
    mode = name == "whole" ? Mode::whole : name == "port" ? Mode::port : Mode::direct;
  }
  if (geteuid() == 0) {
    const QByteArray own = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", own + " --no-sandbox");
  }
  QWebEngineUrlScheme scheme("bench");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);

  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  profile->installUrlSchemeHandler("bench", new PageScheme(profile));

  QWebSocketServer server(QStringLiteral("bench"), QWebSocketServer::NonSecureMode);
  if (!server.listen(QHostAddress::LocalHost, 0)) return 1;
  std::thread sender;
  QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
    while (QWebSocket* socket = server.nextPendingConnection()) {
      socket->setParent(&server);
      QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [&sender, socket](const QString& text) {
        if (text == QLatin1String("t")) {
          socket->sendTextMessage(QString::number(now_epoch_ms(), 'f', 4));
        } else if (text == QLatin1String("go")) {
          if (!sender.joinable()) sender = std::thread(stream, socket);
        } else if (text.startsWith(QLatin1Char('R'))) {
          std::printf("{\n  \"mode\": \"%s\",\n  \"message_bytes\": %d,\n  \"pause_ms\": %g,\n  \"report\": %s\n}\n",
                      mode_names[int(mode)], message_bytes, pause_ms, qPrintable(text.mid(1)));
          std::fflush(stdout);
          QCoreApplication::exit(0);
        }
      });
    }
  });

  QWebEngineView view;
  view.setPage(new QWebEnginePage(profile, &view));
  view.resize(800, 600);
  view.load(QUrl(QStringLiteral("bench://frames/bench.html?port=%1&messages=%2&hop=%3")
                     .arg(server.serverPort())
                     .arg(messages)
                     .arg(int(mode))));
  view.show();
  QTimer::singleShot(std::chrono::minutes(5), &application, [] {
    std::fprintf(stderr, "bench_websocket_frames: no report within 5 minutes\n");
    QCoreApplication::exit(1);
  });
  const int code = QApplication::exec();
  if (sender.joinable()) sender.join();
  return code;
}
