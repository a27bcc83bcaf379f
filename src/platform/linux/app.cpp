// The application on Qt: the event loop is QApplication's on the first thread.
#include <glib.h>
#include <malloc.h>
#include <unistd.h>
#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineUrlScheme>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/app.hpp"
#include "platform/linux/app_state.hpp"
#include "platform/linux/web_page.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace platform {

const PackagedContext& AppHandle::context() const { return state_->context; }

bool AppHandle::on_main_thread() const { return std::this_thread::get_id() == state_->main_thread; }

void AppHandle::run_on_main(std::function<void()> work) const {
  if (on_main_thread()) {
    work();
    return;
  }
  if (QCoreApplication* application = state_->application) {
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
    return;
  }
  // Before the application exists only GLib's loop, which Qt's runs later, can take it.
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void AppHandle::run_later(std::function<void()> work) const {
  if (QCoreApplication* application = state_->application) {
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
    return;
  }
  run_on_main(std::move(work));
}

void AppHandle::run_on_main_wait(std::function<void()> work) const {
  if (on_main_thread()) {
    work();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  run_on_main([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(state_->states_mutex);
  return state_->states.try_emplace(type, std::move(value)).second;
}

void* AppHandle::find_state(std::type_index type) const {
  std::lock_guard lock(state_->states_mutex);
  auto found = state_->states.find(type);
  return found == state_->states.end() ? nullptr : found->second.get();
}

void after_first_load(AppHandle app, std::string_view label, std::chrono::milliseconds ceiling,
                      std::function<void()> work) {
  AppState& state = *app.raw();
  WindowRecord* record = find_window_record(state, label);
  if (!record || !record->page) {
    app.run_later(std::move(work));
    return;
  }
  // Whichever comes first runs the work; the other finds it gone. The time
  // limit is the application's, so a page replaced meanwhile (its renderer
  // ended) does not take the work with it.
  auto once = std::make_shared<std::function<void()>>(std::move(work));
  auto fire = [once] {
    if (auto run = std::exchange(*once, nullptr)) run();
  };
  QObject::connect(
      record->page, &QWebEnginePage::loadFinished, record->page, [fire](bool) { fire(); },
      Qt::SingleShotConnection);
  QTimer::singleShot(ceiling, state.application, fire);
}

void release_free_heap(AppHandle app, std::chrono::milliseconds delay) {
  QTimer::singleShot(delay, app.raw()->application,
                     [] { (void)try_start_thread("drav-heap-trim", [] { malloc_trim(0); }); });
}

std::expected<void, std::string> grant_capability(AppHandle app, Capability capability) {
  return app.raw()->authority->add_capability(std::move(capability));
}

void run_cleanups(AppState& state) {
  auto cleanups = std::move(state.cleanups);
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
}

void quit_loop(AppState& state, int code) {
  state.exit_code = code;
  if (state.loop_running) QCoreApplication::exit(code);
}

[[noreturn]] static void exit_now(AppState& state, int code) {
  run_cleanups(state);
  std::fflush(nullptr);
  _exit(code);
}

void AppHandle::exit(int code) const {
  AppState* state = state_;
  run_on_main([state, code] {
    if (state->loop_running)
      quit_loop(*state, code);
    else
      exit_now(*state, code);
  });
}

void AppHandle::restart() const {
  AppState* state = state_;
  auto args = process_arguments();
  run_cleanups(*state);
  if (!args.empty()) {
    args[0] = executable_path().value_or(args[0]);
    spawn_detached(args);
  }
  std::fflush(nullptr);
  _exit(0);
}

void AppHandle::at_exit(std::function<void()> cleanup) const {
  state_->cleanups.push_back(std::move(cleanup));
}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::command_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

namespace {

// Windows of X11 only, whatever the user's environment names for Qt
// programs in general (wayland, on many Wayland sessions): global input and
// capture need an X client.
void prefer_x11() { setenv("QT_QPA_PLATFORM", "xcb", 1); }

// The local asset scheme must be known before the application object exists.
void register_local_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(local_asset_scheme.data(), qsizetype(local_asset_scheme.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

std::expected<void, std::string> make_application(AppState& state) {
  prefer_x11();
  // Qt ends the process when its platform cannot start: say why first.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display)
    return std::unexpected(std::string("cannot open the display"));
  register_local_scheme();
  // Qt keeps argc and argv for the application's life. Only the program
  // name: the rest are the program's own (invite links), not Qt's options.
  static std::string program = process_arguments().empty() ? "drav_desktop" : process_arguments()[0];
  static int argc = 1;
  static char* argv[] = {program.data(), nullptr};
  QCoreApplication::setApplicationName(QString::fromStdString(state.context.config.identifier));
  auto* application = new QApplication(argc, argv);  // lives as long as the process
  if (!QGuiApplication::primaryScreen()) return std::unexpected(std::string("cannot open the display"));
  // The platform ends the loop itself once no window exists: a hidden
  // window is still open.
  QApplication::setQuitOnLastWindowClosed(false);
  state.application = application;
  return {};
}

}  // namespace

std::expected<App, std::string> AppBuilder::build(PackagedContext context) {
  auto* state = new AppState();  // lives as long as the process
  state->context = std::move(context);
  state->plugins = std::move(plugins_);
  state->setup = std::move(setup_);
  state->command_handler = std::move(command_handler_);
  state->authority = std::make_unique<RuntimeAuthority>(state->context.access);
  state->main_thread = std::this_thread::get_id();

  // Plugins first: a second instance hands over before it needs a display.
  AppHandle handle(state);
  for (auto& plugin : state->plugins) {
    if (!plugin.init) continue;
    if (auto ready = plugin.init(handle); !ready)
      return std::unexpected("plugin " + plugin.name + ": " + ready.error());
  }
  if (auto made = make_application(*state); !made) return std::unexpected(made.error());
  return App(state);
}

void App::run() {
  AppState* state = state_;
  // The first event of the loop.
  QTimer::singleShot(0, state->application, [state] {
    if (!state->setup) return;
    if (auto ready = state->setup(AppHandle(state)); !ready)
      fatal("failed to run the set-up hook: " + ready.error());
  });
  state->loop_running = true;
  state->exit_code = QApplication::exec();
  state->loop_running = false;
  exit_now(*state, state->exit_code);
}

}  // namespace platform
