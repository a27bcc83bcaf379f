#include "platform/linux/scheme_handler_entry.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "platform/autostart.hpp"
#include "platform/linux/files.hpp"

namespace platform {
namespace {

constexpr const char* entry_group = "Desktop Entry";

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// The text of the regular file at path; none when there is none, or when it
// is a symbolic link or another kind of file.
std::optional<std::string> read_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    text.emplace();
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text->append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

// Whether anything (a file, a link, a folder) is at path.
bool taken(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Whether an entry that is not the program's own hidden one is at path.
bool installed_entry_at(const std::filesystem::path& path) {
  if (!taken(path)) return false;
  const auto text = read_regular(path);
  return !text || !is_own_scheme_handler(*text);
}

}  // namespace

std::string scheme_handler_entry(std::string_view name, std::string_view executable, std::string_view icon,
                                 const std::vector<std::string>& schemes) {
  std::string types;
  for (const auto& scheme : schemes) types += "x-scheme-handler/" + scheme + ";";
  return "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
         "\nExec=" + quote_exec_argument(executable) + " %u\nIcon=" + std::string(icon) +
         "\nTerminal=false\nNoDisplay=true\nMimeType=" + types + "\n" + std::string(scheme_handler_mark) +
         "=true\n";
}

bool is_own_scheme_handler(const std::string& text) {
  KeyFile file(g_key_file_new(), &g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
    return false;
  if (g_key_file_get_boolean(file.get(), entry_group, std::string(scheme_handler_mark).c_str(), nullptr))
    return true;
  gsize count = 0;
  gchar** keys = g_key_file_get_keys(file.get(), entry_group, &count, nullptr);
  const std::set<std::string> found(keys, keys + (keys ? count : 0));
  g_strfreev(keys);
  const std::set<std::string> earlier{"Type", "Name", "Exec", "Terminal", "NoDisplay", "MimeType"};
  return found == earlier && g_key_file_get_boolean(file.get(), entry_group, "NoDisplay", nullptr);
}

std::expected<void, std::string> settle_scheme_handler_entry(
    const std::filesystem::path& user_folder, const std::vector<std::filesystem::path>& system_folders,
    const std::string& desktop_id, const std::string& own_text) {
  const auto own = user_folder / desktop_id;
  const bool installed = installed_entry_at(own) ||
                         std::any_of(system_folders.begin(), system_folders.end(), [&](const auto& folder) {
                           return installed_entry_at(folder / desktop_id);
                         });
  if (installed) {
    if (taken(own) && !installed_entry_at(own) && ::unlink(own.c_str()) != 0 && errno != ENOENT)
      return std::unexpected("cannot remove " + own.string() + ": " + std::strerror(errno));
    return {};
  }
  if (read_regular(own) == own_text) return {};
  return replace_file(own, own_text);
}

}  // namespace platform
