// The program as drav_desktop starts it, plus a way for the end-to-end tests
// to open the updater window without an update: a line "updater" on
// standard input opens it as a download or an installation does; standard
// output then says "updater shown".
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "context/app_context.hpp"
#include "context/assets.hpp"
#include "lib/commands.hpp"
#include "lib/invite.hpp"
#include "lib/setup.hpp"
#include "platform/app.hpp"
#include "platform/autostart.hpp"
#include "platform/deep_link.hpp"
#include "platform/notification.hpp"
#include "platform/single_instance.hpp"
#include "platform/system.hpp"
#include "updater/install.hpp"

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

void read_requests(platform::AppHandle app) {
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "updater") continue;
    drav_desktop_lib::show_updater_window(app);
    std::cout << "updater shown" << std::endl;
  }
}

std::expected<void, std::string> set_up(platform::AppHandle app) {
  auto done = drav_desktop_lib::run_setup(app);
  if (done) std::thread(read_requests, app).detach();
  return done;
}

}  // namespace

int main() {
  std::optional<platform::PackagedContext> context;
  auto built = platform::run_on_new_thread(context_thread_stack, [&context] {
    context = drav_desktop_lib::build_app_context(drav_desktop_lib::asset_table());
  });
  if (!built) platform::fatal("cannot build the packaged context: " + built.error());

  platform::AppBuilder builder;
  builder.plugin(platform::single_instance_plugin(drav_desktop_lib::on_second_instance));
  builder.plugin(platform::deep_link_plugin());
  builder.plugin(platform::autostart_plugin({}));
  builder.plugin(platform::notification_plugin());
  builder.command_handler(drav_desktop_lib::dispatch_command);
  builder.setup(set_up);
  auto app = builder.build(std::move(*context));
  if (!app) platform::fatal("cannot build the application: " + app.error());
  app->run();
}
