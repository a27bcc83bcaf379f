// The yardstick of the start-up benchmark: one window with one web view that
// opens the address it is given, nothing else.
//   bench_minimal_webengine URL [--persistent]
// Qt's default profile, which the view uses, keeps nothing on disk (it is
// off the record). With --persistent the view gets a profile that keeps its
// storage and disk cache in folders of its own under $XDG_DATA_HOME and
// $XDG_CACHE_HOME, as the shell's does: the like-for-like comparison.
#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstring>

namespace {

QWebEngineProfile* persistent_profile(QObject* parent) {
  const QString data =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/bench-minimal";
  const QString cache =
      QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/bench-minimal";
  QDir().mkpath(data);
  QDir().mkpath(cache);
  auto* profile = new QWebEngineProfile(QStringLiteral("default"), parent);
  profile->setPersistentStoragePath(data);
  profile->setCachePath(cache);
  return profile;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool persistent = argc > 2 && std::strcmp(argv[2], "--persistent") == 0;
  // Chromium refuses to run as root with its sandbox; flags from the
  // environment stay, as they do for the shell.
  if (geteuid() == 0)
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --no-sandbox");
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  QWebEngineView view;
  if (persistent) view.setPage(new QWebEnginePage(persistent_profile(&application), &view));
  view.resize(1280, 820);
  view.load(QUrl::fromUserInput(QString::fromLocal8Bit(argv[1])));
  view.show();
  return QApplication::exec();
}
