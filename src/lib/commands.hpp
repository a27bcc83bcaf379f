// The page commands: one dispatcher, and the commands that have no home of their own.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "lib/config.hpp"
#include "platform/commands.hpp"

namespace drav_desktop_lib {

// The command handler of the platform: true when it knows the command.
bool dispatch_command(platform::Invoke& call);

// The names of the commands the dispatcher knows, in byte order.
std::vector<std::string_view> dispatched_command_names();

// get_settings' answer from a settings snapshot.
nlohmann::json settings_answer(const Config& settings, bool launch_on_startup,
                               bool hardware_acceleration_at_start);

// Checks a set_performance value: an object of only the two known boolean
// members. None when it is anything else.
struct PerformanceChange {
  std::optional<bool> hardware_acceleration;
  std::optional<bool> reduce_background_work;
};
std::optional<PerformanceChange> read_performance_change(const nlohmann::json& value);

}  // namespace drav_desktop_lib
