// URL schemes on the XDG desktop: a desktop entry with x-scheme-handler types
// (the installed one, or a hidden one of the user's), made the default
// handler of each in the user's mimeapps.list.
#include "platform/deep_link.hpp"

#include <glib.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/desktop_identity.hpp"
#include "platform/events.hpp"
#include "platform/linux/mime_apps.hpp"
#include "platform/linux/scheme_handler_entry.hpp"
#include "platform/process.hpp"
#include "url/url.hpp"

namespace platform {
namespace {

struct DeepLinkState {
  std::vector<std::string> schemes;
  std::mutex mutex;
  std::vector<std::string> current;
};

std::vector<std::string> configured_schemes(const PackagedContext& context) {
  std::vector<std::string> schemes;
  const auto& plugins = context.config.plugins;
  if (!plugins.contains("deep-link")) return schemes;
  const auto& desktop = plugins["deep-link"].value("desktop", nlohmann::ordered_json::object());
  for (const auto& scheme : desktop.value("schemes", nlohmann::ordered_json::array()))
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  return schemes;
}

bool has_registered_scheme(const DeepLinkState& state, std::string_view text) {
  auto link = url::parse(text);
  return link && std::find(state.schemes.begin(), state.schemes.end(), link->scheme) != state.schemes.end();
}

std::vector<std::string> links_among(const DeepLinkState& state, const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (has_registered_scheme(state, args[i])) links.push_back(args[i]);
  return links;
}

std::vector<std::filesystem::path> system_application_folders() {
  std::vector<std::filesystem::path> folders;
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir)
    folders.push_back(std::filesystem::path(*dir) / "applications");
  return folders;
}

std::filesystem::path mime_apps_list_path() {
  return std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
}

}  // namespace

Plugin deep_link_plugin() {
  return Plugin{"deep-link", [](AppHandle app) -> std::expected<void, std::string> {
                  auto state = std::make_shared<DeepLinkState>();
                  state->schemes = configured_schemes(app.context());
                  state->current = links_among(*state, process_arguments());
                  app.manage(state);
                  return {};
                }};
}

std::expected<void, std::string> deep_link_register_all(AppHandle app) {
  const auto& state = app.state<DeepLinkState>();
  const auto executable = executable_path();
  if (!executable) return std::unexpected(std::string("the executable's path is unknown"));
  if (executable->find('\n') != std::string::npos)
    return std::unexpected(std::string("unusable executable path"));
  const auto& config = app.context().config;
  const std::string desktop_id = config.identifier + ".desktop";
  const auto own_entry =
      scheme_handler_entry(config.product_name, *executable, desktop_icon_name(config), state.schemes);
  if (auto settled =
          settle_scheme_handler_entry(std::filesystem::path(g_get_user_data_dir()) / "applications",
                                      system_application_folders(), desktop_id, own_entry);
      !settled)
    return settled;
  return set_default_scheme_handlers(mime_apps_list_path(), desktop_id, state.schemes);
}

std::optional<std::vector<std::string>> deep_link_current(AppHandle app) {
  auto& state = app.state<DeepLinkState>();
  std::lock_guard lock(state.mutex);
  if (state.current.empty()) return std::nullopt;
  return state.current;
}

void deep_link_handle_arguments(AppHandle app, const std::vector<std::string>& args) {
  auto& state = app.state<DeepLinkState>();
  if (args.size() != 2 || !has_registered_scheme(state, args[1])) return;
  {
    std::lock_guard lock(state.mutex);
    state.current = {args[1]};
  }
  emit_event(app, deep_link_event, nlohmann::json::array({args[1]}).dump());
}

}  // namespace platform
