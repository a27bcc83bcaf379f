// The application on GTK: the event loop is GTK's main loop on the first thread.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>

#include "platform/app.hpp"
#include "platform/linux/app_state.hpp"
#include "platform/process.hpp"

namespace platform {

const PackagedContext& AppHandle::context() const { return state_->context; }

bool AppHandle::on_main_thread() const { return std::this_thread::get_id() == state_->main_thread; }

void AppHandle::run_on_main(std::function<void()> work) const {
  if (on_main_thread()) {
    work();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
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

std::expected<void, std::string> grant_capability(AppHandle app, Capability capability) {
  return app.raw()->authority->add_capability(std::move(capability));
}

void run_cleanups(AppState& state) {
  auto cleanups = std::move(state.cleanups);
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
}

void quit_loop(AppState& state, int code) {
  state.exit_code = code;
  if (state.loop_running) gtk_main_quit();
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
  // Windows of X11 only: global input and capture need it.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  g_set_prgname(state->context.config.identifier.c_str());
  g_set_application_name(state->context.config.product_name.c_str());
  return App(state);
}

void App::run() {
  AppState* state = state_;
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* state = static_cast<AppState*>(data);
        if (state->setup) {
          if (auto ready = state->setup(AppHandle(state)); !ready)
            fatal("failed to run the set-up hook: " + ready.error());
        }
        return G_SOURCE_REMOVE;
      },
      state, nullptr);
  state->loop_running = true;
  gtk_main();
  state->loop_running = false;
  exit_now(*state, state->exit_code);
}

}  // namespace platform
