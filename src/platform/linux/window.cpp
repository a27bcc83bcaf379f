// Windows with a web view on Qt widgets and Qt WebEngine.
#include "platform/window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "platform/linux/ipc.hpp"
#include "platform/linux/profile.hpp"
#include "platform/linux/shell_window.hpp"
#include "platform/linux/web_page.hpp"
#include "platform/linux/x11_window.hpp"
#include "platform/linux/x11_window_state.hpp"

namespace platform {

// --- the window's widget -------------------------------------------------------

ShellWindow::ShellWindow(AppState& state, std::string label) : state_(state), label_(std::move(label)) {}

// The record is looked up by label on each report; a window without a record or handler reports
// nothing.
void ShellWindow::report(WindowEventKind kind) {
  WindowRecord* record = find_window_record(state_, label_);
  if (record && record->event_handler) record->event_handler(WindowEvent{kind, {}});
}

// The handler may call the callback it gets with close_requested; if it does, the close is ignored
// and the window stays with its record intact.
void ShellWindow::closeEvent(QCloseEvent* event) {
  WindowRecord* record = find_window_record(state_, label_);
  bool prevented = false;
  if (record && record->event_handler)
    record->event_handler(WindowEvent{WindowEventKind::close_requested, [&] { prevented = true; }});
  if (prevented) {
    event->ignore();
    return;
  }
  event->accept();
  // Closed is gone: the record goes now, the widget with the next turn of the loop.
  std::unique_ptr<WindowRecord> closed;
  {
    std::lock_guard lock(state_.windows_mutex);
    auto found = state_.windows.find(label_);
    // The record is gone already, so this close was handled before.
    if (found == state_.windows.end()) return;
    closed = std::move(found->second);
    state_.windows.erase(found);
  }
  if (closed->page_link) closed->page_link->end();
  // Deletion waits for the loop because this runs inside the widget's own event handler.
  deleteLater();
  if (closed->event_handler) closed->event_handler(WindowEvent{WindowEventKind::destroyed, {}});
  end_when_last_window_closed(state_);
}

void ShellWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) {
    report(isActiveWindow() ? WindowEventKind::focused : WindowEventKind::unfocused);
  } else if (event->type() == QEvent::WindowStateChange) {
    // A maximize or restore moves the edges of a frameless window, so the resize grips are placed
    // again.
    place_resize_edges(*this, resize_edges);
    // The waiters are moved out before any of them runs. A waiter added while they run waits for
    // the next state change, not this one.
    auto waiters = std::move(state_waiters);
    state_waiters.clear();
    for (auto& then : waiters) then();
  }
}

void ShellWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // showEvent runs on every show, so the rule is applied again each time the window appears.
  if (!maximizable) forbid_maximize(*this, decorated);
}

void ShellWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place_resize_edges(*this, resize_edges);
}

// Four edges and four corners: eight grips, parented to the window so they are deleted with it.
void ShellWindow::add_resize_edges() {
  for (Qt::Edges edges : {Qt::Edges(Qt::LeftEdge), Qt::Edges(Qt::RightEdge), Qt::Edges(Qt::TopEdge),
                          Qt::Edges(Qt::BottomEdge), Qt::TopEdge | Qt::LeftEdge, Qt::TopEdge | Qt::RightEdge,
                          Qt::BottomEdge | Qt::LeftEdge, Qt::BottomEdge | Qt::RightEdge})
    resize_edges.push_back(new ResizeEdge(edges, this));  // owned by the window
  place_resize_edges(*this, resize_edges);
}

// --- building -------------------------------------------------------------------

namespace {

QColor to_qt(Rgba colour) { return QColor(colour.r, colour.g, colour.b, colour.a); }

const QString initialization_script_name = QStringLiteral("drav-initialization");

// The window's own initialization script, in place of any earlier one.
void put_initialization_script(QWebEnginePage& page, const std::string& source) {
  // Every script with this name is removed first, so repeated calls leave at most one; an empty
  // source only removes.
  for (const QWebEngineScript& old : page.scripts().find(initialization_script_name)) page.scripts().remove(old);
  if (source.empty()) return;
  QWebEngineScript script = top_frame_script(QString::fromStdString(source), QWebEngineScript::MainWorld);
  script.setName(initialization_script_name);
  page.scripts().insert(script);
}

void set_icon(QWidget& window, const std::optional<RgbaImage>& icon) {
  // A missing or zero-sized icon leaves the window's icon as it is.
  if (!icon || icon->width == 0 || icon->height == 0) return;
  // The QImage only points at the icon's pixels, four bytes each per row; copy() gives the pixmap
  // pixels of its own that outlive that buffer.
  QImage image(icon->rgba.data(), int(icon->width), int(icon->height), int(icon->width) * 4,
               QImage::Format_RGBA8888);
  window.setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
}

void paint_background(QWidget& window, Rgba colour, bool transparent) {
  // A transparent window gets no autofill, so the palette colour is set but not painted.
  if (transparent) window.setAttribute(Qt::WA_TranslucentBackground);
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, to_qt(colour));
  window.setPalette(palette);
  window.setAutoFillBackground(!transparent);
}

