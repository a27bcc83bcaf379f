#include "platform/autostart.hpp"

#include <fstream>
#include <memory>

#include "platform/linux/app_state.hpp"
#include "platform/linux/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace platform {
namespace {

struct AutostartState {
  std::vector<std::string> launch_args;
};

// Characters that make an Exec argument need quoting.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";

std::string escape_for_value(std::string_view text) {
  // The key's value is itself a string with backslash escapes.
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  std::string escaped;
  for (char c : argument) {
    if (c == '%')
      escaped += "%%";
    else
      escaped += c;
  }
  if (!escaped.empty() && escaped.find_first_of(reserved) == std::string::npos)
    return escape_for_value(escaped);
  std::string quoted = "\"";
  for (char c : escaped) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return escape_for_value(quoted);
}

std::string autostart_entry(std::string_view name, std::string_view executable,
                            const std::vector<std::string>& args) {
  std::string exec = quote_exec_argument(executable);
  for (const auto& arg : args) exec += " " + quote_exec_argument(arg);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + std::string(name) + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Plugin autostart_plugin(std::vector<std::string> launch_args) {
  return Plugin{"autostart",
                [args = std::move(launch_args)](AppHandle app) -> std::expected<void, std::string> {
                  app.manage(std::make_shared<AutostartState>(AutostartState{args}));
                  return {};
                }};
}

std::filesystem::path autostart_entry_path(AppHandle app) {
  auto folder = user_config_folder().value_or(std::filesystem::path(".config"));
  return folder / "autostart" / (app.context().config.identifier + ".desktop");
}

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

bool autostart_entry_enabled(std::string_view text) {
  bool in_entry = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_entry || equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return false;
  }
  return true;
}

std::expected<bool, std::string> autostart_is_enabled(AppHandle app) {
  const auto path = autostart_entry_path(app);
  std::error_code error;
  const bool exists = std::filesystem::is_regular_file(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error.message());
  if (!exists) return false;
  // An entry is a few lines; more is not one of ours.
  constexpr std::size_t largest_entry = 64 * 1024;
  std::ifstream in(path, std::ios::binary);
  std::string text(largest_entry, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  return autostart_entry_enabled(text);
}

std::expected<void, std::string> autostart_enable(AppHandle app) {
  const auto path = autostart_entry_path(app);
  const auto executable = executable_path();
  if (!executable) return std::unexpected(std::string("the executable's path is unknown"));
  if (executable->find('\n') != std::string::npos)
    return std::unexpected(std::string("unusable executable path"));
  return replace_file(path, autostart_entry(app.context().config.product_name, *executable,
                                            app.state<AutostartState>().launch_args));
}

std::expected<void, std::string> autostart_disable(AppHandle app) {
  std::error_code error;
  std::filesystem::remove(autostart_entry_path(app), error);
  if (error) return std::unexpected(error.message());
  return {};
}

}  // namespace platform
