#include "lib/setup.hpp"
#include "platform/thread.hpp"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "lib/activity.hpp"
#include "lib/build_settings.hpp"
#include "lib/invite.hpp"
#include "lib/main_window.hpp"
#include "lib/material.hpp"
#include "lib/server_choice.hpp"
#include "lib/shell.hpp"
#include "lib/tray.hpp"
#include "platform/deep_link.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/tray.hpp"
#include "updater/update_check.hpp"

extern "C" const unsigned char drav_bridge_js[];
extern "C" const unsigned long drav_bridge_js_size;

namespace drav_desktop_lib {
namespace {

constexpr std::string_view info_placeholder = "__DRAV_INFO__";

platform::WindowUrl window_page(const MainPageAddress& address) {
  if (const auto* page = std::get_if<ExternalPage>(&address)) return platform::ExternalUrl{page->url};
  return platform::LocalPage{std::string(connect_page)};
}

// The links the URL-scheme plugin got at start, the last invite among them
// kept; then the first invite among the arguments, which wins. No window
// exists yet, so the invite waits for the first page.
void take_start_invite(platform::AppHandle app, Shell& shell) {
  for (const auto& link : platform::deep_link_current(app).value_or(std::vector<std::string>{}))
    if (auto invite = parse_invite_link(link)) shell.pending_invite.replace(std::move(*invite));
  const auto args = platform::process_arguments();
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (auto invite = parse_invite_link(args[i])) {
      open_invite(app, std::move(*invite));
      break;
    }
  }
}

std::string main_bridge_info(platform::AppHandle app, bool tray_host) {
  return bridge_info_text(app.context().package_info.version.text(), platform::os_name(),
                          platform::windows_build_number(),
                          {.capture_exclusion = platform::capture_exclusion_supported(), .tray = tray_host});
}

// The icon picks the kind of tray it shows in when it is made (a status
// notifier host or an XEmbed tray); from then on only a host of that kind
// counts. Pages loaded later hear what holds then.
void follow_tray_host(platform::AppHandle app, bool tray_host_before) {
  const bool tray_host = platform::tray_host_present(app);
  if (tray_host == tray_host_before) return;
  if (auto window = platform::get_window(app, std::string(main_window_label)))
    (void)window->set_initialization_script(bridge_script(main_bridge_info(app, tray_host)));
}

[[noreturn]] void setup_failed(const std::string& error) {
  platform::fatal("failed to run the set-up hook: " + error);
}

// The first page may take this long before set-up goes on without it.
constexpr std::chrono::seconds first_load_ceiling{3};
// Long enough after the first load for the engine's start-up to have freed
// what it will.
constexpr std::chrono::seconds heap_release_delay{1};

// What set-up does once the first page has loaded: nothing here is needed
// for it, and the page's own work on this thread (the engine's browser side
// runs here) would wait for it. Each step is a turn of the event loop of its
// own; the order is set-up's own. (The window itself is shown at once: shown
// after the page has begun, the engine keeps a frame of the first size
// besides the window's, some 4 MiB.)
void finish_setup(platform::AppHandle app, bool tray_host_at_start) {
  platform::after_first_load(app, main_window_label, first_load_ceiling, [app, tray_host_at_start] {
    (void)platform::deep_link_register_all(app);
    app.run_later([app, tray_host_at_start] {
      if (auto tray = build_tray_icon(app); !tray) setup_failed(tray.error());
      follow_tray_host(app, tray_host_at_start);
      app.run_later([app] {
        platform::start_thread("drav-activity", [app] { activity_watch_loop(app); });
        start_update_check_loop(app);
        platform::release_free_heap(app, heap_release_delay);
      });
    });
  });
}

}  // namespace

std::string bridge_info_text(std::string_view version, std::string_view platform_name,
                             std::uint32_t os_build, DesktopCapabilities desktop) {
  const bool material = os_build >= first_material_build;
  nlohmann::json capabilities = {
      {"customTitlebar", true},
      {"windowMaterial", material},
      {"gameDetection", true},
      {"globalPtt", true},
      {"systemAudio", true},
      {"autoUpdate", true},
      {"tray", desktop.tray},
      {"captureExclusion", desktop.capture_exclusion},
      {"nativeCapture", true},
  };
  nlohmann::json info = {{"version", version},
                         {"platform", platform_name},
                         {"osBuild", os_build},
                         {"capabilities", capabilities}};
  return info.dump();
}

