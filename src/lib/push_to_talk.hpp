// Push-to-talk: a key or mouse side button the page binds, watched across the
// whole desktop, its presses and releases told to the page as "ptt" events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "platform/input_hooks.hpp"

namespace drav_desktop_lib {

// A binding: 0 is off, 1 to 0xFFFF a Windows virtual-key code, and
// mouse_binding_flag plus n mouse X button n (1 or 2).
inline constexpr std::uint32_t mouse_binding_flag = 0x10000;
inline constexpr std::size_t longest_ptt_code = 32;

// The binding of a key code as the web's keyboard events name keys
// ("KeyA", "F12", "Mouse5", ...); none for a code that cannot be bound.
std::optional<std::uint32_t> binding_for_code(std::string_view code);

using PttCallback = std::function<void(bool down)>;

// A callback that is filled once and then kept; the first filling wins.
class PttCallbackSlot {
 public:
  void fill(PttCallback callback);
  // Calls the callback when the slot has been filled; does nothing otherwise.
  void call(bool down) const;

 private:
  std::once_flag once_;
  PttCallback callback_;
  std::atomic<bool> filled_{false};
};

// Shared by the command on the event-loop thread and the hooks on theirs.
struct PttState {
  std::atomic<std::uint32_t> binding{0};
  // The bound key or button is down as far as the hooks have seen.
  std::atomic<bool> pressed{false};
  PttCallbackSlot callback;
  std::atomic<bool> thread_started{false};
  // Held across a change of pressed and the call that tells it (and across
  // the hooks' reading of the binding and a switch of it), so that the
  // changes are told in the order in which they happened: two callers that
  // swap one after the other could otherwise call in the other order, and
  // the page would be left hearing the key down.
  std::mutex change_lock;
};

// The process's own.
PttState& ptt_state();

// What a first binding starts: the callback it fills and the hook thread.
struct PttStart {
  PttCallback callback;
  std::function<void()> start_hook_thread;
};

// set_ptt's work and answer, for a caller window and a code (none: off).
nlohmann::json change_ptt_binding(PttState& state, std::string_view caller_label,
                                  const std::optional<std::string>& code, const PttStart& start);

// The hooks' decisions on one event. They never take the event: every event
// goes on to the program that has the focus.
void ptt_keyboard_hook(PttState& state, const platform::KeyEvent& event);
void ptt_mouse_hook(PttState& state, const platform::XButtonEvent& event);

// The body of the thread "drav-ptt": the hooks, for the rest of the process.
void ptt_hook_thread();

// Tells the main window's page that the key went down or up.
void emit_ptt_state(platform::AppHandle app, bool down);

// The callback of the process: emit_ptt_state on the event-loop thread, in
// the order of the calls from every thread.
void tell_ptt_state_in_order(platform::AppHandle app, bool down);

// The page command.
void set_ptt(platform::Invoke& call);

}  // namespace drav_desktop_lib
