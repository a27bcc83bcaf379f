#include "lib/commands.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <variant>

#include "lib/capture_commands.hpp"
#include "lib/capture_sources.hpp"
#include "lib/desktop_commands.hpp"
#include "lib/main_window.hpp"
#include "lib/material.hpp"
#include "lib/push_to_talk.hpp"
#include "lib/server_choice.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"
#include "updater/update_check.hpp"
#include "updater/update_status.hpp"
#include "lib/shell.hpp"
#include "platform/autostart.hpp"
#include "platform/window.hpp"

namespace drav_desktop_lib {

using nlohmann::json;
using platform::Invoke;

namespace {

constexpr auto window_state_wait = std::chrono::milliseconds(500);

// Answers the call with the argument error and reports true when reading failed.
template <typename T>
bool rejected(const Invoke& call, const std::expected<T, std::string>& argument) {
  if (argument) return false;
  call.responder.reject(argument.error());
  return true;
}

json maximized_answer(const std::optional<platform::Window>& window) {
  const bool maximized = window ? window->is_maximized().value_or(false) : false;
  return json{{"maximized", maximized}};
}

void window_control(Invoke& call) {
  const auto action = platform::string_arg(call, "action");
  if (rejected(call, action)) return;
  auto window = platform::get_window(call.app, call.webview_label);
  auto answer_when_settled = [&call, window] {
    window->after_state_change(
        [responder = call.responder, window] { responder.resolve(maximized_answer(window)); },
        window_state_wait);
  };
  if (window && *action == "close") {
    (void)window->close();
  } else if (window && *action == "minimize") {
    (void)window->minimize();
    return answer_when_settled();
  } else if (window && *action == "maximize") {
    if (window->is_maximized().value_or(false))
      (void)window->unmaximize();
    else
      (void)window->maximize();
    return answer_when_settled();
  }
  call.responder.resolve(maximized_answer(window));
}

void get_settings(Invoke& call) {
  Shell& shell = call.app.state<Shell>();
  const bool launch = platform::autostart_is_enabled(call.app).value_or(false);
  call.responder.resolve(
      settings_answer(settings_snapshot(shell), launch, shell.hardware_acceleration_at_start));
}

void set_performance(Invoke& call) {
  const auto value = platform::value_arg(call, "value");
  if (rejected(call, value)) return;
  const json refused = {{"ok", false}};
  if (!value->is_object() || !require_main_window(call.webview_label)) return call.responder.resolve(refused);
  const auto change = read_performance_change(*value);
  if (!change) return call.responder.resolve(refused);
  Shell& shell = call.app.state<Shell>();
  shell.settings.with([&](Config& settings) {
    if (change->hardware_acceleration) settings.hardwareAcceleration = *change->hardware_acceleration;
    if (change->reduce_background_work) settings.reduceBackgroundWork = *change->reduce_background_work;
  });
  save_settings(shell);
  const bool restart = settings_snapshot(shell).hardwareAcceleration != shell.hardware_acceleration_at_start;
  call.responder.resolve(json{{"ok", true}, {"restartRequired", restart}});
}

void refresh(Invoke& call) {
  if (require_main_window(call.webview_label)) {
    if (auto window = platform::get_window(call.app, call.webview_label))
      (void)window->eval("location.reload()");
  }
  call.responder.resolve(nullptr);
}

// A command answers on the event loop before the dispatcher returns, or runs
// as a task of the asynchronous runtime that owns the whole call.
using EventLoopCommand = void (*)(Invoke&);
using TaskCommand = platform::Task<void> (*)(Invoke);
using Command = std::variant<EventLoopCommand, TaskCommand>;

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"window_control", EventLoopCommand{window_control}},
      {"set_ptt", EventLoopCommand{set_ptt}},
      {"set_material", EventLoopCommand{set_material}},
      {"get_settings", EventLoopCommand{get_settings}},
      {"set_performance", EventLoopCommand{set_performance}},
      {"refresh", EventLoopCommand{refresh}},
      {"change_server", TaskCommand{change_server}},
      {"connect_info", EventLoopCommand{connect_info}},
      {"connect_set_server", TaskCommand{connect_set_server}},
      {"set_startup", EventLoopCommand{set_startup}},
      {"restart_app", EventLoopCommand{restart_app}},
      {"set_close_to_tray", EventLoopCommand{set_close_to_tray}},
      {"flash", EventLoopCommand{flash}},
      {"notify", EventLoopCommand{notify}},
      {"set_capture_excluded", EventLoopCommand{set_capture_excluded}},
      {"capture_start", TaskCommand{capture_start}},
      {"capture_ack", EventLoopCommand{capture_ack}},
      {"capture_stop", EventLoopCommand{capture_stop}},
      {"update_status", EventLoopCommand{update_status}},
      {"check_updates", TaskCommand{check_updates}},
      {"download_update", TaskCommand{download_update}},
      {"restart_to_update", TaskCommand{restart_to_update}},
      {"capture_sources", TaskCommand{capture_sources}},
  };
  return table;
}

}  // namespace

json settings_answer(const Config& settings, bool launch_on_startup, bool hardware_acceleration_at_start) {
  return json{
      {"serverUrl", settings.serverUrl},
      {"closeToTray", settings.closeToTray},
      {"material", settings.material},
      {"startHidden", settings.startHidden},
      {"hardwareAcceleration", settings.hardwareAcceleration},
      {"reduceBackgroundWork", settings.reduceBackgroundWork},
      {"launchOnStartup", launch_on_startup},
      {"restartRequired", settings.hardwareAcceleration != hardware_acceleration_at_start},
  };
}

std::optional<PerformanceChange> read_performance_change(const json& value) {
  if (!value.is_object()) return std::nullopt;
  PerformanceChange change;
  for (const auto& [key, member] : value.items()) {
    if (!member.is_boolean()) return std::nullopt;
    if (key == "hardwareAcceleration")
      change.hardware_acceleration = member.get<bool>();
    else if (key == "reduceBackgroundWork")
      change.reduce_background_work = member.get<bool>();
    else
      return std::nullopt;
  }
  return change;
}

std::vector<std::string_view> dispatched_command_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : commands()) names.push_back(entry.first);
  return names;
}

bool dispatch_command(Invoke& call) {
  const auto& table = commands();
  auto found = table.find(call.command);
  if (found == table.end()) return false;
  if (const auto* now = std::get_if<EventLoopCommand>(&found->second))
    (*now)(call);
  else
    platform::spawn(std::get<TaskCommand>(found->second)(std::move(call)));
  return true;
}

}  // namespace drav_desktop_lib
