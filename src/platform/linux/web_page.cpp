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

#include <algorithm>

#include "platform/linux/ipc.hpp"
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

// Asks the user, naming the origin that asks; the answer goes to the page
// if it still exists.
void ask_user(QWidget* parent, QWebEnginePage* page, const QUrl& origin, QWebEnginePage::Feature feature) {
  auto parsed = url::parse(origin.toString(QUrl::FullyEncoded).toStdString());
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

// What the engine shows itself; any other scheme would go to the desktop.
bool loads_inside(const url::Url& target) {
  return target.scheme == "about" || target.scheme == "data" || target.scheme == "blob" ||
         target.scheme == local_asset_scheme;
}

bool loads_in_a_frame(const url::Url& target) {
  return target.scheme == "http" || target.scheme == "https" || loads_inside(target);
}

// A popup's page: no scripts and no command bridge of the shell's, no
// popups of its own, no desktop handlers; its top-level navigations go
// through its opener window's guard for popups.
class PopupPage : public QWebEnginePage {
 public:
  PopupPage(PopupNavigationHook guard, std::string opener_origin, QWebEngineProfile* profile, QObject* parent)
      : QWebEnginePage(profile, parent), guard_(std::move(guard)), opener_origin_(std::move(opener_origin)) {
    settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  }

 protected:
  bool acceptNavigationRequest(const QUrl& address, NavigationType, bool is_main_frame) override {
    auto target = url::parse(address_text(address));
    if (!target || !loads_in_a_frame(*target)) return false;
    if (!is_main_frame) return true;
    if (!guard_) return target->scheme == "about";
    return guard_(*target, opener_origin_);
  }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {
  }

 private:
  PopupNavigationHook guard_;
  std::string opener_origin_;
};

// An allowed new window: the engine's own popup, with a page of its own.
void open_popup(AppState& state, QWebEngineNewWindowRequest& request, QWebEngineProfile* profile,
                PopupNavigationHook guard, std::string opener_origin) {
  auto* window = new QWidget();
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->resize(800, 600);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(window);
  auto* page = new PopupPage(std::move(guard), std::move(opener_origin), profile, view);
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

// No more popups than this are open at once, whoever opened them.
constexpr std::size_t most_popups_open = 3;

std::size_t popups_open(AppState& state) {
  std::lock_guard lock(state.windows_mutex);
  return state.popups.size();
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
  // The engine opens a popup only for a page's user activation, one per
  // activation; without one the request never reaches the shell.
  settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  connect(this, &QWebEnginePage::newWindowRequested, this,
          [this](QWebEngineNewWindowRequest& request) { on_new_window(request); });
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) { on_permission(origin, feature); });
  connect(this, &QWebEnginePage::renderProcessTerminated, this, [this] { on_renderer_ended(); });
  connect(this, &QWebEnginePage::loadingChanged, this,
          [this](const QWebEngineLoadingInfo& loading) { on_loading_changed(loading); });
  connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& address) { on_committed(address); });
}

std::string address_text(const QUrl& address) { return address.toString(QUrl::FullyEncoded).toStdString(); }

std::string WebPage::address() const { return address_text(url()); }

PermissionState WebPage::ask(const std::optional<std::string>& page,
                             const std::optional<std::string>& requester, PermissionKind kind) const {
  WindowRecord* found = record();
  if (!found || !found->options.on_permission) return PermissionState::default_;
  return found->options.on_permission(page, requester, kind);
}

// Autoplay and clipboard reading are settings of the page, not requests:
// each navigation decides them for the page it goes to.
void WebPage::apply_page_policies(const std::string& target) {
  const std::optional<std::string> page = target;
  const bool autoplay = ask(page, page, PermissionKind::autoplay) == PermissionState::allow;
  const bool clipboard = ask(page, page, PermissionKind::clipboard_read) == PermissionState::allow;
  settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, !autoplay);
  settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, clipboard);
  settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, clipboard);
}

// A sub-frame never starts a desktop handler: it loads what the engine
// shows itself. The top frame's navigations go through the window's guard,
// told who started them.
bool WebPage::acceptNavigationRequest(const QUrl& address, NavigationType type, bool is_main_frame) {
  auto target = url::parse(address_text(address));
  if (!target) return false;
  if (!is_main_frame) return loads_in_a_frame(*target);
  // An about: page is judged once committed (on_committed).
  if (target->scheme == "about") {
    apply_page_policies(target->href());
    return true;
  }
  WindowRecord* found = record();
  if (found && found->options.on_navigation) {
    CommandBridge* bridge = found->bridge;
    const bool announced =
        bridge && target->scheme == local_asset_scheme && bridge->take_announcement(target->href());
    Navigation navigation{*target, type == NavigationTypeTyped, announced,
                          [bridge] { return bridge && bridge->take_user_activation(); }};
    if (!found->options.on_navigation(navigation)) return false;
  }
  if (!loads_in_a_frame(*target)) return false;
  apply_page_policies(target->href());
  return true;
}

// The engine commits about: pages in the top frame without asking the
// navigation hook, whoever started them: the guard sees each once it is in,
// and a page it refuses is replaced by the page the window showed before.
// (A frame of another origin that sends the window to about:blank would
// otherwise own the window's document.)
void WebPage::on_committed(const QUrl& address) {
  auto target = url::parse(address_text(address));
  const bool about = target && target->scheme == "about";
  if (!about) {
    if (target) last_page_ = address;
    return;
  }
  WindowRecord* found = record();
  if (!found || !found->options.on_navigation) return;
  CommandBridge* bridge = found->bridge;
  const bool announced = bridge && bridge->take_announcement(target->href());
  const Navigation navigation{*target, false, announced, [] { return false; }};
  if (!found->options.on_navigation(navigation) && last_page_.isValid()) load(last_page_);
}

// Only a request made with a user activation is put to the guard, and no
// more than a few popups are open at once.
void WebPage::on_new_window(QWebEngineNewWindowRequest& request) {
  WindowRecord* found = record();
  auto target = url::parse(address_text(request.requestedUrl()));
  if (!found || !target || !request.isUserInitiated()) return;
  CommandBridge* bridge = found->bridge;
  const Navigation asked{*target, false, false,
                         [bridge] { return bridge && bridge->take_user_activation(); }};
  const NewWindowResponse response =
      found->options.on_new_window ? found->options.on_new_window(asked) : NewWindowResponse::allow;
  if (response != NewWindowResponse::allow || popups_open(state_) >= most_popups_open) return;
  auto opener = url::parse(address());
  open_popup(state_, request, profile(), found->options.on_popup_navigation,
             opener ? opener->origin() : std::string("null"));
}

// Decided by the origin of the frame that asks, in the window's page.
void WebPage::on_permission(const QUrl& origin, Feature feature) {
  const std::optional<std::string> page = address();
  const std::optional<std::string> requester = address_text(origin);
  std::vector<PermissionState> states;
  for (PermissionKind kind : kinds_of(feature)) states.push_back(ask(page, requester, kind));
  if (std::ranges::all_of(states, [](PermissionState state) { return state == PermissionState::allow; })) {
    setFeaturePermission(origin, feature, PermissionGrantedByUser);
    return;
  }
  if (std::ranges::any_of(states, [](PermissionState state) { return state == PermissionState::deny; })) {
    setFeaturePermission(origin, feature, PermissionDeniedByUser);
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