std::string initial_address(const WindowUrl& url) {
  if (const auto* local = std::get_if<LocalPage>(&url)) return local_page_url(local->path);
  return std::get<ExternalUrl>(url).url;
}

QUrl to_qurl(const std::string& address) { return QUrl::fromEncoded(QByteArray::fromStdString(address)); }

// The window's page with its bridge and scripts, shown in its view.
WebPage* make_page(AppState& state, WindowRecord& record, QWebEngineProfile* profile) {
  // The page is a child of the view. record.page points at it before the bridge is installed for
  // the record.
  auto* page = new WebPage(state, record.label, profile, record.window->view);
  page->setBackgroundColor(to_qt(record.options.background));
  record.page = page;
  install_command_bridge(state, record);
  put_initialization_script(*page, record.options.initialization_script);
  record.window->view->setPage(page);
  // A page that moves to a new renderer gets a new widget in the view,
  // which does not inherit the keyboard focus: hand it on while the window
  // is active.
  ShellWindow* window = record.window;
  QObject::connect(page, &QWebEnginePage::loadFinished, window, [window] {
    QWidget* proxy = window->view->focusProxy();
    if (window->isActiveWindow() && proxy && !proxy->hasFocus()) proxy->setFocus();
  });
  return page;
}

void size_window(QWidget& window, const WindowOptions& options) {
  const QSize inner(options.inner_size.width, options.inner_size.height);
  // A window that cannot be resized has its size fixed to the inner size, and the minimum size is
  // applied only when it can be resized.
  if (!options.resizable) {
    window.setFixedSize(inner);
  } else {
    window.resize(inner);
    if (options.min_inner_size)
      window.setMinimumSize(options.min_inner_size->width, options.min_inner_size->height);
  }
  if (!options.centered) return;
  // The screen under the cursor is tried first, then the primary one. With no screen at all, the
  // position is left as it is.
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect placed(QPoint(), window.size());
  // An 800x600 window on an available area of 1920x1040 at (0,0) is centred at (959,519), so its
  // top left goes to (560,220).
  placed.moveCenter(screen->availableGeometry().center());
  window.move(placed.topLeft());
}

ShellWindow* make_window(AppState& state, const WindowOptions& options) {
  auto* window = new ShellWindow(state, options.label);
  window->setWindowTitle(QString::fromStdString(options.title));
  if (!options.decorations) window->setWindowFlag(Qt::FramelessWindowHint);
  window->maximizable = options.maximizable;
  window->decorated = options.decorations;
  size_window(*window, options);
  set_icon(*window, state.context.default_window_icon);
  paint_background(*window, options.background, options.transparent);

  auto* layout = new QVBoxLayout(window);
  // With no margins, the view fills the whole window.
  layout->setContentsMargins(0, 0, 0, 0);
  window->view = new QWebEngineView(window);
  layout->addWidget(window->view);
  // Keys typed into the window go to the page from the first activation on.
  window->view->setFocus();
  // Grips are added only to frameless windows that can be resized.
  if (!options.decorations && options.resizable) window->add_resize_edges();
  return window;
}

// The longest a new window goes undrawn while its first page loads, for a
// page that neither paints nor ends its load sooner.
constexpr int first_paint_hold_ms = 1000;

// A window's first frames show only its background colour, and on software
// GL drawing them takes the event loop 100 to 300 ms: the loop that the
// engine's browser side runs on, while the first page is being fetched and
// committed. So a window shown with its first page draws nothing until that
// page has painted or loaded, or for a second at most; meanwhile the X
// server fills it with the same colour. A transparent window is drawn at
// once.
void hold_first_paint(WindowRecord& record) {
  // A transparent window returns at once, before updates are turned off.
  if (record.options.transparent) return;
  QPointer<ShellWindow> window = record.window;
  window->setUpdatesEnabled(false);
  set_window_background(*window, to_qt(record.options.background));
  // The first of the three triggers draws the window. The others find updates enabled and return,
  // and the QPointer covers a window that is already gone.
  auto release = [window] {
    if (!window || window->updatesEnabled()) return;
    set_window_background(*window, std::nullopt);
    window->setUpdatesEnabled(true);
  };
  // Each connection is single-shot and has the window as its context, so it is dropped after one
  // emission or when the window goes.
  QObject::connect(record.bridge, &CommandBridge::first_paint, window, release, Qt::SingleShotConnection);
  QObject::connect(record.page, &QWebEnginePage::loadFinished, window, release, Qt::SingleShotConnection);
  QTimer::singleShot(first_paint_hold_ms, window, release);
}

}  // namespace

