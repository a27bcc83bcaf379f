#include "context/permissions.hpp"

#include <array>

#include "lib/build_settings.hpp"
#include "platform/fatal.hpp"
#include "url/pattern.hpp"
#include "url/url.hpp"

namespace drav_desktop_lib {
namespace {

constexpr std::array<std::string_view, 23> kCommands = {
    "window_control",  "set_ptt",         "set_material",         "set_performance",   "set_startup",
    "restart_app",     "refresh",         "get_settings",         "set_close_to_tray", "change_server",
    "flash",           "notify",          "set_capture_excluded", "connect_info",      "connect_set_server",
    "capture_sources", "capture_start",   "capture_stop",         "capture_ack",       "update_status",
    "check_updates",   "download_update", "restart_to_update",
};

// What a chat server's page may call from the main window: everything but
// the two connect commands, which only the local pages get.
constexpr std::array<std::string_view, 21> kServerPageCommands = {
    "window_control",       "set_ptt",           "set_material",  "get_settings",
    "set_performance",      "set_startup",       "restart_app",   "refresh",
    "set_close_to_tray",    "change_server",     "update_status", "check_updates",
    "download_update",      "restart_to_update", "flash",         "notify",
    "set_capture_excluded", "capture_sources",   "capture_start", "capture_stop",
    "capture_ack",
};

constexpr std::string_view kAppInformation = "core:app:default";
constexpr std::string_view kLocalhostPattern = "http://localhost:*/*";

std::vector<std::string> server_page_permissions() {
  std::vector<std::string> out{std::string(kAppInformation)};
  for (std::string_view command : kServerPageCommands) out.push_back(allow_permission(command));
  return out;
}

std::string default_server_pattern() {
  const auto parsed = url::parse(build::default_server);
  const auto pattern = parsed ? url::origin_pattern(parsed->origin()) : std::nullopt;
  if (!pattern) platform::fatal("the built-in default server has no origin");
  return *pattern;
}

}  // namespace

std::span<const std::string_view> app_commands() { return kCommands; }

std::string allow_permission(std::string_view command) { return "allow-" + platform::kebab(command); }
std::string deny_permission(std::string_view command) { return "deny-" + platform::kebab(command); }

platform::Manifest app_manifest() {
  platform::Manifest manifest{std::string(platform::app_manifest_key), {}, std::nullopt};
  for (std::string_view command : kCommands) {
    const std::string allow = allow_permission(command);
    const std::string deny = deny_permission(command);
    manifest.permissions.emplace(allow, platform::Permission{allow, {std::string(command)}, {}});
    manifest.permissions.emplace(deny, platform::Permission{deny, {}, {std::string(command)}});
  }
  return manifest;
}

platform::Capability local_pages_capability() {
  return platform::Capability{
      .identifier = "local-pages",
      .windows = {"main", "updater"},
      .local = true,
      .remote = {},
      .permissions = {std::string(kAppInformation), allow_permission("window_control"),
                      allow_permission("connect_info"), allow_permission("connect_set_server")},
  };
}

platform::Capability main_window_capability() {
  return platform::Capability{
      .identifier = "main-window",
      .windows = {"main"},
      .local = true,
      .remote = {default_server_pattern(), std::string(kLocalhostPattern)},
      .permissions = server_page_permissions(),
  };
}

platform::AccessTables build_access_tables() {
  platform::AccessTables tables;
  for (platform::Manifest manifest : {app_manifest(), platform::core_app_manifest()}) {
    std::string key = manifest.key;
    tables.manifests.emplace(std::move(key), std::move(manifest));
  }
  for (platform::Capability capability : {local_pages_capability(), main_window_capability()}) {
    if (auto added = platform::add_capability(tables, std::move(capability)); !added)
      platform::fatal("the packaged permission tables do not resolve: " + added.error());
  }
  return tables;
}

std::string server_capability_identifier(std::string_view origin) {
  std::string out = "server-";
  for (std::size_t i = 0; i < origin.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(origin[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if ((c & 0xC0) != 0x80) {
      out.push_back('-');  // one "-" per character: UTF-8 continuation bytes add none
    }
  }
  return out;
}

std::optional<platform::Capability> server_capability(std::string_view origin) {
  auto pattern = url::origin_pattern(origin);
  if (!pattern) return std::nullopt;
  return platform::Capability{
      .identifier = server_capability_identifier(origin),
      .windows = {"main"},
      .local = true,
      .remote = {std::move(*pattern)},
      .permissions = server_page_permissions(),
  };
}

}  // namespace drav_desktop_lib
