#include "platform/linux/web_page.hpp"

#include <QMessageBox>
#include <QWebEngineLoadingInfo>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "platform/linux/shell_window.hpp"

#include "url/url.hpp"

namespace platform {
namespace {

std::vector<PermissionKind> kinds_of(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
      return {PermissionKind::microphone};
    case QWebEnginePage::MediaVideoCapture:
      return {PermissionKind::camera};
    case QWebEnginePage::MediaAudioVideoCapture:
      return {PermissionKind::microphone, PermissionKind::camera};
    case QWebEnginePage::Notifications:
      return {PermissionKind::notifications};
    case QWebEnginePage::Geolocation:
      return {PermissionKind::geolocation};
    default:
      return {PermissionKind::unknown};
  }
}

const char* describe(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
      return "use your microphone";
    case QWebEnginePage::MediaVideoCapture:
      return "use your camera";
    case QWebEnginePage::MediaAudioVideoCapture:
      return "use your camera and microphone";
    case QWebEnginePage::Notifications:
      return "show notifications";
    case QWebEnginePage::Geolocation:
      return "know your location";
    case QWebEnginePage::MouseLock:
      return "lock your pointer";
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
      return "share your screen";
  }
  return "use a feature of this computer";
}

// Asks the user; the answer goes to the page if it still exists.
void ask_user(QWidget* parent, QWebEnginePage* page, const QUrl& origin, QWebEnginePage::Feature feature) {
  auto parsed = url::parse(page->url().toString(QUrl::FullyEncoded).toStdString());
  std::string who = parsed ? parsed->origin() : std::string();
  if (who.empty() || who == "null") who = "This page";
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("DRAV"),
                              QString::fromStdString(who + " wants to " + describe(feature) + "."),
                              QMessageBox::NoButton, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->addButton(QStringLiteral("Deny"), QMessageBox::RejectRole);
  QPushButton* allow = box->addButton(QStringLiteral("Allow"), QMessageBox::AcceptRole);
  QPointer<QWebEnginePage> target(page);
  QObject::connect(box, &QMessageBox::finished, box, [box, allow, target, origin, feature](int) {
    if (!target) return;
    const bool allowed = box->clickedButton() == allow;
    target->setFeaturePermission(
        origin, feature,
        allowed ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
  });
  box->open();
}

// An allowed new window: the engine's own popup, with a page of its own that
// has no scripts and no command bridge of the shell's.
void open_popup(AppState& state, QWebEngineNewWindowRequest& request, QWebEngineProfile* profile) {
  auto* window = new QWidget();
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->resize(800, 600);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(window);
  auto* page = new QWebEnginePage(profile, view);
  view->setPage(page);
  layout->addWidget(view);
  QObject::connect(page, &QWebEnginePage::windowCloseRequested, window, &QWidget::close);
  // The shell grants a popup nothing by itself: the user decides.
  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [window, page](const QUrl& origin, QWebEnginePage::Feature feature) {
                     ask_user(window, page, origin, feature);
                   });
  {
    std::lock_guard lock(state.windows_mutex);
    state.popups.push_back(window);
  }
  QObject::connect(window, &QObject::destroyed, [&state, window] {
    {
      std::lock_guard lock(state.windows_mutex);
      std::erase(state.popups, window);
    }
    end_when_last_window_closed(state);
  });
  request.openIn(page);
  window->show();
}

// What the engine shows itself; any other scheme would go to the desktop.
bool loads_inside(const url::Url& target) {
  return target.scheme == "about" || target.scheme == "data" || target.scheme == "blob" ||
         target.scheme == local_asset_scheme;
}

}  // namespace

QWebEngineScript top_frame_script(QString source, quint32 world) {
  QWebEngineScript script;
  script.setSourceCode(std::move(source));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setRunsOnSubFrames(false);
  script.setWorldId(world);
  return script;
}

WebPage::WebPage(AppState& state, std::string label, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), state_(state), label_(std::move(label)) {
  // Addresses of schemes the engine does not load itself (mailto:) come to
  // the navigation hook like any other, whoever started them; the engine
  // hands none to the desktop on its own.
  settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
  connect(this, &QWebEnginePage::newWindowRequested, this,
          [this](QWebEngineNewWindowRequest& request) { on_new_window(request); });
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) { on_permission(origin, feature); });
  connect(this, &QWebEnginePage::renderProcessTerminated, this, [this] { on_renderer_ended(); });
  connect(this, &QWebEnginePage::loadingChanged, this,
          [this](const QWebEngineLoadingInfo& loading) { on_loading_changed(loading); });
}

