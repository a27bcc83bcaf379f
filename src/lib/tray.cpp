#include "lib/tray.hpp"
#include "platform/thread.hpp"

#include <thread>

#include "lib/main_window.hpp"
#include "lib/server_choice.hpp"
#include "lib/shell.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"
#include "updater/update_check.hpp"

extern "C" const unsigned char drav_tray_png[];
extern "C" const unsigned long drav_tray_png_size;

namespace drav_desktop_lib {

using platform::MenuEntry;

UpdateEntry update_entry(const UpdateStatus& status) {
  const std::string version = status.version.value_or("");
  if (status.state == update_state::downloading)
    return {"Downloading update\u2026 " + std::to_string(status.percent.value_or(0)) + "%", false};
  if (status.state == update_state::available) return {"Download and install update (" + version + ")", true};
  if (status.state == update_state::ready) return {"Restart to update (" + version + ")", true};
  return {"Check for updates", true};
}

namespace {

platform::MenuEntry separator() {
  platform::MenuEntry entry;
  entry.kind = MenuEntry::Kind::separator;
  return entry;
}

platform::MenuEntry close_to_tray_item(bool checked) {
  return MenuEntry{MenuEntry::Kind::check, "tray", "Close to tray", true, checked};
}

}  // namespace

platform::TrayMenu tray_menu(const UpdateStatus& status, bool close_to_tray) {
  const UpdateEntry update = update_entry(status);
  return {
      MenuEntry{MenuEntry::Kind::item, "open", "Open DRAV"},
      separator(),
      MenuEntry{MenuEntry::Kind::item, "update", update.text, update.enabled},
      MenuEntry{MenuEntry::Kind::item, "server", "Change server\u2026"},
      close_to_tray_item(close_to_tray),
      separator(),
      MenuEntry{MenuEntry::Kind::item, "quit", "Quit DRAV"},
  };
}

namespace {

platform::TrayMenu current_tray_menu(platform::AppHandle app) {
  Shell& shell = app.state<Shell>();
  const UpdateStatus status = shell.status.copy();
  return tray_menu(status, settings_snapshot(shell).closeToTray);
}

}  // namespace

void refresh_tray_menu(platform::AppHandle app) {
  if (!platform::tray_exists(app, std::string(tray_id))) return;
  (void)platform::set_tray_menu(app, std::string(tray_id), current_tray_menu(app));
}

UpdateStep update_step(std::string_view state, bool update_pending) {
  if (state == update_state::ready) return UpdateStep::install;
  if ((state == update_state::available || state == update_state::error) && update_pending)
    return UpdateStep::download;
  return UpdateStep::check;
}

namespace {

void start_one_shot_check(platform::AppHandle app) {
  platform::start_thread("drav-update-check", [app] { update_check_once(app); });
}

void choose_update(platform::AppHandle app) {
  Shell& shell = app.state<Shell>();
  const std::string state(shell.status.copy().state);
  const bool pending = state != update_state::ready && shell.pending_update.copy().has_value();
  switch (update_step(state, pending)) {
    case UpdateStep::install:
      return install_update(app);
    case UpdateStep::download:
      (void)start_update_download(app);
      return;
    case UpdateStep::check:
      return start_one_shot_check(app);
  }
}

void toggle_close_to_tray(platform::AppHandle app) {
  Shell& shell = app.state<Shell>();
  shell.settings.with([](Config& settings) { settings.closeToTray = !settings.closeToTray; });
  save_settings(shell);
  refresh_tray_menu(app);
}

}  // namespace

void on_tray_menu_event(platform::AppHandle app, const std::string& entry_id) {
  if (entry_id == "open") {
    show_main_window(app);
  } else if (entry_id == "update") {
    choose_update(app);
  } else if (entry_id == "server") {
    reset_server(app);
  } else if (entry_id == "tray") {
    toggle_close_to_tray(app);
  } else if (entry_id == "quit") {
    app.state<Shell>().quitting.store(true);
    app.exit(0);
  }
}

void on_tray_icon_event(platform::AppHandle app, const platform::TrayIconEvent& event) {
  using Event = platform::TrayIconEvent;
  if (event.kind == Event::Kind::click && event.button == Event::Button::left &&
      event.state == Event::State::up)
    show_main_window(app);
}

std::expected<void, std::string> build_tray_icon(platform::AppHandle app) {
  auto image = platform::decode_png({drav_tray_png, drav_tray_png_size});
  if (!image) return std::unexpected(image.error());
  return platform::build_tray(app, platform::TrayOptions{
                                       .id = std::string(tray_id),
                                       .image = std::move(*image),
                                       .tooltip = "DRAV",
                                       .menu = current_tray_menu(app),
                                       .menu_on_left_click = false,
                                       .on_menu_event = on_tray_menu_event,
                                       .on_icon_event = on_tray_icon_event,
                                   });
}

}  // namespace drav_desktop_lib
