// A main window as drav_desktop builds it (the shell state, the page bridge,
// the guards and the close handling; on the stored server's channels page),
// plus a feeder of page events for the end-to-end tests: each line on
// standard input, a JSON array [name, payload], is handed to emit_to_main
// from a thread of its own. Standard output says
// "emitted N" once the N-th line's emit_to_main has returned ("bad N" for a
// line that is not such an array), and "emitted before the window" once the
// set-up hook has emitted twice, from the event-loop thread and from another
// thread, before the main window exists.
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "context/app_context.hpp"
#include "context/assets.hpp"
#include "lib/build_settings.hpp"
#include "lib/commands.hpp"
#include "lib/main_window.hpp"
#include "lib/page_events.hpp"
#include "lib/setup.hpp"
#include "lib/shell.hpp"
#include "platform/app.hpp"
#include "platform/autostart.hpp"
#include "platform/system.hpp"
#include "platform/window.hpp"

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

void say(const std::string& line) {
  static std::mutex output;
  std::lock_guard lock(output);
  std::cout << line << std::endl;
}

void feed_events(platform::AppHandle app) {
  std::string line;
  for (unsigned number = 1; std::getline(std::cin, line); ++number) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_array() || event.size() != 2 || !event[0].is_string()) {
      say("bad " + std::to_string(number));
      continue;
    }
    drav_desktop_lib::emit_to_main(app, event[0].get<std::string>(), event[1]);
    say("emitted " + std::to_string(number));
  }
}

std::expected<void, std::string> set_up(platform::AppHandle app) {
  const nlohmann::json early = {{"name", "before the window"}, {"type", 0}};
  drav_desktop_lib::emit_to_main(app, "activity", early);
  std::thread([app, early] { drav_desktop_lib::emit_to_main(app, "activity", early); }).join();
  say("emitted before the window");

  namespace lib = drav_desktop_lib;
  const auto path = lib::settings_file_path(app.context().config.identifier);
  lib::Config config = lib::read_settings_file(path);
  if (config.serverUrl.empty()) config.serverUrl = std::string(lib::build::default_server);
  app.manage(std::make_shared<lib::Shell>(path, std::move(config)));
  const lib::Config settings = lib::settings_snapshot(app.state<lib::Shell>());
  const auto start = lib::start_url(settings.serverUrl, std::nullopt);
  const auto* page = std::get_if<lib::ExternalPage>(&start);
  if (!page) return std::unexpected("the stored server has no channels page");
  const std::string info =
      lib::bridge_info_text(app.context().package_info.version.text(), platform::os_name(), 0, {});
  auto window = platform::build_window(
      app, lib::main_window_options(app, settings, platform::ExternalUrl{page->url}, lib::bridge_script(info), false));
  if (!window) return std::unexpected(window.error());
  (void)window->on_window_event([app](const platform::WindowEvent& event) { lib::on_main_window_event(app, event); });
  std::thread(feed_events, app).detach();
  return {};
}

}  // namespace

int main() {
  std::optional<platform::PackagedContext> context;
  auto built = platform::run_on_new_thread(context_thread_stack, [&context] {
    context = drav_desktop_lib::build_app_context(drav_desktop_lib::asset_table());
  });
  if (!built) platform::fatal("cannot build the packaged context: " + built.error());

  platform::AppBuilder builder;
  builder.plugin(platform::autostart_plugin({}));
  builder.command_handler(drav_desktop_lib::dispatch_command);
  builder.setup(set_up);
  auto app = builder.build(std::move(*context));
  if (!app) platform::fatal("cannot build the application: " + app.error());
  app->run();
}