std::string browser_args(bool hardware_acceleration) {
  std::string args(base_browser_args);
  if (!hardware_acceleration) args += " --disable-gpu";
  return args;
}

bool material_in_use(std::uint32_t os_build, std::string_view material) {
  return os_build >= first_material_build && material != "none";
}

void apply_start_material(std::uint32_t os_build, std::string_view material, const Backdrop& main) {
  if (material_in_use(os_build, material)) apply_material(main, material);
}

std::string bridge_script(std::string_view info) {
  std::string script(reinterpret_cast<const char*>(drav_bridge_js), drav_bridge_js_size);
  for (auto at = script.find(info_placeholder); at != std::string::npos;
       at = script.find(info_placeholder, at + info.size()))
    script.replace(at, info_placeholder.size(), info);
  return script;
}

platform::WindowOptions main_window_options(platform::AppHandle app, const Config& settings,
                                            platform::WindowUrl page, std::string init_script,
                                            bool material) {
  const platform::Rgba background{14, 18, 32, static_cast<std::uint8_t>(material ? 0 : 255)};
  return platform::WindowOptions{
      .label = std::string(main_window_label),
      .url = std::move(page),
      .title = "DRAV",
      .inner_size = {1280, 820},
      .min_inner_size = platform::LogicalSize{940, 560},
      .decorations = false,
      .visible = !settings.startHidden,
      .transparent = material,
      .background = background,
      .initialization_script = std::move(init_script),
      .browser_args = browser_args(settings.hardwareAcceleration),
      .on_navigation =
          [app](const platform::Navigation& navigation) { return navigation_guard(app, navigation); },
      .on_new_window = [](const platform::Navigation& request) { return new_window_guard(request); },
      .on_popup_navigation = [](const url::Url& target,
                                const std::string& opener) { return popup_navigation_guard(target, opener); },
      .on_permission =
          [app](const std::optional<std::string>& page_url, const std::optional<std::string>& requester,
                platform::PermissionKind kind) { return permission_guard(app, page_url, requester, kind); },
      .on_unreachable = [app](const std::string& address) { on_main_page_unreachable(app, address); },
  };
}

std::expected<void, std::string> run_setup(platform::AppHandle app) {
  const auto& context = app.context();
  const auto config_path = settings_file_path(context.config.identifier);
  auto [config, file_state] = load_settings_file(config_path);
  if (config.serverUrl.empty()) config.serverUrl = std::string(build::default_server);
  app.manage(std::make_shared<Shell>(config_path, std::move(config), file_state));
  Shell& shell = app.state<Shell>();
  // A change made just before the end must not be lost with the process.
  app.at_exit([&shell] { (void)flush_settings(shell); });
  take_start_invite(app, shell);
  platform::listen(app, platform::deep_link_event,
                   [app](const std::string& payload) { on_deep_link_urls(app, payload); });

  const Config settings = settings_snapshot(shell);
  const std::uint32_t os_build = platform::windows_build_number();
  const bool tray_host = platform::tray_host_present(app);
  const std::string info = main_bridge_info(app, tray_host);
  const std::optional<std::string> invite = shell.pending_invite.take();
  if (auto origin = server_origin(settings.serverUrl)) grant_server_capability(app, *origin);
  const bool material = material_in_use(os_build, settings.material);
  const MainPageAddress start = start_url(settings.serverUrl, invite);

  auto options = main_window_options(app, settings, window_page(start), bridge_script(info), material);
  if (!options.visible) start_minimised_without_tray(options, tray_host);
  const bool minimised = options.minimized;
  auto window = platform::build_window(app, std::move(options));
  if (!window) return std::unexpected(window.error());
  if (minimised) show_unless_minimised(app, *window);
  apply_start_material(os_build, settings.material, window_backdrop(*window));
  (void)window->on_window_event(
      [app](const platform::WindowEvent& event) { on_main_window_event(app, event); });
  finish_setup(app, tray_host);
  return {};
}

}  // namespace drav_desktop_lib
