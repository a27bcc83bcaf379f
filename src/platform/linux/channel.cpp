// Channels deliver messages to a page callback by evaluating a call of the
// bridge's delivery functions; bytes travel as base64 text.
#include <glib.h>

#include "platform/commands.hpp"
#include "platform/linux/app_state.hpp"

namespace platform {

struct Channel::Target {
  AppHandle app;
  std::string label;
  std::uint64_t page_generation;
  std::uint32_t callback;
  std::atomic<std::uint64_t> next_index{0};
};

namespace {

// Evaluates script when the page that registered the callback still shows
// and still has it; false otherwise.
bool deliver(Channel::Target& target, const std::string& script) {
  bool delivered = false;
  target.app.run_on_main_wait([&] {
    WindowRecord* record = find_window_record(*target.app.raw(), target.label);
    if (!record || record->page_generation != target.page_generation ||
        !record->live_callbacks.contains(target.callback))
      return;
    webkit_web_view_evaluate_javascript(record->web_view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    delivered = true;
  });
  return delivered;
}

std::unexpected<std::string> gone() { return std::unexpected(std::string("the page or its callback is gone")); }

}  // namespace

std::expected<void, std::string> Channel::send(const nlohmann::json& message) {
  nlohmann::json envelope = {{"message", message}, {"index", target_->next_index++}};
  const std::string script = "window.__dravIpcDeliver(" + std::to_string(target_->callback) + "," +
                             envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  if (!deliver(*target_, script)) return gone();
  return {};
}

std::expected<void, std::string> Channel::send_bytes(std::span<const std::byte> bytes) {
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string script = "window.__dravIpcDeliverBytes(" + std::to_string(target_->callback) + "," +
                       std::to_string(target_->next_index++) + ",\"";
  script.append(base64).append("\")");
  g_free(base64);
  if (!deliver(*target_, script)) return gone();
  return {};
}

void Channel::end() {
  nlohmann::json envelope = {{"end", true}, {"index", target_->next_index.load()}};
  deliver(*target_, "window.__dravIpcDeliver(" + std::to_string(target_->callback) + "," + envelope.dump() + ")");
}

std::expected<Channel, std::string> channel_arg(const Invoke& call, std::string_view key) {
  auto text = string_arg(call, key);
  if (!text) return std::unexpected(text.error());
  auto id = parse_channel_id(*text);
  if (!id) return std::unexpected(argument_error_text(call.command, key, "not a channel reference"));
  std::uint64_t generation = 0;
  call.app.run_on_main_wait([&] {
    if (WindowRecord* record = find_window_record(*call.app.raw(), call.webview_label))
      generation = record->page_generation;
  });
  return Channel(std::make_shared<Channel::Target>(call.app, call.webview_label, generation, *id));
}

}  // namespace platform
