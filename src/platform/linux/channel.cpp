// Channels deliver messages to a page callback. With the platform's web
// process extension in the page's process, a message travels as a user
// message and bytes arrive as an ArrayBuffer made over the received data;
// without it, as an evaluated call, bytes as base64 text.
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

// One message: JSON text of its envelope, or bytes.
struct Outgoing {
  std::uint64_t index;
  std::string envelope_json;  // {"message":…,"index":…} or {"end":true,…}
  GBytes* bytes = nullptr;    // owned; set for a byte message
};

void send_as_user_message(WebKitWebView* view, std::uint32_t callback, const Outgoing& out) {
  GVariant* payload = out.bytes ? g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, out.bytes, TRUE)
                                : g_variant_new_string(out.envelope_json.c_str());
  GVariant* parameters =
      g_variant_new("(utbv)", callback, static_cast<guint64>(out.index), out.bytes != nullptr, payload);
  webkit_web_view_send_message_to_page(view, webkit_user_message_new("drav-channel", parameters), nullptr,
                                       nullptr, nullptr);
}

void send_as_script(WebKitWebView* view, std::uint32_t callback, const Outgoing& out) {
  std::string script;
  if (out.bytes) {
    gsize size = 0;
    const auto* data = static_cast<const guchar*>(g_bytes_get_data(out.bytes, &size));
    gchar* base64 = g_base64_encode(data, size);
    script = "window.__dravIpcDeliverBytes(" + std::to_string(callback) + "," + std::to_string(out.index) +
             ",\"" + base64 + "\")";
    g_free(base64);
  } else {
    script = "window.__dravIpcDeliver(" + std::to_string(callback) + "," + out.envelope_json + ")";
  }
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Hands out over when the page that registered the callback still shows and
// still has it; false otherwise. Consumes out.bytes.
bool deliver(Channel::Target& target, Outgoing out) {
  bool delivered = false;
  target.app.run_on_main_wait([&] {
    WindowRecord* record = find_window_record(*target.app.raw(), target.label);
    if (!record || record->page_generation != target.page_generation ||
        !record->live_callbacks.contains(target.callback))
      return;
    if (record->web_extension_ready)
      send_as_user_message(record->web_view, target.callback, out);
    else
      send_as_script(record->web_view, target.callback, out);
    delivered = true;
  });
  if (out.bytes) g_bytes_unref(out.bytes);
  return delivered;
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unexpected<std::string> gone() {
  return std::unexpected(std::string("the page or its callback is gone"));
}

}  // namespace

std::expected<void, std::string> Channel::send(const nlohmann::json& message) {
  const std::uint64_t index = target_->next_index++;
  if (!deliver(*target_, Outgoing{index, dump({{"message", message}, {"index", index}})})) return gone();
  return {};
}

std::expected<void, std::string> Channel::send_bytes(std::span<const std::byte> bytes) {
  const std::uint64_t index = target_->next_index++;
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  if (!deliver(*target_, Outgoing{index, {}, data})) return gone();
  return {};
}

void Channel::end() {
  const std::uint64_t index = target_->next_index.load();
  deliver(*target_, Outgoing{index, dump({{"end", true}, {"index", index}})});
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
