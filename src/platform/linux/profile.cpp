#include "platform/linux/profile.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>
#include <QApplication>
#include <QBuffer>
#include <QLoggingCategory>
#include <QWebEngineNotification>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

#include <cerrno>
#include <cstring>

#include "platform/notification.hpp"

namespace platform {
namespace {

// Serves the asset table on the local asset origin; any other host or name
// finds nothing.
class LocalAssets : public QWebEngineUrlSchemeHandler {
 public:
  LocalAssets(AppState& state, QObject* parent) : QWebEngineUrlSchemeHandler(parent), state_(state) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl& address = job->requestUrl();
    std::optional<Asset> asset;
    if (address.host() == QLatin1String(local_asset_host.data(), qsizetype(local_asset_host.size())) &&
        state_.context.assets.find)
      asset = state_.context.assets.find(address.path(QUrl::FullyEncoded).toStdString());
    if (!asset) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* body = new QBuffer(job);  // the job deletes it with itself
    body->setData(reinterpret_cast<const char*>(asset->bytes.data()), qsizetype(asset->bytes.size()));
    body->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(asset->content_type), body);
  }

 private:
  AppState& state_;
};

std::expected<void, std::string> make_folder(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) == 0) return {};
  return std::unexpected("cannot create the web view's data folder " + path + ": " + std::strerror(errno));
}

// Chromium reads its switches once, when the first profile is made.
//
// The engine starts two zygotes by default: the sandboxed one, from which
// renderers fork, and an unsandboxed one for the few helper processes that
// set up a sandbox of their own after the fork (audio, say). The browser side
// waits for both to boot before the first page can load, and the second
// holds some 8 MiB of its own for the life of the process. Without it those
// helpers start as processes of their own, with the same sandbox, the first
// time one is needed.
void pass_browser_arguments(const std::string& browser_args) {
  std::string flags = browser_args + " --no-unsandboxed-zygote";
  if (const char* own = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"); own && *own) flags = flags + " " + own;
  // Chromium refuses to run as root with its sandbox.
  if (geteuid() == 0) flags += " --no-sandbox";
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

}  // namespace

std::expected<QWebEngineProfile*, std::string> web_profile(AppState& state, const std::string& browser_args) {
  if (state.profile) return state.profile;
  const std::string& id = state.context.config.identifier;
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + id + "/webview";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
  if (auto made = make_folder(data_dir); !made) return std::unexpected(made.error());
  if (auto made = make_folder(cache_dir); !made) return std::unexpected(made.error());
  pass_browser_arguments(browser_args);
  // The engine's start-up report is not the program's to print.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));

  auto* profile = new QWebEngineProfile(QStringLiteral("default"), state.application);
  profile->setPersistentStoragePath(QString::fromStdString(data_dir));
  profile->setCachePath(QString::fromStdString(cache_dir));
  profile->installUrlSchemeHandler(
      QByteArray(local_asset_scheme.data(), qsizetype(local_asset_scheme.size())),
      new LocalAssets(state, profile));
  AppHandle app(&state);
  profile->setNotificationPresenter([app](std::unique_ptr<QWebEngineNotification> notification) {
    show_notification(app, notification->title().toStdString(), notification->message().toStdString(), {});
  });
  state.profile = profile;
  return profile;
}

}  // namespace platform
