#include "lib/push_to_talk.hpp"

#include <cstdio>
#include <deque>
#include <utility>

#include "lib/main_window.hpp"
#include "lib/page_events.hpp"
#include "platform/decimal.hpp"
#include "platform/thread.hpp"

namespace drav_desktop_lib {

using nlohmann::json;

namespace {

constexpr std::pair<std::string_view, std::uint32_t> named_codes[] = {
    {"Mouse4", mouse_binding_flag + 1},
    {"Mouse5", mouse_binding_flag + 2},
    {"Tab", 9},
    {"NumpadEnter", 13},
    {"Pause", 19},
    {"CapsLock", 20},
    {"Space", 32},
    {"PageUp", 33},
    {"PageDown", 34},
    {"End", 35},
    {"Home", 36},
    {"Insert", 45},
    {"ScrollLock", 145},
    {"ShiftLeft", 160},
    {"ShiftRight", 161},
    {"ControlLeft", 162},
    {"ControlRight", 163},
    {"AltLeft", 164},
    {"AltRight", 165},
    {"Backquote", 192},
};

constexpr std::uint32_t first_function_key = 112;  // F1
constexpr std::uint32_t function_keys = 24;

std::optional<std::uint32_t> function_key(std::string_view code) {
  if (!code.starts_with('F')) return std::nullopt;
  const auto number = platform::parse_u32_decimal(code.substr(1));
  if (!number || *number < 1 || *number > function_keys) return std::nullopt;
  return first_function_key + *number - 1;
}

bool is_mouse_binding(std::uint32_t binding) { return (binding & mouse_binding_flag) != 0; }

const json ok = {{"ok", true}};

// With change_lock held.
void tell_if_changed(PttState& state, bool down) {
  if (state.pressed.exchange(down) != down) state.callback.call(down);
}

// An event of the bound key or button changes the state; the binding is read
// under the lock, so that no event of a binding just replaced slips in
// after the switch has released it.
template <typename Matches>
void change_pressed_if(PttState& state, bool down, Matches matches) {
  std::lock_guard lock(state.change_lock);
  if (matches(state.binding.load())) tell_if_changed(state, down);
}

// A key or button held while its binding is replaced is released at once:
// its own release is no longer watched, and the microphone would stay open
// until the new one went down and up.
void replace_binding(PttState& state, std::uint32_t binding) {
  std::lock_guard lock(state.change_lock);
  if (state.binding.exchange(binding) != binding) tell_if_changed(state, false);
}

// The event loop runs a script at once when asked on its own thread and
// queues those asked from elsewhere: a release that set_ptt tells on the
// event loop would overtake a press the hooks queued just before. So every
// change waits in one queue, and the first turn on the event loop tells all
// that wait, in order.
class OrderedDelivery {
 public:
  void tell(platform::AppHandle app, bool down) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(down);
    }
    app.run_on_main([this, app] { tell_waiting(app); });
  }

 private:
  void tell_waiting(platform::AppHandle app) {
    for (;;) {
      bool down = false;
      {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) return;
        down = waiting_.front();
        waiting_.pop_front();
      }
      emit_ptt_state(app, down);
    }
  }

  std::mutex mutex_;
  std::deque<bool> waiting_;
};

}  // namespace

std::optional<std::uint32_t> binding_for_code(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return code[3];
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return code[5];
  if (code.starts_with("Key") || code.starts_with("Digit")) return std::nullopt;
  if (auto key = function_key(code)) return key;
  for (const auto& [name, binding] : named_codes)
    if (name == code) return binding;
  return std::nullopt;
}

void PttCallbackSlot::fill(PttCallback callback) {
  std::call_once(once_, [&] {
    callback_ = std::move(callback);
    filled_.store(true, std::memory_order_release);
  });
}

void PttCallbackSlot::call(bool down) const {
  if (filled_.load(std::memory_order_acquire)) callback_(down);
}

PttState& ptt_state() {
  static PttState state;
  return state;
}

json change_ptt_binding(PttState& state, std::string_view caller_label,
                        const std::optional<std::string>& code, const PttStart& start) {
  if (!require_main_window(caller_label)) return json{{"ok", false}};
  if (!code) {
    replace_binding(state, 0);
    return ok;
  }
  if (code->size() > longest_ptt_code) return json{{"ok", false}, {"reason", "Invalid key."}};
  const auto binding = binding_for_code(*code);
  if (!binding)
    return json{{"ok", false},
                {"reason", *code + " can't be used as a global key. Try a letter, F-key, mouse button 4/5 or "
                                   "a modifier."}};
  state.callback.fill(start.callback);
  replace_binding(state, *binding);
  if (!state.thread_started.exchange(true)) start.start_hook_thread();
  return ok;
}

void ptt_keyboard_hook(PttState& state, const platform::KeyEvent& event) {
  // A repeat finds the key already down and reports nothing.
  change_pressed_if(state, event.down, [&event](std::uint32_t binding) {
    return binding != 0 && !is_mouse_binding(binding) && event.virtual_key == binding;
  });
}

void ptt_mouse_hook(PttState& state, const platform::XButtonEvent& event) {
  change_pressed_if(state, event.down, [&event](std::uint32_t binding) {
    return is_mouse_binding(binding) && event.button == (binding & 0xFFFF);
  });
}

void ptt_hook_thread() {
  PttState& state = ptt_state();
  const auto ended = platform::run_input_hooks({
      .on_key = [&state](const platform::KeyEvent& event) { ptt_keyboard_hook(state, event); },
      .on_x_button = [&state](const platform::XButtonEvent& event) { ptt_mouse_hook(state, event); },
  });
  // The page simply hears no key: say why.
  if (!ended) std::fprintf(stderr, "drav: push-to-talk sees no keys: %s\n", ended.error().c_str());
}

void emit_ptt_state(platform::AppHandle app, bool down) { emit_to_main(app, "ptt", json(down)); }

void tell_ptt_state_in_order(platform::AppHandle app, bool down) {
  static OrderedDelivery delivery;
  delivery.tell(app, down);
}

void set_ptt(platform::Invoke& call) {
  const auto code = platform::optional_string_arg(call, "code");
  if (!code) return call.responder.reject(code.error());
  const platform::AppHandle app = call.app;
  const PttStart start{
      .callback = [app](bool down) { tell_ptt_state_in_order(app, down); },
      // A thread that cannot start leaves push-to-talk silent; no later call tries again.
      .start_hook_thread = [] { (void)platform::try_start_thread("drav-ptt", ptt_hook_thread); },
  };
  call.responder.resolve(change_ptt_binding(ptt_state(), call.webview_label, *code, start));
}

}  // namespace drav_desktop_lib
