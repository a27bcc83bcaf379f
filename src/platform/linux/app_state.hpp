// The Linux application's internal state, shared by the files of this folder.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/acl.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "platform/window.hpp"

class QApplication;
class QWebEngineProfile;
class QWidget;

namespace platform {

class ShellWindow;
class WebPage;
class CommandBridge;
class ChannelSockets;
class WebSocketConnection;

// One document of a window's top frame, from its bridge's first word on.
// Channel senders on any thread read it; the socket is the event-loop
// thread's.
struct PageLink {
  std::uint64_t document = 0;  // counted up per document, for the whole process
  std::string token;           // the channel socket's password, this document's only

  bool alive() const { return alive_flag.load(std::memory_order_acquire); }
  void end() { alive_flag.store(false, std::memory_order_release); }
  bool has_callback(std::uint32_t id) const {
    std::lock_guard lock(mutex);
    return live_callbacks.contains(id);
  }
  void set_callback(std::uint32_t id, bool live) {
    std::lock_guard lock(mutex);
    if (live)
      live_callbacks.insert(id);
    else
      live_callbacks.erase(id);
  }

  WebSocketConnection* socket = nullptr;  // event-loop thread only

 private:
  std::atomic<bool> alive_flag{true};
  mutable std::mutex mutex;
  std::set<std::uint32_t> live_callbacks;
};

struct WindowRecord {
  std::string label;
  ShellWindow* window = nullptr;  // owned by Qt; deleted after it closes
  WebPage* page = nullptr;        // owned by the window
  CommandBridge* bridge = nullptr;
  WindowOptions options;  // hooks stay here for the window's life
  std::function<void(const WindowEvent&)> event_handler;
  std::shared_ptr<PageLink> page_link;  // the top frame's current document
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
  // Windows the web views opened themselves; they count as open windows.
  std::vector<QWidget*> popups;

  QApplication* application = nullptr;
  QWebEngineProfile* profile = nullptr;
  ChannelSockets* channel_sockets = nullptr;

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
// Ends the event loop when no window and no popup is left.
void end_when_last_window_closed(AppState& state);

}  // namespace platform
