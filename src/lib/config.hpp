// The user's settings record and its file, config.json.
#pragma once

#include <cstddef>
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

// The most a settings file may hold; a larger one is unreadable.
inline constexpr std::size_t max_settings_file_size = std::size_t{1} << 20;

// What reading the settings file found.
enum class SettingsFileState {
  missing,     // nothing there
  valid,       // read and taken
  unreadable,  // not a regular file, too large, or a read failed
  invalid,     // read, but parse_settings refused the text
};

struct LoadedSettings {
  Config config;  // the defaults unless the state is valid
  SettingsFileState state;
};

// Reads the file at path, following symbolic links. Only a regular file of
// at most max_settings_file_size bytes is read: a FIFO, a device or a folder
// is unreadable and is never waited on or read from.
LoadedSettings load_settings_file(const std::filesystem::path& path);

// load_settings_file(path).config: a missing, unreadable or invalid file
// gives the defaults.
Config read_settings_file(const std::filesystem::path& path);

// The written form: six keys in field order, two-space indent, LF, no final line end.
std::string serialize_settings(const Config& config);

// Writes the settings to path through a temporary file in the same folder
// renamed over it, creating missing parent folders. The temporary file is
// nameless until it is complete (O_TMPFILE, then linkat) where the file
// system allows, so a crash leaves none behind. When path is a symbolic link
// to a regular file, or to a missing one in an existing folder, the link is
// kept: the file it leads to is the one replaced. False on any failure, in
// which case the existing file is left as it was.
bool write_settings_file(const std::filesystem::path& path, const Config& config);

// Moves what stands at path aside to path + ".bad" (replacing an older one),
// so that a file the reader refused is not lost to the next write. Through
// a symbolic link to a regular file, that file is moved to its own name +
// ".bad" and the link is left. True when there was nothing to move.
bool keep_bad_settings_file(const std::filesystem::path& path);

// Removes the temporary files that writes to path cut short by a crash left
// in its folder (and in the folder of the file a link at path leads to).
void remove_stale_settings_temporaries(const std::filesystem::path& path);

}  // namespace drav_desktop_lib
