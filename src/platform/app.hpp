// The application: builder, plugins, event loop, shared state and endings.
#pragma once

#include <any>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/context.hpp"
#include "platform/fatal.hpp"

namespace platform {

struct AppState;

// A cheap, copyable reference to the one application of the process. Every
// member may be called from any thread unless it says otherwise.
class AppHandle {
 public:
  explicit AppHandle(AppState* state) : state_(state) {}

  const PackagedContext& context() const;

  // Ends the event loop, runs the platform's clean-up and exits with code.
  void exit(int code) const;
  // Clean-up, then starts this executable again with the same arguments and
  // exits with code 0 whether or not the start succeeded.
  [[noreturn]] void restart() const;
  // Adds work to the clean-up that exit and restart run, and that runs when
  // the event loop ends; the last added runs first. Event-loop thread only.
  void at_exit(std::function<void()> cleanup) const;

  // Runs work on the event-loop thread: at once when called there, posted
  // otherwise. run_on_main_wait returns when the work has run.
  void run_on_main(std::function<void()> work) const;
  void run_on_main_wait(std::function<void()> work) const;
  // Queues work behind what the event loop already holds, even when called
  // on the event-loop thread (before the application exists, as
  // run_on_main): a long job cut into such pieces lets the loop run in
  // between.
  void run_later(std::function<void()> work) const;
  bool on_main_thread() const;

  // One shared value per type: a second registration is ignored.
  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(std::type_index(typeid(T)), std::move(value));
  }
  // The registered value; fatal when none is registered yet.
  template <typename T>
  T& state() const;

  AppState* raw() const { return state_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  void* find_state(std::type_index type) const;

  AppState* state_;
};

template <typename T>
constexpr std::string_view type_name() {
  std::string_view name = __PRETTY_FUNCTION__;
  const auto start = name.find("T = ") + 4;
  return name.substr(start, name.find_first_of(";]", start) - start);
}

template <typename T>
T& AppHandle::state() const {
  if (void* found = find_state(std::type_index(typeid(T)))) return *static_cast<T*>(found);
  fatal(std::string("state() called before manage() for ").append(type_name<T>()));
}

// A plugin is initialised while the application is built, in registration order.
struct Plugin {
  std::string name;
  std::function<std::expected<void, std::string>(AppHandle)> init;
};

struct Invoke;
// Handles the admitted page commands (platform/commands.hpp).
using CommandHandler = std::function<bool(Invoke& call)>;

// Adds a capability to the access tables for the rest of the run.
struct Capability;
std::expected<void, std::string> grant_capability(AppHandle app, Capability capability);

// Runs work once on the event-loop thread when the first load of window
// label's page has ended, loaded or failed, or when ceiling has passed
// first; on the next turn of the loop when no such window exists. For work
// that the first page need not wait for. Event-loop thread only.
void after_first_load(AppHandle app, std::string_view label, std::chrono::milliseconds ceiling,
                      std::function<void()> work);

// Hands the free pages the heap still holds back to the system, once delay
// has passed, on a thread of its own: start-up frees much of what it
// allocated, and the allocator keeps it. Event-loop thread only.
void release_free_heap(AppHandle app, std::chrono::milliseconds delay);

// Set-up hook: runs once on the event-loop thread when the loop starts.
using SetupHook = std::function<std::expected<void, std::string>(AppHandle)>;

class App;

class AppBuilder {
 public:
  AppBuilder& plugin(Plugin plugin);
  AppBuilder& command_handler(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);
  // Initialises the toolkit and the plugins (a second instance ends here).
  std::expected<App, std::string> build(PackagedContext context);

 private:
  std::vector<Plugin> plugins_;
  CommandHandler command_handler_;
  SetupHook setup_;
  friend class App;
};

class App {
 public:
  AppHandle handle() const { return AppHandle(state_); }
  // Hands the calling thread to the event loop for the rest of the process.
  [[noreturn]] void run();

 private:
  explicit App(AppState* state) : state_(state) {}
  AppState* state_;
  friend class AppBuilder;
};

}  // namespace platform
