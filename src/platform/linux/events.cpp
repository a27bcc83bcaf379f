#include "platform/events.hpp"

#include "platform/linux/app_state.hpp"

namespace platform {

void listen(AppHandle app, std::string_view event, EventHandler handler) {
  AppState* state = app.raw();
  app.run_on_main_wait([&] { state->event_handlers[std::string(event)].push_back(std::move(handler)); });
}

void emit_event(AppHandle app, std::string_view event, const std::string& payload) {
  AppState& state = *app.raw();
  auto found = state.event_handlers.find(std::string(event));
  if (found == state.event_handlers.end()) return;
  const auto handlers = found->second;  // a handler may add another
  for (const auto& handler : handlers) handler(payload);
}

}  // namespace platform