// The new page uses the old page's profile and loads its URL; make_page repoints record.page and
// the view. The old page is deleted with the next turn of the loop.
void renew_page(AppState& state, WindowRecord& record) {
  WebPage* old = record.page;
  const QUrl address = old->url();
  make_page(state, record, old->profile())->load(address);
  old->deleteLater();
}

WindowRecord* find_window_record(AppState& state, std::string_view label) {
  std::lock_guard lock(state.windows_mutex);
  auto found = state.windows.find(label);
  // The pointer outlives the lock. It stays valid until closeEvent erases the record.
  return found == state.windows.end() ? nullptr : found->second.get();
}

void end_when_last_window_closed(AppState& state) {
  bool none_left = false;
  {
    std::lock_guard lock(state.windows_mutex);
    none_left = state.windows.empty() && state.popups.empty();
  }
  if (none_left) quit_loop(state, 0);
}

std::expected<Window, std::string> build_window(AppHandle app, WindowOptions options) {
  AppState& state = *app.raw();
  // Duplicate labels and profile errors are refused before any widget is made.
  if (find_window_record(state, options.label))
    return std::unexpected("a window labelled " + options.label + " exists already");
  auto profile = web_profile(state, options.browser_args);
  if (!profile) return std::unexpected(profile.error());

  auto record = std::make_unique<WindowRecord>();
  record->label = options.label;
  record->window = make_window(state, options);
  // The address and the visibility flags are read before the options move into the record.
  const std::string address = initial_address(options.url);
  const bool visible = options.visible;
  const bool minimized = options.minimized;
  record->options = std::move(options);
  make_page(state, *record, *profile);

  // A reference to the record in its map entry; moving the unique_ptr into the map leaves the
  // record itself in place.
  WindowRecord& placed = *record;
  {
    std::lock_guard lock(state.windows_mutex);
    // The record is in the map before the first load starts, so lookups by label made while the
    // page loads find it.
    state.windows.emplace(record->label, std::move(record));
  }
  placed.page->load(to_qurl(address));
  // Only a window shown normally has its first paint held; a minimized or hidden window is not
  // held.
  if (visible && minimized)
    placed.window->showMinimized();
  else if (visible) {
    hold_first_paint(placed);
    placed.window->show();
  }
  return Window(app, placed.label);
}

// The handle does not keep the window. After the window closes, its calls return "window ... is
// gone".
std::optional<Window> get_window(AppHandle app, const std::string& label) {
  AppState& state = *app.raw();
  std::lock_guard lock(state.windows_mutex);
  if (!state.windows.contains(label)) return std::nullopt;
  return Window(app, label);
}

// --- operations -------------------------------------------------------------------

namespace {

// Runs op on the window's record on the event-loop thread.
template <typename Result, typename Op>
std::expected<Result, std::string> with_record(AppHandle app, const std::string& label, Op op) {
  // The error stays in place when no record is found.
  std::expected<Result, std::string> result = std::unexpected("window " + label + " is gone");
  app.run_on_main_wait([&] {
    if (WindowRecord* record = find_window_record(*app.raw(), label)) {
      if constexpr (std::is_void_v<Result>) {
        op(*record);
        result = {};
      } else {
        result = op(*record);
      }
    }
  });
  return result;
}

// Changes the state without showing a hidden window.
void change_state(QWidget& window, Qt::WindowStates add, Qt::WindowStates remove) {
  // A maximized window that is minimized holds both states, so unminimize returns it to maximized.
  window.setWindowState((window.windowState() & ~remove) | add);
}

}  // namespace

