// Tray icons with a menu.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/context.hpp"

namespace platform {

struct MenuEntry {
  enum class Kind { item, check, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
};

using TrayMenu = std::vector<MenuEntry>;

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { down, up };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

struct TrayOptions {
  std::string id;
  RgbaImage image;
  std::string tooltip;
  TrayMenu menu;
  bool menu_on_left_click = false;
  // Both run on the event-loop thread.
  std::function<void(AppHandle, const std::string& entry_id)> on_menu_event;
  std::function<void(AppHandle, const TrayIconEvent&)> on_icon_event;
};

// Decodes a PNG into R, G, B, A pixels.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

// Makes the icon; it stays registered under its id for the process's life.
// Must run on the event-loop thread.
std::expected<void, std::string> build_tray(AppHandle app, TrayOptions options);

// Whether a tray icon with this id exists. Any thread.
bool tray_exists(AppHandle app, const std::string& id);

// Whether a tray would show the icons now, so that a hidden window could be
// brought back from it: once an icon is made, a host of the kind it was made
// for (a status notifier host, or an XEmbed tray: the toolkit picks one when
// the icon is made and keeps to it); before that, a host of either kind.
// Event-loop thread.
bool tray_host_present(AppHandle app);

// Replaces the icon's menu. Any thread: the work runs on the event-loop thread.
std::expected<void, std::string> set_tray_menu(AppHandle app, const std::string& id, TrayMenu menu);

}  // namespace platform
