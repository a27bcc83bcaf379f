// Command access control: permission manifests, capabilities, the resolved
// per-command tables and the run-time authority that admits or refuses a call
// from a page before it reaches the program's command dispatcher.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "url/pattern.hpp"

namespace platform {

// The manifest of the program's own commands; a bare permission identifier
// such as "allow-flash" refers to it.
inline constexpr std::string_view app_manifest_key = "__app-acl__";
// The platform's application-information manifest; "core:app:default" is its default set.
inline constexpr std::string_view core_app_manifest_key = "core:app";

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  friend bool operator==(const Permission&, const Permission&) = default;
};

// A named list of permission identifiers. A bare identifier refers to the
// manifest holding the set, a prefixed one ("core:app:default") to another.
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
  friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

struct Manifest {
  std::string key;
  std::map<std::string, Permission> permissions;  // by identifier
  std::optional<PermissionSet> default_set;       // identifier "default"
};

using Manifests = std::map<std::string, Manifest, std::less<>>;  // by key

// Grants permissions to windows and page contexts.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // window labels, matched exactly
  bool local = false;                    // pages of the local asset origin
  std::vector<std::string> remote;       // URL pattern texts (url/pattern.hpp)
  std::vector<std::string> permissions;  // bare: the program's manifest; "prefix:name": another
  friend bool operator==(const Capability&, const Capability&) = default;
};

// The page context of an entry: pages of the local asset origin, or pages
// whose address matches a URL pattern.
struct LocalPages {
  friend bool operator==(LocalPages, LocalPages) = default;
};
using PageContext = std::variant<LocalPages, url::Pattern>;

// One way in which a command may be called.
struct Entry {
  std::vector<std::string> windows;   // window label patterns
  std::vector<std::string> webviews;  // web view label patterns (none used)
  PageContext context;
  std::string capability;  // the identifier of the capability it came from
};

using CommandEntries = std::map<std::string, std::vector<Entry>, std::less<>>;

// A capability's entries, per command, in the capability's context order
// (local pages first, then each remote pattern in turn).
struct ResolvedCapability {
  CommandEntries allowed;
  CommandEntries denied;
};

struct AccessTables {
  Manifests manifests;
  std::vector<Capability> capabilities;  // in the order they were added
  CommandEntries commands;               // allowed: command -> entries
  CommandEntries denied;                 // denied: command -> entries
};

// Resolves a capability against the manifests. Fails on an unknown manifest
// or permission, a missing default set, or a URL pattern that does not parse.
std::expected<ResolvedCapability, std::string> resolve(const Manifests& manifests,
                                                       const Capability& capability);

// Resolves capability and appends its entries to tables. A capability whose
// identifier is already there (two origins can give the same one) adds the
// remote patterns the one there lacks, when windows, local pages and
// permissions are the same; it fails when any of those differ, and changes
// nothing when it brings no new pattern.
std::expected<void, std::string> add_capability(AccessTables& tables, Capability capability);

// A command's name as permission identifiers spell it: each "_" made "-".
std::string kebab(std::string_view command);

// The platform's application-information commands, allowed by "core:app:default".
std::span<const std::string_view> app_information_commands();
// The "core:app" manifest: one "allow-" permission per application-information
// command and a default set naming all of them.
Manifest core_app_manifest();

// True when page_url is a page of the local asset origin (scheme, host and no port).
bool is_local_asset_page(const url::Url& page);

// The text a refused call is rejected with.
std::string refusal_text(std::string_view command, std::string_view window_label, std::string_view page_url);

// A top-level page's address as the admission check reads it: the text a
// refusal names, and its parse, made once for all the calls of that address.
struct PageAddress {
  std::string text;
  std::optional<url::Url> parsed;
};
PageAddress page_address(std::string text);

// The tables in use while the program runs: the packaged tables plus the
// capabilities granted at run time. Entries are only ever added. Every member
// may be called from any thread.
class RuntimeAuthority {
 public:
  explicit RuntimeAuthority(AccessTables tables);

  // Resolves and adds a capability (see add_capability above).
  std::expected<void, std::string> add_capability(Capability capability);

  // Decides a call of command from the window labelled window_label whose
  // top-level page has the address page_url: refused when a denied entry
  // matches the caller, admitted when an allowed entry does, refused otherwise.
  // A refusal carries refusal_text.
  std::expected<void, std::string> admit(std::string_view command, std::string_view window_label,
                                         std::string_view page_url) const;
  std::expected<void, std::string> admit(std::string_view command, std::string_view window_label,
                                         const PageAddress& page) const;
  // Whether the page may call any command at all from that window.
  bool admits_any_command(std::string_view window_label, const PageAddress& page) const;

  // A copy of the tables as they stand.
  AccessTables tables() const;

 private:
  mutable std::shared_mutex mutex_;
  AccessTables tables_;
};

}  // namespace platform
