// The user's settings record and its file, config.json.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace drav_desktop_lib {

struct Config {
  std::string serverUrl;
  bool closeToTray = true;
  std::string material = "none";
  bool startHidden = false;
  bool hardwareAcceleration = true;
  bool reduceBackgroundWork = true;

  bool operator==(const Config&) const = default;
};

// Every field at its default; serverUrl is the built-in default server.
Config default_config();

// The strict reader: any fault in text gives default_config() in full.
Config parse_settings(std::string_view text);

// Reads the file at path; a missing or unreadable file gives the defaults.
Config read_settings_file(const std::filesystem::path& path);

// The written form: six keys in field order, two-space indent, LF, no final line end.
std::string serialize_settings(const Config& config);

// Writes the settings to path through a temporary file in the same folder
// renamed over it, creating missing parent folders. False on any failure,
// in which case the existing file is left as it was.
bool write_settings_file(const std::filesystem::path& path, const Config& config);

}  // namespace drav_desktop_lib
