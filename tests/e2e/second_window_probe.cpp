// The shell as drav_desktop starts it, plus a second window, labelled
// "elsewhere", on the default server's page /elsewhere with the page bridge,
// whose pages may call set_ptt, set_material and the capture session
// commands: so a test can see what the commands themselves answer a window
// other than the main one.
#include <optional>

#include "context/app_context.hpp"
#include "context/assets.hpp"
#include "lib/build_settings.hpp"
#include "lib/commands.hpp"
#include "lib/setup.hpp"
#include "platform/acl.hpp"
#include "platform/app.hpp"
#include "platform/autostart.hpp"
#include "platform/deep_link.hpp"
#include "platform/notification.hpp"
#include "platform/system.hpp"
#include "platform/window.hpp"

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;
constexpr const char* label = "elsewhere";

std::expected<void, std::string> set_up(platform::AppHandle app) {
  namespace lib = drav_desktop_lib;
  if (auto done = lib::run_setup(app); !done) return done;
  const std::string server(lib::build::default_server);
  platform::Capability capability;
  capability.identifier = "e2e-elsewhere";
  capability.windows = {label};
  capability.remote = {server + "/*"};
  capability.permissions = {"allow-set-ptt", "allow-set-material", "allow-capture-start",
                            "allow-capture-stop", "allow-capture-ack"};
  auto granted = platform::grant_capability(app, std::move(capability));
  if (!granted) return granted;
  const std::string info =
      lib::bridge_info_text(app.context().package_info.version.text(), platform::os_name(), 0, {});
  platform::WindowOptions options;
  options.label = label;
  options.url = platform::ExternalUrl{server + "/elsewhere"};
  options.title = "elsewhere";
  options.inner_size = {400, 300};
  options.initialization_script = lib::bridge_script(info);
  auto window = platform::build_window(app, std::move(options));
  if (!window) return std::unexpected(window.error());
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
  builder.plugin(platform::deep_link_plugin());
  builder.plugin(platform::autostart_plugin({}));
  builder.plugin(platform::notification_plugin());
  builder.command_handler(drav_desktop_lib::dispatch_command);
  builder.setup(set_up);
  auto app = builder.build(std::move(*context));
  if (!app) platform::fatal("cannot build the application: " + app.error());
  app->run();
}
