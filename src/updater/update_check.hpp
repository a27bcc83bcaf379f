// The update check: asks the feed for the current version and keeps a newer
// one as the pending update; the background schedule and the page command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "lib/http.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "platform/runtime.hpp"
#include "updater/update_status.hpp"

namespace drav_desktop_lib {

struct Shell;

inline constexpr std::chrono::milliseconds first_check_delay = std::chrono::seconds(8);
inline constexpr std::chrono::milliseconds check_period = std::chrono::hours(4);

// What one check needs besides the shell state.
struct UpdateCheckSettings {
  std::string current_version;
  std::string feed_location;
  HttpOptions http{};  // the check caps the body at feed_body_limit itself
};

// Whole seconds since 1970-01-01 UTC by the system clock; 0 before 1970.
std::int64_t unix_time_now();

// One check, blocking. In state "ready" or "downloading" it fetches and
// publishes nothing. Otherwise it stores "checking" in the same step as that
// test and publishes it, asks the feed (never following a redirect from https
// to http), and publishes "available", "none" or "error" only over a status
// that is still "checking": a download started in the meantime, or finished,
// is left as it is. Gives back the status stored at its end. Any thread.
UpdateStatus check_for_update(Shell& shell, const UpdateCheckSettings& settings, const StatusAudiences& to);

// The same with the program's version, the built-in feed location and the
// shell's audiences.
UpdateStatus check_for_update(platform::AppHandle app);

using SleepFor = std::function<void(std::chrono::milliseconds)>;

// Sleeps first_delay, then for ever: check, sleep period (counted from the
// end of each check).
[[noreturn]] void run_check_schedule(const std::function<void()>& check, const SleepFor& sleep,
                                     std::chrono::milliseconds first_delay, std::chrono::milliseconds period);

// The body of the background check thread; never returns.
[[noreturn]] void update_check_loop(platform::AppHandle app,
                                    std::chrono::milliseconds first_delay = first_check_delay,
                                    std::chrono::milliseconds period = check_period);

// Starts update_check_loop on a plain detached thread; a thread that cannot
// be started is fatal. Called once by the set-up routine.
void start_update_check_loop(platform::AppHandle app);

// The body of the tray's one-shot check thread: one check, result dropped.
void update_check_once(platform::AppHandle app);

// The part of "check_updates" that runs on the blocking pool.
UpdateStatus check_updates_task(platform::AppHandle app);

// Command "check_updates": the status its check ends with, as answer text;
// {"state":"error"} when the check could not deliver one.
platform::Task<void> check_updates(platform::Invoke call);

}  // namespace drav_desktop_lib
