/*
 * Builds the two JSON forms of an update status and hands a published status to its audiences.
 * Each publication turns the status into JSON before the stored copy is replaced, because the
 * status is then moved into the store. The main page, the updater page and the tray hear of it
 * afterwards, without the Guarded lock held. The conditional form runs its test and the
 * replacement inside one Guarded::with call and delivers only when the test held. The app-level
 * wrappers take the stored status and the audiences from the Shell state.
 */
#include "updater/update_status.hpp"

#include "lib/page_events.hpp"
#include "lib/tray.hpp"
#include "updater/install.hpp"
#include "lib/shell.hpp"
#include "platform/window.hpp"
#include "platform/json_text.hpp"

namespace drav_desktop_lib {

using nlohmann::json;

namespace {

constexpr std::string_view status_event = "update-status";

template <typename Json>
Json status_object(const UpdateStatus& status) {
  // Absent optional fields get no key at all, so a status holding only state "checking" gives
  // {"state":"checking"}.
  Json value = Json::object();
  value["state"] = status.state;
  if (status.version) value["version"] = *status.version;
  if (status.percent) value["percent"] = *status.percent;
  if (status.message) value["message"] = *status.message;
  return value;
}

template <typename Json>
std::string compact(const Json& value) {
  // Texts that are not UTF-8 reach the page as U+FFFD rather than failing.
  return platform::compact_json(value);
}

// Each audience may be an empty std::function and is then skipped, so a StatusAudiences with only
// main_page set reaches only the main page.
void deliver(const json& value, const StatusAudiences& to) {
  if (to.main_page) to.main_page(value);
  if (to.updater_page) to.updater_page(value);
  if (to.tray) to.tray();
}

}  // namespace

json update_status_json(const UpdateStatus& status) { return status_object<json>(status); }

std::string update_status_to_text(const UpdateStatus& status) {
  // ordered_json keeps the members in the order they are added.
  return compact(status_object<nlohmann::ordered_json>(status));
}

void answer_update_status(const platform::Responder& responder, const UpdateStatus& status) {
  // A declared record: its members keep the record's order.
  responder.resolve_json_text(update_status_to_text(status));
}

std::string updater_script(const json& payload) {
  return "window.dravUpdate&&window.dravUpdate(" + compact(payload) + ")";
}

void push_to_updater(platform::AppHandle app, const json& payload) {
  // With no updater window there is nothing to push; the eval result is discarded, so a failure
  // inside the page goes unreported.
  auto window = platform::get_window(app, std::string(updater_window_label));
  if (!window) return;
  (void)window->eval(updater_script(payload));
}

void publish_update_status(Guarded<UpdateStatus>& stored, UpdateStatus status, const StatusAudiences& to) {
  // The JSON is built first because status is moved from on the next line.
  const json value = update_status_json(status);
  stored.replace(std::move(status));
  deliver(value, to);
}

ConditionalPublication publish_update_status_if(Guarded<UpdateStatus>& stored, UpdateStatus status,
                                                const StatusTest& replaces, const StatusAudiences& to) {
  const json value = update_status_json(status);
  // Runs under the lock; on refusal it returns a copy of the current status, so the caller learns
  // what stayed stored.
  ConditionalPublication result = stored.with([&](UpdateStatus& current) {
    if (!replaces(current)) return ConditionalPublication{.published = false, .status = current};
    current = std::move(status);
    return ConditionalPublication{.published = true, .status = current};
  });
  // Delivery happens after with returns, so the audiences run without the lock held.
  if (result.published) deliver(value, to);
  return result;
}

StatusAudiences app_status_audiences(platform::AppHandle app) {
  return StatusAudiences{
      .main_page = [app](const json& value) { emit_to_main(app, status_event, value); },
      .updater_page = [app](const json& value) { push_to_updater(app, value); },
      .tray = [app] { refresh_tray_menu(app); },
  };
}

void publish_update_status(platform::AppHandle app, UpdateStatus status) {
  publish_update_status(app.state<Shell>().status, std::move(status), app_status_audiences(app));
}

void update_status(platform::Invoke& call) {
  // copy() takes a snapshot, so the answer is built without holding the lock.
  const UpdateStatus status = call.app.state<Shell>().status.copy();
  answer_update_status(call.responder, status);
}

}  // namespace drav_desktop_lib
