// Calls from the page arrive as script messages with a reply. Each carries
// the secret its page's bridge script sent first; a call without it, or from a
// page the access tables do not admit, is rejected before any handler runs.
#include "platform/linux/ipc.hpp"

#include <glib.h>

#include <atomic>

extern "C" const unsigned char drav_ipc_js[];
extern "C" const unsigned long drav_ipc_js_size;

namespace platform {

constexpr const char* message_handler_name = "drav";

struct AnswerSlot {
  AppHandle app;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};

  AnswerSlot(AppHandle app, WebKitScriptMessageReply* reply, JSCContext* context)
      : app(app),
        reply(webkit_script_message_reply_ref(reply)),
        context(JSC_CONTEXT(g_object_ref(context))) {}
  ~AnswerSlot() {
    if (!answered.exchange(true)) post(error_envelope("the command gave no answer"));
  }

  // Hands the answer to the page on the event-loop thread, once.
  void answer(std::string envelope) {
    if (answered.exchange(true)) return;
    post(std::move(envelope));
  }

  // The page's bridge unwraps {"v": value} or {"e": error text} itself, so
  // the page sees the answer's JSON as written and a rejection as its text.
  static std::string value_envelope(const nlohmann::json& value) {
    return nlohmann::json{{"v", value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  static std::string error_envelope(const std::string& error) {
    return nlohmann::json{{"e", error}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  void post(std::string envelope) {
    WebKitScriptMessageReply* owned_reply = reply;
    JSCContext* owned_context = context;
    app.run_on_main([owned_reply, owned_context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(owned_context, envelope.c_str());
      webkit_script_message_reply_return_value(owned_reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(owned_reply);
      g_object_unref(owned_context);
    });
  }
};

void Responder::resolve(const nlohmann::json& value) const {
  slot_->answer(AnswerSlot::value_envelope(value));
}

void Responder::resolve_json_text(std::string_view json) const {
  slot_->answer("{\"v\":" + std::string(json) + "}");
}

void Responder::reject(std::string error) const { slot_->answer(AnswerSlot::error_envelope(error)); }

namespace {

struct BridgeContext {
  AppState* state;
  std::string label;
};

nlohmann::json message_json(JSCValue* value) {
  gchar* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

std::string text_member(const nlohmann::json& message, const char* key) {
  auto found = message.find(key);
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The platform's own application-information commands. The platform's event
// system does not reach pages (the shell evaluates its events itself), so
// its listen and unlisten commands are not offered.
std::optional<nlohmann::json> app_information(AppState& state, std::string_view command) {
  const auto& context = state.context;
  if (command == "plugin:app|name") return context.package_info.name;
  if (command == "plugin:app|version") return context.package_info.version.text();
  if (command == "plugin:app|identifier") return context.config.identifier;
  if (command == "plugin:app|bundle_type") return nullptr;
  if (command == "plugin:app|platform_version")
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
           "." + std::to_string(webkit_get_micro_version());
  if (command == "plugin:app|supports_multiple_windows") return true;
  return std::nullopt;
}

void handle_invoke(AppState& state, WindowRecord& record, const nlohmann::json& message,
                   Responder responder) {
  const std::string command = text_member(message, "cmd");
  const char* page = webkit_web_view_get_uri(record.web_view);
  if (auto admitted = state.authority->admit(command, record.label, page ? page : ""); !admitted) {
    responder.reject(admitted.error());
    return;
  }
  if (auto answer = app_information(state, command)) {
    responder.resolve(*answer);
    return;
  }
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  if (!args.is_object()) args = nlohmann::json::object();
  Invoke call{AppHandle(&state), command, std::move(args), record.label, responder};
  if (!state.command_handler || !state.command_handler(call)) responder.reject(unknown_command_text(command));
}

void handle_callback_notice(WindowRecord& record, const nlohmann::json& message) {
  auto id = message.find("id");
  auto alive = message.find("alive");
  if (id == message.end() || !id->is_number_unsigned() || alive == message.end() || !alive->is_boolean())
    return;
  const auto callback = id->get<std::uint32_t>();
  if (alive->get<bool>())
    record.live_callbacks.insert(callback);
  else
    record.live_callbacks.erase(callback);
}

bool is_current_page(const WindowRecord& record, const nlohmann::json& message) {
  const char* page = webkit_web_view_get_uri(record.web_view);
  return page && text_member(message, "href") == page;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* bridge = static_cast<BridgeContext*>(data);
  Responder responder(
      std::make_shared<AnswerSlot>(AppHandle(bridge->state), reply, jsc_value_get_context(value)));
  WindowRecord* record = find_window_record(*bridge->state, bridge->label);
  const nlohmann::json message = message_json(value);
  if (!record || !message.is_object()) {
    responder.reject("malformed command message");
    return TRUE;
  }
  const std::string kind = text_member(message, "kind");
  const std::string secret = text_member(message, "secret");
  if (kind == "hello" && record->page_secret.empty() && !secret.empty() && is_current_page(*record, message)) {
    // The first script of the window's new document speaks first. Popups
    // share the window's scripts and message handler, hence the address.
    record->page_secret = secret;
    responder.resolve(nullptr);
    return TRUE;
  }
  if (record->page_secret.empty() || secret != record->page_secret) {
    responder.reject("the call does not come from this page's command bridge");
    return TRUE;
  }
  if (kind == "invoke") {
    handle_invoke(*bridge->state, *record, message, responder);
  } else if (kind == "callback") {
    handle_callback_notice(*record, message);
    responder.resolve(nullptr);
  } else {
    responder.reject("unknown command message");
  }
  return TRUE;
}

}  // namespace

void reset_page_state(WindowRecord& record) {
  ++record.page_generation;
  record.page_secret.clear();
  record.live_callbacks.clear();
}

void connect_command_bridge(AppState& state, const std::string& label, WebKitUserContentManager* content) {
  const std::string source(reinterpret_cast<const char*>(drav_ipc_js), drav_ipc_js_size);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler_name,
                                                                         nullptr);
  auto* bridge = new BridgeContext{&state, label};
  g_signal_connect_data(
      content, "script-message-with-reply-received::drav", G_CALLBACK(on_message), bridge,
      [](gpointer data, GClosure*) { delete static_cast<BridgeContext*>(data); }, GConnectFlags{});
}

}  // namespace platform
