// The tray icon and its menu.
#pragma once

#include <expected>
#include <string>

#include "platform/app.hpp"
#include "platform/tray.hpp"
#include "updater/update_status.hpp"

namespace drav_desktop_lib {

inline constexpr std::string_view tray_id = "drav";

// The "update" entry's text and whether it can be chosen.
struct UpdateEntry {
  std::string text;
  bool enabled = true;
};
UpdateEntry update_entry(const UpdateStatus& status);

// The seven entries from an update status and the close-to-tray setting.
platform::TrayMenu tray_menu(const UpdateStatus& status, bool close_to_tray);

// Rebuilds the menu of the tray icon; any thread, never fails towards the caller.
void refresh_tray_menu(platform::AppHandle app);

// What choosing "update" does in a state.
enum class UpdateStep { install, download, check };
UpdateStep update_step(std::string_view state, bool update_pending);

void on_tray_menu_event(platform::AppHandle app, const std::string& entry_id);
void on_tray_icon_event(platform::AppHandle app, const platform::TrayIconEvent& event);

// Makes the tray icon with its first menu (set-up).
std::expected<void, std::string> build_tray_icon(platform::AppHandle app);

}  // namespace drav_desktop_lib
