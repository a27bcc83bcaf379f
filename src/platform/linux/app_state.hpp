// The Linux application's internal state, shared by the files of this folder.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/acl.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "platform/window.hpp"

namespace platform {

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK until destroyed
  WebKitWebView* web_view = nullptr;
  WindowOptions options;  // hooks stay here for the window's life
  std::function<void(const WindowEvent&)> event_handler;

  // The page loaded now: counted up at each load, with the secret its
  // command bridge sent first and the callbacks it registered since.
  std::uint64_t page_generation = 0;
  std::string page_secret;
  std::set<std::uint32_t> live_callbacks;
  // The platform's web process extension runs in the page's process.
  bool web_extension_ready = false;
};

struct AppState {
  PackagedContext context;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler command_handler;
  std::unique_ptr<RuntimeAuthority> authority;
  std::thread::id main_thread;

  std::mutex states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // Written on the event-loop thread; looked up from any thread.
  std::mutex windows_mutex;
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows;

  WebKitWebContext* web_context = nullptr;
  // Windows the web views opened themselves; they count as open windows.
  std::vector<GtkWidget*> popups;

  // Named application events and their handlers; event-loop thread only.
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> event_handlers;

  // Run once before the process exits, in reverse order of registration.
  std::vector<std::function<void()>> cleanups;
  int exit_code = 0;
  bool loop_running = false;
};

// Event-loop side of the application, used by the window code.
void run_cleanups(AppState& state);
void quit_loop(AppState& state, int code);
// The record of a window, on the event-loop thread only.
WindowRecord* find_window_record(AppState& state, std::string_view label);
// Counts a popup among the open windows until it is destroyed.
void track_popup(AppState& state, GtkWidget* window);

}  // namespace platform
