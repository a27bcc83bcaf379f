#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "context/permissions.hpp"
#include "platform/acl.hpp"
#include "platform/context.hpp"

namespace drav_desktop_lib {
namespace {

using platform::AccessTables;
using platform::Capability;
using platform::RuntimeAuthority;

const std::vector<std::string> kDenyNames = {
    "deny-window-control",
    "deny-set-ptt",
    "deny-set-material",
    "deny-set-performance",
    "deny-set-startup",
    "deny-restart-app",
    "deny-refresh",
    "deny-get-settings",
    "deny-set-close-to-tray",
    "deny-change-server",
    "deny-flash",
    "deny-notify",
    "deny-set-capture-excluded",
    "deny-connect-info",
    "deny-connect-set-server",
    "deny-capture-sources",
    "deny-capture-start",
    "deny-capture-stop",
    "deny-capture-ack",
    "deny-update-status",
    "deny-check-updates",
    "deny-download-update",
    "deny-restart-to-update",
};

// What a chosen server's capability carries, in its order.
const std::vector<std::string> kServerPermissions = {
    "core:app:default",    "allow-window-control",       "allow-set-ptt",           "allow-set-material",
    "allow-get-settings",  "allow-set-performance",      "allow-set-startup",       "allow-restart-app",
    "allow-refresh",       "allow-set-close-to-tray",    "allow-change-server",     "allow-update-status",
    "allow-check-updates", "allow-download-update",      "allow-restart-to-update", "allow-flash",
    "allow-notify",        "allow-set-capture-excluded", "allow-capture-sources",   "allow-capture-start",
    "allow-capture-stop",  "allow-capture-ack",
};

const std::string kLocalPage = platform::local_page_url("connect.html");
const std::string kUpdaterPage = platform::local_page_url("updater.html");
constexpr const char* kDefaultServerPage = "https://chat.drav.example/channels/@me";
constexpr const char* kLocalhostPage = "http://localhost:3000/channels/@me";
constexpr const char* kOtherOrigin = "https://other.example";
constexpr const char* kOtherPage = "https://other.example/channels/@me";

std::vector<std::string> all_commands() {
  std::vector<std::string> out(app_commands().begin(), app_commands().end());
  out.insert(out.end(), platform::app_information_commands().begin(),
             platform::app_information_commands().end());
  return out;
}

bool is_app_information(std::string_view command) {
  const auto info = platform::app_information_commands();
  return std::find(info.begin(), info.end(), command) != info.end();
}

bool is_connect(std::string_view command) {
  return command == "connect_info" || command == "connect_set_server";
}

// --- The tables -------------------------------------------------------------

TEST(AppManifest, HasAnAllowAndADenyPermissionPerCommand) {
  const platform::Manifest manifest = app_manifest();
  EXPECT_EQ(manifest.key, "__app-acl__");
  EXPECT_FALSE(manifest.default_set);
  EXPECT_EQ(app_commands().size(), 23u);
  EXPECT_EQ(manifest.permissions.size(), 46u);

  std::vector<std::string> denies;
  for (const auto& [id, permission] : manifest.permissions) {
    EXPECT_EQ(id, permission.identifier);
    if (id.starts_with("deny-")) denies.push_back(id);
  }
  EXPECT_EQ(std::set<std::string>(denies.begin(), denies.end()),
            std::set<std::string>(kDenyNames.begin(), kDenyNames.end()));

  for (std::string_view command : app_commands()) {
    const auto& allow = manifest.permissions.at(allow_permission(command));
    EXPECT_EQ(allow.commands_allowed, std::vector<std::string>{std::string(command)});
    EXPECT_TRUE(allow.commands_denied.empty());
    const auto& deny = manifest.permissions.at(deny_permission(command));
    EXPECT_TRUE(deny.commands_allowed.empty());
    EXPECT_EQ(deny.commands_denied, std::vector<std::string>{std::string(command)});
  }
  EXPECT_EQ(allow_permission("set_close_to_tray"), "allow-set-close-to-tray");
}

TEST(CoreAppManifest, DefaultSetAllowsTheEightApplicationInformationCommands) {
  const platform::Manifest manifest = platform::core_app_manifest();
  EXPECT_EQ(manifest.key, "core:app");
  ASSERT_TRUE(manifest.default_set);
  EXPECT_EQ(manifest.default_set->permissions.size(), 8u);
  std::set<std::string> allowed;
  for (const std::string& id : manifest.default_set->permissions)
    for (const std::string& command : manifest.permissions.at(id).commands_allowed) allowed.insert(command);
  const auto info = platform::app_information_commands();
  EXPECT_EQ(allowed, std::set<std::string>(info.begin(), info.end()));
  EXPECT_EQ(allowed.size(), 8u);
}

TEST(PackagedCapabilities, AreAsPackaged) {
  const Capability local = local_pages_capability();
  EXPECT_EQ(local.identifier, "local-pages");
  EXPECT_EQ(local.windows, (std::vector<std::string>{"main", "updater"}));
  EXPECT_TRUE(local.local);
  EXPECT_TRUE(local.remote.empty());
  EXPECT_EQ(local.permissions, (std::vector<std::string>{"core:app:default", "allow-window-control",
                                                         "allow-connect-info", "allow-connect-set-server"}));

  const Capability main = main_window_capability();
  EXPECT_EQ(main.identifier, "main-window");
  EXPECT_EQ(main.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(main.local);
  EXPECT_EQ(main.remote, (std::vector<std::string>{"https://chat.drav.example/*", "http://localhost:*/*"}));
  EXPECT_EQ(main.permissions, kServerPermissions);
  for (const std::string& id : main.permissions) EXPECT_FALSE(id.starts_with("deny-")) << id;
}

TEST(AccessTables, ResolveTo31CommandsInCapabilityAndContextOrder) {
  const AccessTables tables = build_access_tables();
  EXPECT_EQ(tables.manifests.size(), 2u);
  EXPECT_TRUE(tables.manifests.contains("__app-acl__"));
  EXPECT_TRUE(tables.manifests.contains("core:app"));
  ASSERT_EQ(tables.capabilities.size(), 2u);
  EXPECT_EQ(tables.capabilities[0].identifier, "local-pages");
  EXPECT_EQ(tables.capabilities[1].identifier, "main-window");
  EXPECT_TRUE(tables.denied.empty());

  EXPECT_EQ(tables.commands.size(), 31u);
  for (const std::string& command : all_commands()) EXPECT_TRUE(tables.commands.contains(command)) << command;

  // Each entry as "capability/context".
  const auto describe = [&](const std::string& command) {
    std::vector<std::string> out;
    for (const platform::Entry& entry : tables.commands.at(command)) {
      EXPECT_TRUE(entry.webviews.empty());
      const std::string context = std::holds_alternative<platform::LocalPages>(entry.context)
                                      ? "local"
                                      : std::get<url::Pattern>(entry.context).text();
      out.push_back(entry.capability + "/" + context);
    }
    return out;
  };
  const std::vector<std::string> four = {"local-pages/local", "main-window/local",
                                         "main-window/https://chat.drav.example/*",
                                         "main-window/http://localhost:*/*"};
  const std::vector<std::string> three(four.begin() + 1, four.end());
  for (const std::string& command : all_commands()) {
    if (command == "window_control" || is_app_information(command))
      EXPECT_EQ(describe(command), four) << command;
    else if (is_connect(command))
      EXPECT_EQ(describe(command), std::vector<std::string>{"local-pages/local"}) << command;
    else
      EXPECT_EQ(describe(command), three) << command;
  }
  const auto& first = tables.commands.at("window_control");
  EXPECT_EQ(first[0].windows, (std::vector<std::string>{"main", "updater"}));
  EXPECT_EQ(first[1].windows, std::vector<std::string>{"main"});
}

TEST(AccessTables, ArePartOfThePackagedContextRecordType) {
  platform::PackagedContext context;
  context.access = build_access_tables();
  EXPECT_EQ(context.access.commands.size(), 31u);
}

// --- Admission --------------------------------------------------------------

struct Caller {
  const char* name;
  std::string window;
  std::string page;
};

enum Kind { kWindowControl, kConnect, kServerPage, kAppInformation };

Kind kind_of(std::string_view command) {
  if (command == "window_control") return kWindowControl;
  if (is_connect(command)) return kConnect;
  if (is_app_information(command)) return kAppInformation;
  return kServerPage;
}

// Who is admitted, per caller: the commands a page of that kind in that window may call.
bool expected_admission(std::string_view caller, Kind kind, bool granted) {
  const bool everything_but_connect = kind != kConnect;
  if (caller == std::string_view("local page in main")) return true;
  if (caller == std::string_view("local page in updater")) return kind != kServerPage;
  if (caller == std::string_view("default server in main")) return everything_but_connect;
  if (caller == std::string_view("localhost in main")) return everything_but_connect;
  if (caller == std::string_view("other origin in main")) return granted && everything_but_connect;
  return false;
}

const std::vector<Caller> kCallers = {
    {"local page in main", "main", kLocalPage},
    {"local page in updater", "updater", kUpdaterPage},
    {"default server in main", "main", kDefaultServerPage},
    {"localhost in main", "main", kLocalhostPage},
    {"other origin in main", "main", kOtherPage},
    {"default server in updater", "updater", kDefaultServerPage},
    {"localhost in updater", "updater", kLocalhostPage},
    {"other origin in updater", "updater", kOtherPage},
    {"local page in another window", "settings", kLocalPage},
    {"data page in main", "main", "data:text/html,<script>1</script>"},
    {"blank page in main", "main", "about:blank"},
    {"unparsable page in main", "main", "not a url"},
    {"local page on a port in main", "main", "drav-app://local:8080/connect.html"},
    {"other local host in main", "main", "drav-app://other/connect.html"},
    {"local host in capitals in main", "main", "drav-app://LOCAL/connect.html"},
    {"https local in main", "main", "https://local/connect.html"},
    {"default server over http in main", "main", "http://chat.drav.example/"},
    {"default server on another port in main", "main", "https://chat.drav.example:8443/"},
    {"localhost over https in main", "main", "https://localhost:3000/"},
    {"loopback address in main", "main", "http://127.0.0.1:3000/"},
};

void check_matrix(const RuntimeAuthority& authority, bool granted) {
  for (const Caller& caller : kCallers) {
    for (const std::string& command : all_commands()) {
      const bool expected = expected_admission(caller.name, kind_of(command), granted);
      EXPECT_EQ(authority.admit(command, caller.window, caller.page).has_value(), expected)
          << command << " from " << caller.name << (granted ? " (granted)" : "");
    }
  }
}

TEST(Admission, FollowsTheWindowAndPageOfTheCall) {
  RuntimeAuthority authority(build_access_tables());
  check_matrix(authority, false);
}

TEST(Admission, RunTimeGrantAdmitsTheChosenServerInMainOnly) {
  RuntimeAuthority authority(build_access_tables());
  const auto capability = server_capability(kOtherOrigin);
  ASSERT_TRUE(capability);
  ASSERT_TRUE(authority.add_capability(*capability));
  check_matrix(authority, true);
}

TEST(Admission, RefusesUnknownCommands) {
  RuntimeAuthority authority(build_access_tables());
  for (const char* command :
       {"", "eval", "plugin:app|exit", "window-control", "WINDOW_CONTROL", "allow-flash"})
    EXPECT_FALSE(authority.admit(command, "main", kLocalPage)) << command;
}

TEST(Admission, RefusalNamesTheCommand) {
  RuntimeAuthority authority(build_access_tables());
  const auto refused = authority.admit("connect_info", "main", kDefaultServerPage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "command connect_info not allowed on window \"main\", URL https://chat.drav.example/channels/@me");
}

TEST(Admission, AMatchingDenyWinsOverAnAllow) {
  AccessTables tables = build_access_tables();
  ASSERT_TRUE(platform::add_capability(
      tables, Capability{"no-flash", {"main"}, false, {"http://localhost:*/*"}, {"deny-flash"}}));
  EXPECT_EQ(tables.denied.size(), 1u);
  RuntimeAuthority authority(std::move(tables));
  EXPECT_FALSE(authority.admit("flash", "main", kLocalhostPage));
  // The deny covers its capability's windows and pages only.
  EXPECT_TRUE(authority.admit("flash", "main", kDefaultServerPage));
  EXPECT_TRUE(authority.admit("notify", "main", kLocalhostPage));
}

TEST(Admission, APageThatMayCallSomeCommandIsTold) {
  AccessTables tables = build_access_tables();
  // A page whose one allowed command is denied again may call nothing.
  ASSERT_TRUE(platform::add_capability(
      tables, Capability{"one", {"main"}, false, {"https://one.example/*"}, {"allow-flash"}}));
  ASSERT_TRUE(platform::add_capability(
      tables, Capability{"none", {"main"}, false, {"https://one.example/denied/*"}, {"deny-flash"}}));
  RuntimeAuthority authority(std::move(tables));
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", kDefaultServerPage, true},
      {"main", kLocalPage.c_str(), true},
      {"main", "https://one.example/x", true},
      {"main", "https://one.example/denied/x", false},
      {"main", "about:blank", false},
      {"main", "https://other.example/", false},
      {"updater", "https://one.example/x", false},
  };
  for (const auto& [window, page, expected] : cases)
    EXPECT_EQ(authority.admits_any_command(window, platform::page_address(page)), expected)
        << window << " " << page;
}

// --- Run-time capabilities ----------------------------------------------------

TEST(ServerCapability, IsTheGrantForAChosenServer) {
  EXPECT_EQ(server_capability_identifier("http://localhost:3000"), "server-http---localhost-3000");
  EXPECT_EQ(server_capability_identifier("https://chat.example.com"), "server-https---chat-example-com");
  EXPECT_EQ(server_capability_identifier("a\xc3\xa9z"), "server-a-z");  // one "-" per character

  const auto capability = server_capability("http://localhost:3000");
  ASSERT_TRUE(capability);
  EXPECT_EQ(capability->identifier, "server-http---localhost-3000");
  EXPECT_EQ(capability->windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(capability->local);
  EXPECT_EQ(capability->remote, std::vector<std::string>{"http://localhost:3000/*"});
  EXPECT_EQ(capability->permissions, kServerPermissions);

  EXPECT_FALSE(server_capability("https://other.example/path"));
  EXPECT_FALSE(server_capability("null"));
}

TEST(ServerCapability, NeverReachesBeyondItsOrigin) {
  RuntimeAuthority authority(build_access_tables());
  const auto capability = server_capability("https://*.evil.example");
  ASSERT_TRUE(capability);
  ASSERT_TRUE(authority.add_capability(*capability));
  EXPECT_TRUE(authority.admit("flash", "main", "https://*.evil.example/x"));
  EXPECT_FALSE(authority.admit("flash", "main", "https://a.evil.example/x"));
}

TEST(RuntimeAuthority, RepeatedGrantAddsNothing) {
  RuntimeAuthority authority(build_access_tables());
  const Capability capability = *server_capability(kOtherOrigin);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(authority.add_capability(capability));
  const AccessTables tables = authority.tables();
  EXPECT_EQ(tables.capabilities.size(), 3u);
  EXPECT_EQ(tables.commands.at("flash").size(), 5u);         // 3 packaged + local + origin
  EXPECT_EQ(tables.commands.at("connect_info").size(), 1u);  // never granted to a server
  EXPECT_EQ(tables.commands.at("plugin:app|name").size(), 6u);
  EXPECT_TRUE(authority.admit("flash", "main", kOtherPage));
}

TEST(RuntimeAuthority, RejectsABadCapabilityAndKeepsTheTables) {
  RuntimeAuthority authority(build_access_tables());
  const Capability good = *server_capability(kOtherOrigin);
  ASSERT_TRUE(authority.add_capability(good));

  const auto changed = [&](auto change) {
    Capability c = good;
    c.remote = {"https://*/*"};
    change(c);
    return c;
  };
  struct Case {
    const char* what;
    Capability capability;
  };
  const Case cases[] = {
      {"same identifier, other windows", changed([](Capability& c) {
         c.windows = {"main", "updater"};
       })},
      {"same identifier, no local pages", changed([](Capability& c) { c.local = false; })},
      {"same identifier, other permissions", changed([](Capability& c) { c.permissions.pop_back(); })},
      {"same identifier, a bad new pattern",
       changed([](Capability& c) { c.remote = {"https://x.example/(.*)"}; })},
      {"unknown permission", Capability{"x1", {"main"}, false, {"https://x.example/*"}, {"allow-nothing"}}},
      {"unknown manifest", Capability{"x2", {"main"}, false, {"https://x.example/*"}, {"core:nope:default"}}},
      {"manifest without a default set",
       Capability{"x3", {"main"}, false, {"https://x.example/*"}, {"__app-acl__:default"}}},
      {"bad pattern", Capability{"x4", {"main"}, false, {"https://x.example/(.*)"}, {"allow-flash"}}},
      {"one bad permission among good ones",
       Capability{"x5", {"main"}, false, {"https://x.example/*"}, {"allow-flash", "allow-nothing"}}},
  };
  const AccessTables before = authority.tables();
  for (const Case& c : cases) {
    const auto added = authority.add_capability(c.capability);
    EXPECT_FALSE(added) << c.what;
    if (!added) {
      EXPECT_FALSE(added.error().empty()) << c.what;
    }
  }
  const AccessTables after = authority.tables();
  EXPECT_EQ(after.capabilities, before.capabilities);
  EXPECT_EQ(after.commands.at("flash").size(), before.commands.at("flash").size());
  EXPECT_FALSE(authority.admit("flash", "main", "https://anything.example/"));
  EXPECT_FALSE(authority.admit("flash", "main", "https://x.example/"));
}

// "-" stands for every character but letters and digits in a capability's
// identifier, so different origins can share one; each grant must still
// admit its own origin's pages.
TEST(RuntimeAuthority, OriginsSharingAnIdentifierAreBothAdmitted) {
  const std::pair<const char*, const char*> pairs[] = {
      {"https://a.b.com", "https://a-b.com"},
      {"https://host:8443", "https://host-8443"},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(std::string(first) + " and " + second);
    ASSERT_EQ(server_capability_identifier(first), server_capability_identifier(second));
    RuntimeAuthority authority(build_access_tables());
    ASSERT_TRUE(authority.add_capability(*server_capability(first)));
    const auto added = authority.add_capability(*server_capability(second));
    EXPECT_TRUE(added) << added.error();
    for (const char* origin : {first, second}) {
      EXPECT_TRUE(authority.admit("flash", "main", std::string(origin) + "/channels/@me")) << origin;
      EXPECT_FALSE(authority.admit("flash", "updater", std::string(origin) + "/")) << origin;
      EXPECT_FALSE(authority.admit("connect_info", "main", std::string(origin) + "/")) << origin;
    }
    EXPECT_FALSE(authority.admit("flash", "main", "https://a.example/"));

    // One capability holding both patterns; local pages once, each origin once.
    const AccessTables tables = authority.tables();
    EXPECT_EQ(tables.capabilities.size(), 3u);
    EXPECT_EQ(tables.capabilities.back().remote,
              (std::vector<std::string>{std::string(first) + "/*", std::string(second) + "/*"}));
    EXPECT_EQ(tables.commands.at("flash").size(), 6u);  // 3 packaged + local + 2 origins
    // Granting either again adds nothing.
    ASSERT_TRUE(authority.add_capability(*server_capability(second)));
    ASSERT_TRUE(authority.add_capability(*server_capability(first)));
    EXPECT_EQ(authority.tables().commands.at("flash").size(), 6u);
  }
}

TEST(RuntimeAuthority, PrefixedIdentifiersAndNestedSetsResolve) {
  platform::Manifests manifests;
  manifests.emplace("__app-acl__", app_manifest());
  manifests.emplace("core:app", platform::core_app_manifest());
  platform::Manifest bundle{
      "bundle", {}, platform::PermissionSet{"default", {"core:app:default", "__app-acl__:allow-flash"}}};
  manifests.emplace("bundle", bundle);
  const auto resolved =
      platform::resolve(manifests, Capability{"c", {"main"}, true, {}, {"bundle:default", "allow-notify"}});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->allowed.size(), 10u);
  EXPECT_TRUE(resolved->allowed.contains("flash"));
  EXPECT_TRUE(resolved->allowed.contains("notify"));
  EXPECT_TRUE(resolved->allowed.contains("plugin:event|listen"));

  platform::Manifest loop{"loop", {}, platform::PermissionSet{"default", {"loop:default"}}};
  manifests.emplace("loop", loop);
  EXPECT_FALSE(platform::resolve(manifests, Capability{"l", {"main"}, true, {}, {"loop:default"}}));
}

TEST(RuntimeAuthority, GrantsAndAdmissionsRunConcurrently) {
  RuntimeAuthority authority(build_access_tables());
  constexpr int kOrigins = 16;
  const auto origin = [](int i) { return "https://server" + std::to_string(i) + ".example"; };

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        // Packaged admissions never waver while grants are added.
        if (!authority.admit("flash", "main", kDefaultServerPage)) ++wrong;
        if (authority.admit("connect_info", "main", kDefaultServerPage)) ++wrong;
        authority.admit("flash", "main", origin(kOrigins - 1) + "/");
      }
    });
  }
  std::vector<std::thread> granters;
  for (int t = 0; t < 4; ++t) {
    granters.emplace_back([&] {
      for (int i = 0; i < kOrigins; ++i)  // every thread grants every origin: repeats included
        if (!authority.add_capability(*server_capability(origin(i)))) ++wrong;
    });
  }
  for (auto& g : granters) g.join();
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(wrong, 0);
  const AccessTables tables = authority.tables();
  EXPECT_EQ(tables.capabilities.size(), 2u + kOrigins);
  EXPECT_EQ(tables.commands.at("flash").size(), 3u + 2u * kOrigins);
  for (int i = 0; i < kOrigins; ++i) EXPECT_TRUE(authority.admit("flash", "main", origin(i) + "/")) << i;
}

}  // namespace
}  // namespace drav_desktop_lib
