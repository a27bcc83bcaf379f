#include "platform/thread.hpp"
#include "updater/update_check.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "lib/build_settings.hpp"
#include "lib/shell.hpp"
#include "platform/fatal.hpp"
#include "updater/feed.hpp"

namespace drav_desktop_lib {

namespace {

UpdateStatus failed(std::string message) {
  return UpdateStatus{.state = update_state::error, .message = std::move(message)};
}

// The feed's body as text, or the status the check fails with.
std::expected<std::string, UpdateStatus> fetch_feed(const UpdateCheckSettings& settings) {
  HttpOptions options = settings.http;
  options.max_body = feed_body_limit;
  // The feed carries the digest the installer is trusted by.
  options.refuse_https_to_http = true;
  auto response = http_get(feed_request_url(settings.feed_location, unix_time_now()), options);
  if (!response) {
    const HttpError& error = response.error();
    if (error.kind == HttpFailure::request) return std::unexpected(failed("Couldn't check for updates (" + error.text + ")."));
    // An over-long body or a failed read: the client's text alone.
    return std::unexpected(failed(error.text));
  }
  return utf8_lossy(response->body);
}

}  // namespace

std::int64_t unix_time_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

UpdateStatus check_for_update(Shell& shell, const UpdateCheckSettings& settings, const StatusAudiences& to) {
  // A download running or done is not disturbed by a check. Two checks may
  // overlap: both run, and each ends only over a status still "checking".
  const ConditionalPublication started = publish_update_status_if(
      shell.status, UpdateStatus{.state = update_state::checking},
      [](const UpdateStatus& stored) {
        return stored.state != update_state::ready && stored.state != update_state::downloading;
      },
      to);
  if (!started.published) return started.status;

  auto finish = [&](UpdateStatus status) {
    return publish_update_status_if(
               shell.status, std::move(status),
               [](const UpdateStatus& stored) { return stored.state == update_state::checking; }, to)
        .status;
  };

  auto body = fetch_feed(settings);
  if (!body) return finish(std::move(body.error()));
  std::optional<UpdateInfo> update = read_update_feed(*body);
  if (!update) return finish(failed(std::string(feed_unreadable_message)));
  if (!is_newer_version(update->version, settings.current_version))
    return finish(UpdateStatus{.state = update_state::none});

  UpdateStatus available{.state = update_state::available, .version = update->version};
  // Before "available" shows, so that a start it prompts finds the update.
  shell.pending_update.replace(std::move(update));
  return finish(std::move(available));
}

UpdateStatus check_for_update(platform::AppHandle app) {
  const UpdateCheckSettings settings{
      .current_version = app.context().package_info.version.text(),
      .feed_location = std::string(build::update_feed),
  };
  return check_for_update(app.state<Shell>(), settings, app_status_audiences(app));
}

void run_check_schedule(const std::function<void()>& check, const SleepFor& sleep,
                        std::chrono::milliseconds first_delay, std::chrono::milliseconds period) {
  sleep(first_delay);
  for (;;) {
    check();
    sleep(period);
  }
}

void update_check_loop(platform::AppHandle app, std::chrono::milliseconds first_delay,
                       std::chrono::milliseconds period) {
  run_check_schedule([app] { (void)check_for_update(app); },
                     [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }, first_delay,
                     period);
}

void start_update_check_loop(platform::AppHandle app) {
  platform::start_thread("drav-update-check", [app] { update_check_loop(app); });
}

void update_check_once(platform::AppHandle app) { (void)check_for_update(app); }

UpdateStatus check_updates_task(platform::AppHandle app) { return check_for_update(app); }

platform::Task<void> check_updates(platform::Invoke call) {
  UpdateStatus status{.state = update_state::error};
  try {
    const platform::AppHandle app = call.app;
    status = co_await platform::blocking(check_updates_task, app);
  } catch (...) {
    // Nothing was published for this: the answer alone says it failed.
    status = UpdateStatus{.state = update_state::error};
  }
  answer_update_status(call.responder, status);
}

}  // namespace drav_desktop_lib