std::expected<void, std::string> Window::show() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { r.window->show(); });
}
std::expected<void, std::string> Window::hide() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { r.window->hide(); });
}
std::expected<void, std::string> Window::unminimize() const {
  return with_record<void>(app_, label_,
                           [](WindowRecord& r) { change_state(*r.window, {}, Qt::WindowMinimized); });
}
std::expected<void, std::string> Window::minimize() const {
  return with_record<void>(app_, label_,
                           [](WindowRecord& r) { change_state(*r.window, Qt::WindowMinimized, {}); });
}
std::expected<void, std::string> Window::maximize() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) {
    // A window that cannot be maximized is left as it is, and the call still succeeds.
    if (r.options.maximizable) change_state(*r.window, Qt::WindowMaximized, {});
  });
}
std::expected<void, std::string> Window::unmaximize() const {
  return with_record<void>(app_, label_,
                           [](WindowRecord& r) { change_state(*r.window, {}, Qt::WindowMaximized); });
}
std::expected<void, std::string> Window::set_focus() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) {
    r.window->raise();
    r.window->activateWindow();
    r.window->view->setFocus();
  });
}
std::expected<void, std::string> Window::close() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { r.window->close(); });
}
std::expected<bool, std::string> Window::is_maximized() const {
  return with_record<bool>(app_, label_,
                           [](WindowRecord& r) -> bool { return managed_state(*r.window).maximized; });
}
std::expected<bool, std::string> Window::is_minimized() const {
  return with_record<bool>(app_, label_,
                           [](WindowRecord& r) -> bool { return managed_state(*r.window).minimized; });
}
std::expected<bool, std::string> Window::is_focused() const {
  return with_record<bool>(app_, label_, [](WindowRecord& r) -> bool { return r.window->isActiveWindow(); });
}
std::expected<void, std::string> Window::navigate(const std::string& url) const {
  return with_record<void>(app_, label_, [&url](WindowRecord& r) { r.page->load(to_qurl(url)); });
}
// The urgency hint, which Qt clears when the window is next activated.
std::expected<void, std::string> Window::request_user_attention() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { QApplication::alert(r.window, 0); });
}

// X11 has no way to keep one window out of another client's grabs.
std::expected<void, std::string> Window::set_capture_excluded(bool) const {
  return std::unexpected(std::string("windows cannot be kept out of screen captures on X11"));
}

std::expected<void, std::string> Window::set_initialization_script(std::string script) const {
  return with_record<void>(app_, label_, [&script](WindowRecord& r) {
    // Kept in the options, so a page made later by renew_page gets the same script.
    r.options.initialization_script = std::move(script);
    put_initialization_script(*r.page, r.options.initialization_script);
  });
}

std::expected<std::string, std::string> Window::url() const {
  return with_record<std::string>(app_, label_,
                                  [](WindowRecord& r) -> std::string { return r.page->address(); });
}
std::expected<void, std::string> Window::on_window_event(
    std::function<void(const WindowEvent&)> handler) const {
  return with_record<void>(app_, label_,
                           [&handler](WindowRecord& r) { r.event_handler = std::move(handler); });
}

void Window::after_state_change(std::function<void()> then, std::chrono::milliseconds timeout) const {
  AppHandle app = app_;
  app.run_on_main([app, label = label_, then = std::move(then), timeout]() mutable {
    WindowRecord* record = find_window_record(*app.raw(), label);
    // With no window, then runs at once, on the event-loop thread.
    if (!record) return then();
    // Whichever comes first, the change or the time-out, answers; once.
    auto once = std::make_shared<std::function<void()>>(std::move(then));
    auto fire = [once] {
      if (auto run = std::exchange(*once, nullptr)) run();
    };
    record->window->state_waiters.push_back(fire);
    // The timer has the window as its context, so it does not fire once the window is deleted.
    QTimer::singleShot(timeout, record->window, fire);
  });
}

std::expected<void, std::string> Window::eval(std::string script) const {
  AppHandle app = app_;
  // Queued without waiting, so success is returned even when the window has gone; the script's
  // result is not used.
  app.run_on_main([app, label = label_, script = std::move(script)] {
    if (WindowRecord* record = find_window_record(*app.raw(), label))
      record->page->runJavaScript(QString::fromStdString(script));
  });
  return {};
}

std::expected<void, std::string> Window::eval_in_commanding_page(std::string script) const {
  AppHandle app = app_;
  app.run_on_main([app, label = label_, script = std::move(script)] {
    AppState& state = *app.raw();
    WindowRecord* record = find_window_record(state, label);
    if (!record || !record->bridge || !state.authority) return;
    const PageAddress& page = record->bridge->page_address();
    // The script runs only for a page whose address is admitted for some command. A page with an
    // opaque origin, which reads "null", is skipped below.
    if (!page.parsed || !state.authority->admits_any_command(label, page)) return;
    const std::string origin = page.parsed->origin();
    if (origin == "null") return;
    // The document may have moved on by the time the script runs.
    const std::string guarded =
        "if(self.origin===" + compact_json(nlohmann::json(origin)) + "){" + script + "}";
    record->page->runJavaScript(QString::fromStdString(guarded));
  });
  return {};
}

}  // namespace platform
