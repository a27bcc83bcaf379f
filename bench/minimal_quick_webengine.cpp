// The start-up benchmark's yardstick drawn the other way Qt WebEngine offers: one Qt Quick
// window with the engine's Qt Quick view, which the scene graph draws on a render thread of its
// own, off the thread that runs the engine's browser side.
//   bench_minimal_quick_webengine URL
// Qt's default profile, as bench_minimal_webengine's. Needs the QtQuick and QtWebEngine QML
// modules at run time (bench/deps.sh).
#include <unistd.h>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (geteuid() == 0)
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --no-sandbox");
  QtWebEngineQuick::initialize();
  int qt_argc = 1;
  QGuiApplication application(qt_argc, argv);
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport QtWebEngine\nWebEngineView { anchors.fill: parent }\n", QUrl());
  auto* view = qobject_cast<QQuickItem*>(component.create());
  if (view == nullptr) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }
  QQuickWindow window;
  window.resize(1280, 820);
  view->setParentItem(window.contentItem());
  view->setProperty("url", QUrl::fromUserInput(QString::fromLocal8Bit(argv[1])));
  window.show();
  return QGuiApplication::exec();
}
