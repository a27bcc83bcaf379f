// Input hooks: every key and side-button event of the desktop, whichever
// program has the focus, seen without being taken from it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace platform {

// A key went down (a repeat too) or up, named by its Windows virtual-key code.
struct KeyEvent {
  std::uint32_t virtual_key = 0;
  bool down = false;
};

// A mouse side button went down or up: X button 1 (back) or 2 (forward).
struct XButtonEvent {
  std::uint16_t button = 0;
  bool down = false;
};

struct InputHooks {
  std::function<void(const KeyEvent&)> on_key;
  std::function<void(const XButtonEvent&)> on_x_button;
};

// Runs the hooks on the calling thread for as long as the system delivers
// input. Returns only when they cannot be installed or the delivery ends,
// with the reason. The hooks must be quick: events wait behind them.
std::expected<void, std::string> run_input_hooks(const InputHooks& hooks);

}  // namespace platform