std::string address_text(const QUrl& address) { return address.toString(QUrl::FullyEncoded).toStdString(); }

std::string WebPage::address() const { return address_text(url()); }

PermissionState WebPage::ask(const std::optional<std::string>& page, PermissionKind kind) const {
  WindowRecord* found = record();
  if (!found || !found->options.on_permission) return PermissionState::default_;
  return found->options.on_permission(page, kind);
}

// Autoplay and clipboard reading are settings of the page, not requests:
// each navigation decides them for the page it goes to.
void WebPage::apply_page_policies(const std::string& target) {
  const bool autoplay = ask(target, PermissionKind::autoplay) == PermissionState::allow;
  const bool clipboard = ask(target, PermissionKind::clipboard_read) == PermissionState::allow;
  settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, !autoplay);
  settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, clipboard);
  settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, clipboard);
}

// Sub-frames load what they load: the guard is the top-level page's.
bool WebPage::acceptNavigationRequest(const QUrl& address, NavigationType, bool is_main_frame) {
  if (!is_main_frame) return true;
  auto target = url::parse(address.toString(QUrl::FullyEncoded).toStdString());
  if (!target) return false;
  WindowRecord* found = record();
  if (found && found->options.on_navigation && !found->options.on_navigation(*target)) return false;
  if (target->scheme != "http" && target->scheme != "https" && !loads_inside(*target)) return false;
  apply_page_policies(target->href());
  return true;
}

void WebPage::on_new_window(QWebEngineNewWindowRequest& request) {
  WindowRecord* found = record();
  auto target = url::parse(request.requestedUrl().toString(QUrl::FullyEncoded).toStdString());
  if (!found || !target) return;
  const NewWindowResponse response =
      found->options.on_new_window ? found->options.on_new_window(*target) : NewWindowResponse::allow;
  if (response == NewWindowResponse::allow) open_popup(state_, request, profile());
}

void WebPage::on_permission(const QUrl& origin, Feature feature) {
  const std::optional<std::string> page = address();
  bool allowed = true;
  for (PermissionKind kind : kinds_of(feature))
    allowed = allowed && ask(page, kind) == PermissionState::allow;
  if (allowed) {
    setFeaturePermission(origin, feature, PermissionGrantedByUser);
    return;
  }
  WindowRecord* found = record();
  ask_user(found ? found->window : nullptr, this, origin, feature);
}

// A renderer that crashed or was killed leaves a dead page. It is replaced
// by a new page on the same address, made as the window's first one was: a
// reload of the dead page itself sometimes comes up without the page's
// scripts on Qt 6.4, and so without its command bridge.
void WebPage::on_renderer_ended() {
  WindowRecord* found = record();
  if (!found) return;
  if (found->page_link) found->page_link->end();
  QTimer::singleShot(0, found->window, [&state = state_, label = label_] {
    if (WindowRecord* again = find_window_record(state, label)) renew_page(state, *again);
  });
}

namespace {

// The engine's own network error codes: a time-out outside a connection
// (ERR_TIMED_OUT) counts as one of its internal errors.
constexpr int engine_timed_out = -7;

// The address could not be reached: a failure before any server answered,
// not a page the server sent (an HTTP error loads like any page) nor a
// load that was cancelled or replaced by another one.
bool unreachable(const QWebEngineLoadingInfo& loading) {
  if (loading.status() != QWebEngineLoadingInfo::LoadFailedStatus) return false;
  switch (loading.errorDomain()) {
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
    case QWebEngineLoadingInfo::CertificateErrorDomain:
    case QWebEngineLoadingInfo::DnsErrorDomain:
      return true;
    case QWebEngineLoadingInfo::InternalErrorDomain:
      return loading.errorCode() == engine_timed_out;
    default:
      return false;
  }
}

}  // namespace

void WebPage::on_loading_changed(const QWebEngineLoadingInfo& loading) {
  if (!unreachable(loading)) return;
  WindowRecord* found = record();
  if (found && found->options.on_unreachable) found->options.on_unreachable(address_text(loading.url()));
}

}  // namespace platform
