// The update status and the pending update, as the shell state keeps them;
// the two JSON forms of a status and its publication to the pages and the tray.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/guarded.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "updater/update_info.hpp"

namespace drav_desktop_lib {

// The fixed state texts. A status only ever names one of these.
namespace update_state {
inline constexpr std::string_view idle = "idle";
inline constexpr std::string_view checking = "checking";
inline constexpr std::string_view none = "none";
inline constexpr std::string_view available = "available";
inline constexpr std::string_view downloading = "downloading";
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view error = "error";
// Shown on the updater page only; never stored.
inline constexpr std::string_view installing = "installing";
inline constexpr std::string_view restarting = "restarting";
}  // namespace update_state

struct UpdateStatus {
  std::string_view state = update_state::idle;  // always one of update_state's constants
  std::optional<std::string> version{};
  std::optional<std::uint32_t> percent{};  // 0 to 100
  std::optional<std::string> message{};

  bool operator==(const UpdateStatus&) const = default;
};

// The form pushed to the pages: members in ascending key order ("message",
// "percent", "state", "version"); absent fields are left out, never null.
nlohmann::json update_status_json(const UpdateStatus& status);

// The form of command answers: "state", "version", "percent", "message" in
// that order, compact, absent fields left out.
std::string update_status_to_text(const UpdateStatus& status);

// Answers a command with the status. Every updater command answers through
// here, so the declared member order is kept in one place.
void answer_update_status(const platform::Responder& responder, const UpdateStatus& status);

// The script that hands payload to the updater page's window.dravUpdate; it
// does nothing while the page has no such function.
std::string updater_script(const nlohmann::json& payload);

// Evaluates updater_script(payload) in the window "updater" when it exists;
// never waits and never reports. Any thread.
void push_to_updater(platform::AppHandle app, const nlohmann::json& payload);

// Who hears of a published status, in this order.
struct StatusAudiences {
  std::function<void(const nlohmann::json&)> main_page{};
  std::function<void(const nlohmann::json&)> updater_page{};
  std::function<void()> tray{};
};

// Stores status in stored (holding its lock only for the replacement), then
// hands its JSON value to the audiences after the lock is released.
void publish_update_status(Guarded<UpdateStatus>& stored, UpdateStatus status, const StatusAudiences& to);

using StatusTest = std::function<bool(const UpdateStatus& stored)>;

struct ConditionalPublication {
  bool published = false;
  UpdateStatus status{};  // the one stored afterwards
};

// The same when replaces(the stored status) holds: the test and the
// replacement are one step under the lock, so no other writer comes between
// them. Otherwise nothing is stored or delivered. replaces runs with the lock
// held and must not call out of the shell.
ConditionalPublication publish_update_status_if(Guarded<UpdateStatus>& stored, UpdateStatus status,
                                                const StatusTest& replaces, const StatusAudiences& to);

// The shell's audiences: the main page's "update-status" event, the updater
// page and the tray.
StatusAudiences app_status_audiences(platform::AppHandle app);

// The one writer of the shell's stored status: stores it, then emits
// "update-status" to the main page, pushes it to the updater page and
// refreshes the tray. Any thread.
void publish_update_status(platform::AppHandle app, UpdateStatus status);

// Command "update_status": the stored status, as answer text. Event-loop thread.
void update_status(platform::Invoke& call);

}  // namespace drav_desktop_lib
