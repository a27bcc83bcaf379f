// The yardstick of the start-up benchmark: one window with one web view that
// opens the address it is given, nothing else.
//   bench_minimal_webengine URL
#include <unistd.h>
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Chromium refuses to run as root with its sandbox; flags from the
  // environment stay, as they do for the shell.
  if (geteuid() == 0)
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --no-sandbox");
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  QWebEngineView view;
  view.resize(1280, 820);
  view.load(QUrl::fromUserInput(QString::fromLocal8Bit(argv[1])));
  view.show();
  return QApplication::exec();
}
