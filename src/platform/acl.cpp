#include "platform/acl.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "platform/context.hpp"

namespace platform {
namespace {

constexpr std::array<std::string_view, 8> kAppInformationCommands = {
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|platform_version",  // the web-view engine's version
    "plugin:app|supports_multiple_windows",
    "plugin:event|listen",
    "plugin:event|unlisten",
};

// Sets may name other sets; this bounds a cycle between them.
constexpr int kMaxSetDepth = 8;

class Resolver {
 public:
  explicit Resolver(const Manifests& manifests) : manifests_(manifests) {}

  // Adds the permissions that identifier stands for. A bare identifier is
  // looked up in the manifest keyed home.
  std::expected<void, std::string> add(std::string_view identifier, std::string_view home, int depth) {
    if (depth > kMaxSetDepth)
      return std::unexpected("permission sets nest too deep at " + std::string(identifier));
    std::string_view key = home;
    std::string_view name = identifier;
    if (const auto colon = identifier.rfind(':'); colon != std::string_view::npos) {
      key = identifier.substr(0, colon);
      name = identifier.substr(colon + 1);
    }
    const auto manifest = manifests_.find(key);
    if (manifest == manifests_.end())
      return std::unexpected("unknown permission " + std::string(identifier) + ": no manifest " +
                             std::string(key));
    if (name == "default") {
      const auto& set = manifest->second.default_set;
      if (!set) return std::unexpected("manifest " + std::string(key) + " has no default set");
      for (const std::string& member : set->permissions)
        if (auto added = add(member, key, depth + 1); !added) return added;
      return {};
    }
    const auto permission = manifest->second.permissions.find(std::string(name));
    if (permission == manifest->second.permissions.end())
      return std::unexpected("unknown permission " + std::string(identifier));
    allowed_.insert(permission->second.commands_allowed.begin(), permission->second.commands_allowed.end());
    denied_.insert(permission->second.commands_denied.begin(), permission->second.commands_denied.end());
    return {};
  }

  const std::set<std::string>& allowed() const { return allowed_; }
  const std::set<std::string>& denied() const { return denied_; }

 private:
  const Manifests& manifests_;
  std::set<std::string> allowed_;
  std::set<std::string> denied_;
};

bool entry_matches(const Entry& entry, std::string_view window_label, const std::optional<url::Url>& page) {
  if (std::find(entry.windows.begin(), entry.windows.end(), window_label) == entry.windows.end())
    return false;
  if (!page) return false;
  if (std::holds_alternative<LocalPages>(entry.context)) return is_local_asset_page(*page);
  return std::get<url::Pattern>(entry.context).matches(*page);
}

bool any_matches(const CommandEntries& table, std::string_view command, std::string_view window_label,
                 const std::optional<url::Url>& page) {
  const auto found = table.find(command);
  if (found == table.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const Entry& entry) { return entry_matches(entry, window_label, page); });
}

}  // namespace

std::expected<ResolvedCapability, std::string> resolve(const Manifests& manifests,
                                                       const Capability& capability) {
  std::vector<PageContext> contexts;
  if (capability.local) contexts.emplace_back(LocalPages{});
  for (const std::string& text : capability.remote) {
    auto pattern = url::Pattern::parse(text);
    if (!pattern)
      return std::unexpected("capability " + capability.identifier + ": URL pattern " + text +
                             " does not parse");
    contexts.emplace_back(std::move(*pattern));
  }

  Resolver resolver(manifests);
  for (const std::string& identifier : capability.permissions)
    if (auto added = resolver.add(identifier, app_manifest_key, 0); !added)
      return std::unexpected("capability " + capability.identifier + ": " + added.error());

  const auto entries = [&](const std::set<std::string>& commands) {
    CommandEntries out;
    for (const std::string& command : commands) {
      auto& list = out[command];
      for (const PageContext& context : contexts)
        list.push_back(Entry{capability.windows, {}, context, capability.identifier});
    }
    return out;
  };
  return ResolvedCapability{entries(resolver.allowed()), entries(resolver.denied())};
}

