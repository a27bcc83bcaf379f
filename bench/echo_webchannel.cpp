// The yardstick of the command round trip: a bare echo over the mechanism the
// command bridge is built on, and nothing else. The page's main world sends
// JSON text over a MessagePort to a script in the application world, which
// holds a QWebChannel to a native object; the answer comes back the same way.
// No access tables, no command dispatch, no document bookkeeping.
//   bench_echo_webchannel [calls] [return|signal]
// return (the default): Q_INVOKABLE echo(text) answers with its argument as
//   the call's return value.
// signal: Q_INVOKABLE post(text) answers by emitting deliver(text), the
//   shape the command bridge uses.
// Prints JSON: the round trip measured natively (the time between one call's
// arrival and the next) and in the page (performance.now around each await).
#include <unistd.h>
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "round_trips.hpp"

namespace {

int calls = 10000;
bool by_signal = false;

// The main world: the same port handover and message shapes as the shell's
// page bridge (text out, a structured-clone object back).
const char* main_world_script = R"js(
(() => {
  let port = null;
  const waiting = [];
  const calls = new Map();
  let nextCall = 1;
  const send = (text) => (port ? port.postMessage(text) : waiting.push(text));
  window.addEventListener("message", (event) => {
    if (port || event.source !== window || event.data !== "__echo_port__" || event.ports.length !== 1) return;
    event.stopImmediatePropagation();
    port = event.ports[0];
    port.onmessage = ({ data }) => {
      const call = calls.get(data.id);
      if (!call) return;
      calls.delete(data.id);
      call(data.args);
    };
    for (const text of waiting.splice(0)) port.postMessage(text);
  }, true);
  window.__echo = (cmd, args) => new Promise((resolve) => {
    const id = nextCall++;
    calls.set(id, resolve);
    send(JSON.stringify({ kind: "invoke", id, cmd, args }));
  });
})();
)js";

// The application world, after Qt's web channel client.
const char* application_world_script = R"js(
(() => {
  if (typeof qt === "undefined" || !qt.webChannelTransport) return;
  const { port1: port, port2 } = new MessageChannel();
  window.postMessage("__echo_port__", "*", [port2]);
  new QWebChannel(qt.webChannelTransport, ({ objects: { echo } }) => {
    if (BY_SIGNAL) {
      echo.deliver.connect((text) => port.postMessage(JSON.parse(text)));
      port.onmessage = ({ data }) => echo.post(data);
    } else {
      port.onmessage = ({ data }) => echo.echo(data, (text) => port.postMessage(JSON.parse(text)));
    }
  });
})();
)js";

const char* page = R"html(<!doctype html><meta charset="utf-8"><body><script>
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
(async () => {
  const calls = (await window.__echo("config", {})).calls;
  for (let i = 0; i < 200; i++) await window.__echo("echo", {});
  const times = [], call = [], resolved = [];
  for (let i = 0; i <= calls; i++) {
    const start = performance.now();
    await window.__echo("echo", { measure: true });
    const end = performance.now();
    times.push(end - start);
    call.push(start);
    resolved.push(end);
  }
  await window.__echo("done", { page_ms: { p50: pct(times, 0.5), p90: pct(times, 0.9), p99: pct(times, 0.99), count: times.length },
                                page_times: { origin: performance.timeOrigin, call, resolved } });
})();
</script>)html";

bench::RoundTrips round_trips;

void print_report(const QString& done_text) {
  const auto done = nlohmann::json::parse(done_text.toStdString(), nullptr, false);
  if (done.is_discarded()) return;
  nlohmann::json report = round_trips.report(done["args"]["page_times"]);
  report["mode"] = by_signal ? "signal" : "return";
  report["round_trip_page"] = {{"page_ms", done["args"]["page_ms"]}};
  std::printf("%s\n", report.dump(2).c_str());
  std::fflush(stdout);
}

class Echo : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE QString echo(const QString& text) { return answer(text); }
  Q_INVOKABLE void post(const QString& text) { Q_EMIT deliver(answer(text)); }

 Q_SIGNALS:
  void deliver(const QString& text);

 private:
  // Only the three pseudo-commands the page's driver needs look at the text;
  // an echo goes straight back.
  QString answer(const QString& text) {
    if (text.contains(QLatin1String("\"measure\":true"))) {
      round_trips.arrived();
    } else if (text.contains(QLatin1String("\"cmd\":\"config\""))) {
      QString reply = text;
      reply.replace(QLatin1String("\"args\":{}"), QStringLiteral("\"args\":{\"calls\":%1}").arg(calls));
      return reply;
    } else if (text.contains(QLatin1String("\"cmd\":\"done\""))) {
      print_report(text);
      QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    }
    return text;
  }
};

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

QWebEngineScript script(const QString& source, quint32 world) {
  QWebEngineScript s;
  s.setSourceCode(source);
  s.setInjectionPoint(QWebEngineScript::DocumentCreation);
  s.setRunsOnSubFrames(false);
  s.setWorldId(world);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) calls = std::max(1, std::atoi(argv[1]));
  if (argc > 2) by_signal = std::string_view(argv[2]) == "signal";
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

  QWebEngineView view;
  auto* web_page = new QWebEnginePage(profile, &view);
  view.setPage(web_page);
  Echo echo;
  auto* channel = new QWebChannel(web_page);
  channel->registerObject(QStringLiteral("echo"), &echo);
  web_page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);

  QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!client.open(QIODevice::ReadOnly)) return 1;
  QString world = QString::fromUtf8(client.readAll()) + QString::fromUtf8(application_world_script);
  world.replace(QLatin1String("BY_SIGNAL"), by_signal ? QLatin1String("true") : QLatin1String("false"));
  web_page->scripts().insert(script(world, QWebEngineScript::ApplicationWorld));
  web_page->scripts().insert(script(QString::fromUtf8(main_world_script), QWebEngineScript::MainWorld));

  view.resize(800, 600);
  view.load(QUrl(QStringLiteral("bench://echo/bench.html")));
  view.show();
  QTimer::singleShot(std::chrono::minutes(5), &application, [] {
    std::fprintf(stderr, "bench_echo_webchannel: no report within 5 minutes\n");
    QCoreApplication::exit(1);
  });
  return QApplication::exec();
}

#include "echo_webchannel.moc"
