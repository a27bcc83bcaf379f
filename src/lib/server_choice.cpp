#include "lib/server_choice.hpp"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "context/packaged_config.hpp"
#include "context/permissions.hpp"
#include "lib/build_settings.hpp"
#include "lib/main_window.hpp"
#include "lib/shell.hpp"
#include "lib/text.hpp"
#include "url/ascii.hpp"

namespace drav_desktop_lib {

using nlohmann::json;

namespace {

bool is_loopback_host(const std::optional<std::string>& host) {
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
}

}  // namespace

std::string unusable_address_reason() {
  return "Enter an https:// address, for example " + std::string(example_server);
}

std::optional<std::string> accepted_server_origin(std::string_view input) {
  const std::string_view trimmed = trim_white_space(input);
  const std::string lower = url::ascii_lower(trimmed);
  const bool has_scheme = lower.starts_with("http://") || lower.starts_with("https://");
  const std::string address = has_scheme ? std::string(trimmed) : "https://" + std::string(trimmed);
  auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && is_loopback_host(parsed->host)))
    return std::nullopt;
  return server_origin(parsed->href());
}

bool probe_server(const std::string& origin, const HttpOptions& options) {
  auto response = http_get(origin + "/api/instance", options);
  if (!response) return false;
  // The JSON reader takes a NUL byte for the end of its input.
  if (response->body.find('\0') != std::string::npos) return false;
  const json instance = json::parse(response->body, nullptr, false);
  return instance.is_object() && instance.contains("name") && instance["name"].is_string();
}

std::expected<void, std::string> grant_server_capability(platform::AppHandle app, const std::string& origin) {
  if (origin == build::default_server) return {};
  std::expected<void, std::string> granted;
  if (auto capability = server_capability(origin))
    granted = platform::grant_capability(app, std::move(*capability));
  else
    granted = std::unexpected(origin + " is not an origin");
  // The server's pages will be refused every command: say why.
  if (!granted)
    std::fprintf(stderr, "drav: no command access for the pages of %s: %s\n", origin.c_str(),
                 granted.error().c_str());
  return granted;
}

void reset_server(platform::AppHandle app) {
  Shell& shell = app.state<Shell>();
  shell.settings.with([](Config& settings) { settings.serverUrl.clear(); });
  save_settings(shell);
  show_main_window(app);
  load_main_page(app);
}

platform::Task<void> change_server(platform::Invoke call) {
  if (require_main_window(call.webview_label)) reset_server(call.app);
  call.responder.resolve(nullptr);
  co_return;
}

void connect_info(platform::Invoke& call) {
  const Config settings = settings_snapshot(call.app.state<Shell>());
  call.responder.resolve(json{{"baked", build::default_server}, {"current", settings.serverUrl}});
}

platform::Task<void> connect_set_server(platform::Invoke call) {
  const auto input = platform::string_arg(call, "input");
  if (!input) {
    call.responder.reject(input.error());
    co_return;
  }
  if (!require_main_window(call.webview_label)) {
    call.responder.resolve(json{{"ok", false}, {"reason", "not allowed"}});
    co_return;
  }
  const auto origin = accepted_server_origin(*input);
  if (!origin) {
    call.responder.resolve(json{{"ok", false}, {"reason", unusable_address_reason()}});
    co_return;
  }
  bool reachable = false;
  try {
    auto probe = [origin = *origin] { return probe_server(origin); };
    reachable = co_await platform::blocking(probe);
  } catch (...) {
    reachable = false;
  }
  if (!reachable) {
    call.responder.resolve(json{{"ok", false}, {"reason", unreachable_reason}});
    co_return;
  }
  Shell& shell = call.app.state<Shell>();
  shell.settings.with([&](Config& settings) { settings.serverUrl = *origin; });
  save_settings(shell);
  load_main_page(call.app);
  call.responder.resolve(json{{"ok", true}});
}

}  // namespace drav_desktop_lib
