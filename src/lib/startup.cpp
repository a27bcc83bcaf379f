#include "lib/startup.hpp"

#include <optional>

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

namespace drav_desktop_lib {
namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

platform::PackagedContext build_context_on_startup_thread() {
  std::optional<platform::PackagedContext> context;
  auto joined = platform::run_on_new_thread(context_thread_stack,
                                            [&context] { context = build_app_context(asset_table()); });
  if (!joined) platform::fatal("unable to create thread with 8MiB stack: " + joined.error());
  return std::move(*context);
}

}  // namespace

void run() {
  platform::AppBuilder builder;
  builder.plugin(platform::single_instance_plugin(on_second_instance));
  builder.plugin(platform::deep_link_plugin());
  builder.plugin(platform::autostart_plugin({}));
  builder.plugin(platform::notification_plugin());
  builder.command_handler(dispatch_command);
  builder.setup(run_setup);
  auto app = builder.build(build_context_on_startup_thread());
  if (!app) platform::fatal("error while running DRAV: " + app.error());
  app->run();
}

}  // namespace drav_desktop_lib
