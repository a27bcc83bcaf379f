#include "lib/desktop_commands.hpp"

#include <nlohmann/json.hpp>

#include "lib/main_window.hpp"
#include "lib/shell.hpp"
#include "lib/tray.hpp"
#include "platform/autostart.hpp"
#include "platform/notification.hpp"
#include "platform/window.hpp"

namespace drav_desktop_lib {

using nlohmann::json;
using platform::Invoke;

namespace {

constexpr std::size_t title_characters = 200, body_characters = 400;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::optional<platform::Window> main_window(const Invoke& call) {
  return platform::get_window(call.app, std::string(main_window_label));
}

}  // namespace

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
  }
  return std::string(text.substr(0, end));
}

void set_startup(Invoke& call) {
  const auto enabled = platform::bool_arg(call, "enabled");
  if (!enabled) return call.responder.reject(enabled.error());
  if (!require_main_window(call.webview_label)) return call.responder.resolve(json{{"ok", false}});
  const bool done = *enabled ? platform::autostart_enable(call.app).has_value()
                             : platform::autostart_disable(call.app).has_value();
  call.responder.resolve(json{{"ok", done}});
}

void restart_app(Invoke& call) {
  if (!require_main_window(call.webview_label)) return call.responder.resolve(nullptr);
  call.app.state<Shell>().quitting.store(true);
  call.app.restart();  // ends this process: the page gets no answer
}

void set_close_to_tray(Invoke& call) {
  const auto value = platform::bool_arg(call, "value");
  if (!value) return call.responder.reject(value.error());
  Shell& shell = call.app.state<Shell>();
  shell.settings.with([&](Config& settings) { settings.closeToTray = *value; });
  save_settings(shell);
  refresh_tray_menu(call.app);
  call.responder.resolve(json{{"ok", true}});
}

void flash(Invoke& call) {
  if (auto window = main_window(call)) {
    const auto focused = window->is_focused();
    if (focused && !*focused) (void)window->request_user_attention();
  }
  call.responder.resolve(nullptr);
}

void notify(Invoke& call) {
  const auto title = platform::string_arg(call, "title");
  if (!title) return call.responder.reject(title.error());
  const auto body = platform::string_arg(call, "body");
  if (!body) return call.responder.reject(body.error());
  // A click on the notification brings the conversation it tells of up.
  if (require_main_window(call.webview_label))
    platform::show_notification(call.app, first_characters(*title, title_characters),
                                first_characters(*body, body_characters),
                                [app = call.app] { show_main_window(app); });
  call.responder.resolve(nullptr);
}

void set_capture_excluded(Invoke& call) {
  const auto excluded = platform::bool_arg(call, "excluded");
  if (!excluded) return call.responder.reject(excluded.error());
  if (!require_main_window(call.webview_label)) return call.responder.resolve(false);
  auto window = main_window(call);
  call.responder.resolve(window && window->set_capture_excluded(*excluded).has_value());
}

}  // namespace drav_desktop_lib
