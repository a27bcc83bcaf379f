// Input hooks on X11: XInput 2 raw key and button events selected on the root
// window for every master device. Raw events reach every client that selects
// them, whichever window has the focus and whatever grabs are active, and
// selecting them takes nothing from the focused program.
//
// Written on XCB rather than Xlib: the hooks run on a thread of their own with
// a connection of their own, and XCB hands each request's error back to its
// caller, where Xlib would send it to the one process-wide error handler that
// the toolkit owns (and whose default ends the process).
#include <xcb/xcb.h>
#include <xcb/xinput.h>
// The XKB header names a member "explicit", a keyword of C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/input_hooks.hpp"
#include "platform/linux/virtual_keys.hpp"

namespace platform {
namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
struct Free {
  void operator()(void* p) const { std::free(p); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// X buttons 8 and 9 are the side buttons, X buttons 1 and 2 of Windows.
constexpr std::uint32_t first_side_button = 8, last_side_button = 9;

// The keycodes of the number row's places, with their digits' virtual-key
// codes, from the key names XKB gives. Asked on a connection of its own: a
// client that has used XKB no longer hears of a new layout by the core
// protocol's MappingNotify, which the hooks' own connection listens for.
std::vector<std::pair<xcb_keycode_t, std::uint32_t>> number_row_keys() {
  Connection c(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(c.get())) return {};
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c.get(), &xcb_xkb_id);
  if (extension == nullptr || !extension->present) return {};
  Reply<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
      c.get(), xcb_xkb_use_extension(c.get(), XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  if (!use || !use->supported) return {};
  Reply<xcb_xkb_get_names_reply_t> names(xcb_xkb_get_names_reply(
      c.get(), xcb_xkb_get_names(c.get(), XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_NAME_DETAIL_KEY_NAMES), nullptr));
  if (!names || !(names->which & XCB_XKB_NAME_DETAIL_KEY_NAMES)) return {};
  xcb_xkb_get_names_value_list_t list{};
  xcb_xkb_get_names_value_list_unpack(xcb_xkb_get_names_value_list(names.get()), names->nTypes,
                                      names->indicators, names->virtualMods, names->groupNames, names->nKeys,
                                      names->nKeyAliases, names->nRadioGroups, names->which, &list);
  std::vector<std::pair<xcb_keycode_t, std::uint32_t>> row;
  for (int i = 0; list.keyNames && i < names->nKeys; ++i) {
    const char* name = list.keyNames[i].name;
    if (auto digit = virtual_key_for_key_name(std::string_view(name, strnlen(name, 4))))
      row.emplace_back(xcb_keycode_t(names->firstKey + i), *digit);
  }
  return row;
}

// Each keycode's first keysym (group 1, level 1), as virtual-key codes,
// except the number row, whose keys are the digits by their place. A key
// held while the layout changes is released under the code it was pressed
// with, so that its release is never lost.
class KeyMap {
 public:
  void read(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    first_ = setup->min_keycode;
    const std::uint8_t count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first_, count), nullptr));
    keys_.clear();
    if (!mapping || mapping->keysyms_per_keycode == 0) return;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
    for (int at = 0; at < length; at += mapping->keysyms_per_keycode)
      keys_.push_back(virtual_key_for_keysym(keysyms[at]));
    for (const auto& [keycode, digit] : number_row_keys())
      if (keycode >= first_ && std::size_t(keycode - first_) < keys_.size()) keys_[keycode - first_] = digit;
  }

  // A repeat keeps the code of the first press.
  std::optional<std::uint32_t> press(std::uint32_t keycode) {
    if (keycode >= held_.size()) return mapped(keycode);
    if (!held_[keycode]) held_[keycode] = mapped(keycode);
    return held_[keycode];
  }

  std::optional<std::uint32_t> release(std::uint32_t keycode) {
    if (keycode >= held_.size() || !held_[keycode]) return mapped(keycode);
    return std::exchange(held_[keycode], std::nullopt);
  }

 private:
  std::optional<std::uint32_t> mapped(std::uint32_t keycode) const {
    if (keycode < first_ || keycode - first_ >= keys_.size()) return std::nullopt;
    return keys_[keycode - first_];
  }

  std::uint32_t first_ = 0;
  std::vector<std::optional<std::uint32_t>> keys_;
  std::array<std::optional<std::uint32_t>, 256> held_{};
};

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < number && screens.rem; ++i) xcb_screen_next(&screens);
  return screens.rem ? screens.data : nullptr;
}

// Announces XInput 2.2 (raw events then arrive during grabs too) and selects
// the raw events on the root window. Gives the extension's opcode.
std::expected<std::uint8_t, std::string> select_raw_events(xcb_connection_t* c, xcb_window_t root) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
  if (extension == nullptr || !extension->present) return std::unexpected("the X server has no XInput");
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  if (!version || version->major_version < 2) return std::unexpected("the X server has no XInput 2");

  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
             XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
  Reply<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head)));
  if (error) return std::unexpected("the X server refused raw input events");
  return extension->major_opcode;
}

void deliver(const xcb_ge_generic_event_t& event, KeyMap& keys, const InputHooks& hooks) {
  // Key and button raw events share their layout up to the detail.
  const auto& raw = reinterpret_cast<const xcb_input_raw_key_press_event_t&>(event);
  switch (event.event_type) {
    case XCB_INPUT_RAW_KEY_PRESS:
      if (auto key = keys.press(raw.detail); key && hooks.on_key) hooks.on_key({*key, true});
      break;
    case XCB_INPUT_RAW_KEY_RELEASE:
      if (auto key = keys.release(raw.detail); key && hooks.on_key) hooks.on_key({*key, false});
      break;
    case XCB_INPUT_RAW_BUTTON_PRESS:
    case XCB_INPUT_RAW_BUTTON_RELEASE:
      if (raw.detail >= first_side_button && raw.detail <= last_side_button && hooks.on_x_button)
        hooks.on_x_button({static_cast<std::uint16_t>(raw.detail - first_side_button + 1),
                           event.event_type == XCB_INPUT_RAW_BUTTON_PRESS});
      break;
  }
}

}  // namespace

std::expected<void, std::string> run_input_hooks(const InputHooks& hooks) {
  int screen_number = 0;
  Connection c(xcb_connect(nullptr, &screen_number));
  if (xcb_connection_has_error(c.get())) return std::unexpected("cannot open the X display");
  const xcb_screen_t* screen = screen_of(c.get(), screen_number);
  if (screen == nullptr) return std::unexpected("the X display has no such screen");
  const auto opcode = select_raw_events(c.get(), screen->root);
  if (!opcode) return std::unexpected(opcode.error());

  KeyMap keys;
  keys.read(c.get());
  while (Reply<xcb_generic_event_t> event{xcb_wait_for_event(c.get())}) {
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == XCB_MAPPING_NOTIFY) {
      // Every client hears of a new keyboard layout.
      if (reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get())->request == XCB_MAPPING_KEYBOARD)
        keys.read(c.get());
    } else if (type == XCB_GE_GENERIC) {
      const auto& generic = *reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
      if (generic.extension == *opcode) deliver(generic, keys, hooks);
    }
  }
  return std::unexpected("the X connection ended");
}

}  // namespace platform