std::expected<void, std::string> add_capability(AccessTables& tables, Capability capability) {
  const auto existing =
      std::find_if(tables.capabilities.begin(), tables.capabilities.end(),
                   [&](const Capability& c) { return c.identifier == capability.identifier; });
  // Another capability under the same identifier adds its remote patterns to
  // the one there when it grants the same to the same windows; only those
  // patterns are resolved and appended.
  Capability to_resolve;
  if (existing != tables.capabilities.end()) {
    if (existing->windows != capability.windows || existing->local != capability.local ||
        existing->permissions != capability.permissions)
      return std::unexpected("capability " + capability.identifier +
                             " is already present with other windows or permissions");
    to_resolve = Capability{capability.identifier, capability.windows, false, {}, capability.permissions};
    for (std::string& pattern : capability.remote) {
      const bool known =
          std::find(existing->remote.begin(), existing->remote.end(), pattern) != existing->remote.end() ||
          std::find(to_resolve.remote.begin(), to_resolve.remote.end(), pattern) != to_resolve.remote.end();
      if (!known) to_resolve.remote.push_back(std::move(pattern));
    }
    if (to_resolve.remote.empty()) return {};
  } else {
    to_resolve = std::move(capability);
  }
  auto resolved = resolve(tables.manifests, to_resolve);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto append = [](CommandEntries& into, CommandEntries& from) {
    for (auto& [command, list] : from) {
      auto& target = into[command];
      target.insert(target.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
  };
  append(tables.commands, resolved->allowed);
  append(tables.denied, resolved->denied);
  if (existing != tables.capabilities.end()) {
    existing->remote.insert(existing->remote.end(), std::make_move_iterator(to_resolve.remote.begin()),
                            std::make_move_iterator(to_resolve.remote.end()));
  } else {
    tables.capabilities.push_back(std::move(to_resolve));
  }
  return {};
}

std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::span<const std::string_view> app_information_commands() { return kAppInformationCommands; }

Manifest core_app_manifest() {
  Manifest manifest{std::string(core_app_manifest_key), {}, PermissionSet{"default", {}}};
  for (std::string_view command : kAppInformationCommands) {
    const std::string identifier = "allow-" + kebab(command.substr(command.find('|') + 1));
    manifest.permissions.emplace(identifier, Permission{identifier, {std::string(command)}, {}});
    manifest.default_set->permissions.push_back(identifier);
  }
  return manifest;
}

bool is_local_asset_page(const url::Url& page) {
  return page.scheme == local_asset_scheme && page.host == local_asset_host && !page.port;
}

std::string refusal_text(std::string_view command, std::string_view window_label, std::string_view page_url) {
  std::string text = "command ";
  text.append(command).append(" not allowed on window \"").append(window_label).append("\", URL ");
  text.append(page_url);
  return text;
}

RuntimeAuthority::RuntimeAuthority(AccessTables tables) : tables_(std::move(tables)) {}

std::expected<void, std::string> RuntimeAuthority::add_capability(Capability capability) {
  std::unique_lock lock(mutex_);
  return platform::add_capability(tables_, std::move(capability));
}

PageAddress page_address(std::string text) {
  std::optional<url::Url> parsed = url::parse(text);
  return PageAddress{std::move(text), std::move(parsed)};
}

std::expected<void, std::string> RuntimeAuthority::admit(std::string_view command,
                                                         std::string_view window_label,
                                                         std::string_view page_url) const {
  return admit(command, window_label, page_address(std::string(page_url)));
}

std::expected<void, std::string> RuntimeAuthority::admit(std::string_view command,
                                                         std::string_view window_label,
                                                         const PageAddress& page) const {
  std::shared_lock lock(mutex_);
  if (!any_matches(tables_.denied, command, window_label, page.parsed) &&
      any_matches(tables_.commands, command, window_label, page.parsed))
    return {};
  return std::unexpected(refusal_text(command, window_label, page.text));
}

bool RuntimeAuthority::admits_any_command(std::string_view window_label, const PageAddress& page) const {
  std::shared_lock lock(mutex_);
  return std::any_of(tables_.commands.begin(), tables_.commands.end(), [&](const auto& allowed) {
    return !any_matches(tables_.denied, allowed.first, window_label, page.parsed) &&
           any_matches(tables_.commands, allowed.first, window_label, page.parsed);
  });
}

AccessTables RuntimeAuthority::tables() const {
  std::shared_lock lock(mutex_);
  return tables_;
}

}  // namespace platform
