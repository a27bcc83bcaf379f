#include "platform/paths.hpp"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// The home folder of the user database's entry for this process's user.
std::optional<std::filesystem::path> database_home() {
  passwd entry{};
  passwd* found = nullptr;
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  if (!found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> user_config_folder() {
  const char* folder = g_get_user_config_dir();
  if (!folder || !*folder) return std::nullopt;
  return std::filesystem::path(folder);
}

std::optional<std::filesystem::path> user_cache_folder() {
  // Not GLib's g_get_user_cache_dir: that one keeps the first answer for the
  // life of the process.
  if (auto folder = absolute_variable("XDG_CACHE_HOME")) return folder;
  std::optional<std::filesystem::path> home = absolute_variable("HOME");
  if (!home) home = database_home();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

}  // namespace platform
