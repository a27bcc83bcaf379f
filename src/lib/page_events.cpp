#include "lib/page_events.hpp"

#include "lib/main_window.hpp"
#include "platform/window.hpp"
#include "platform/json_text.hpp"

namespace drav_desktop_lib {

namespace {

std::string compact(const nlohmann::json& value) {
  return platform::compact_json(value);
}

}  // namespace

std::string page_event_script(std::string_view name, const nlohmann::json& payload) {
  return "window.__dravEmit&&window.__dravEmit(" + compact(nlohmann::json(name)) + "," + compact(payload) +
         ")";
}

void emit_to_main(platform::AppHandle app, std::string_view name, const nlohmann::json& payload) {
  auto window = platform::get_window(app, std::string(main_window_label));
  if (!window) return;
  // A document that may call no command (an about: page, another origin's)
  // hears nothing of the shell.
  (void)window->eval_in_commanding_page(page_event_script(name, payload));
}

}  // namespace drav_desktop_lib
