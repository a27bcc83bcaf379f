#include "lib/server_choice.hpp"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "context/packaged_config.hpp"
#include "context/permissions.hpp"
#include "lib/build_settings.hpp"
#include "lib/main_window.hpp"
#include "lib/shell.hpp"

namespace drav_desktop_lib {

using nlohmann::json;

namespace {

// Unicode White_Space, beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> wide_white_space = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t white_space_at_start(std::string_view text) {
  if (!text.empty() && is_ascii_white_space(text.front())) return 1;
  for (auto space : wide_white_space)
    if (text.starts_with(space)) return space.size();
  return 0;
}

std::size_t white_space_at_end(std::string_view text) {
  if (!text.empty() && is_ascii_white_space(text.back())) return 1;
  for (auto space : wide_white_space)
    if (text.ends_with(space)) return space.size();
  return 0;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool is_loopback_host(const std::optional<std::string>& host) {
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
}

}  // namespace

std::string unusable_address_reason() {
  return "Enter an https:// address, for example " + std::string(example_server);
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_at_end(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::string> accepted_server_origin(std::string_view input) {
  const std::string_view trimmed = trim_white_space(input);
  const std::string lower = ascii_lower(trimmed);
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
