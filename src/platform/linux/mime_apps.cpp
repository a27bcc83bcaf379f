/*
 * Makes a desktop entry the default handler of URL schemes in a mimeapps.list key file.
 * set_default_scheme_handlers checks every scheme first, then reads the list without following a
 * symbolic link and parses it with GLib's key file. For each scheme, three edits each report
 * whether they changed the key. Only when one of them did is the file written back, in a single
 * replace_file call.
 */
#include "platform/linux/mime_apps.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/linux/files.hpp"

namespace platform {
namespace {

constexpr const char* default_group = "Default Applications";
constexpr const char* added_group = "Added Associations";
constexpr const char* removed_group = "Removed Associations";

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool is_url_scheme(const std::string& scheme) {
  // ASCII ranges only, so the test does not depend on the locale: "web+app" passes, "1app" and ""
  // fail.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto later = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  return !scheme.empty() && letter(scheme.front()) && std::all_of(scheme.begin() + 1, scheme.end(), later);
}

// The descriptor is checked before reading, so a directory or device is refused by type, not by a
// read error. Reading goes on until read returns 0, and a read interrupted by a signal is retried.
std::expected<std::string, std::string> read_regular_file(int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return std::unexpected(path.string() + " is not a regular file");
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// The list's text; none when there is no list yet. A symbolic link or
// another kind of file is refused, as everywhere else we write.
std::expected<std::optional<std::string>, std::string> read_list(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from waiting on a
  // FIFO, which read_regular_file then refuses as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0 && errno == ELOOP) return std::unexpected(path.string() + " is a symbolic link");
  if (fd < 0) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
  auto text = read_regular_file(fd, path);
  ::close(fd);
  return text;
}

std::expected<KeyFile, std::string> parse_list(const std::filesystem::path& path, const std::string& text) {
  KeyFile file(g_key_file_new(), &g_key_file_free);
  GError* error = nullptr;
  // Comments and translated keys are kept so that writing the file back does not lose them.
  if (g_key_file_load_from_data(file.get(), text.data(), text.size(),
                                GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                &error))
    return file;
  // GLib sets error whenever loading fails, so error->message can be read here.
  std::string message = "cannot read " + path.string() + ": " + error->message;
  g_error_free(error);
  return std::unexpected(message);
}

// The key's list of handlers; none when it is not there.
std::vector<std::string> string_list(GKeyFile* file, const char* group, const std::string& key) {
  gsize count = 0;
  gchar** current = g_key_file_get_string_list(file, group, key.c_str(), &count, nullptr);
  // A missing group or key gives a null list; count is used only when the list is not null.
  std::vector<std::string> handlers(current, current + (current ? count : 0));
  g_strfreev(current);
  return handlers;
}

// Whether the key had to change.
bool set_default(GKeyFile* file, const std::string& key, const std::string& desktop_id) {
  gchar* current = g_key_file_get_string(file, default_group, key.c_str(), nullptr);
  const bool already = current != nullptr && desktop_id == current;
  g_free(current);
  if (already) return false;
  g_key_file_set_string(file, default_group, key.c_str(), desktop_id.c_str());
  return true;
}

// Whether the key had to change.
bool put_first(GKeyFile* file, const std::string& key, const std::string& desktop_id) {
  const std::vector<std::string> before = string_list(file, added_group, key);
  // after holds pointers into before and desktop_id, so both must live until the list is set. For
  // example, [b, a, c] with a becomes [a, b, c] and is written, while [a, b] stays [a, b] and is
  // left alone.
  std::vector<const gchar*> after{desktop_id.c_str()};
  for (const auto& handler : before)
    if (handler != desktop_id) after.push_back(handler.c_str());
  if (std::equal(before.begin(), before.end(), after.begin(), after.end())) return false;
  g_key_file_set_string_list(file, added_group, key.c_str(), after.data(), after.size());
  return true;
}

// An association the user removed would hide the default: ours goes from
// the key's list there, and the key with it once it lists nothing. Whether
// the key had to change.
bool unremove(GKeyFile* file, const std::string& key, const std::string& desktop_id) {
  const std::vector<std::string> before = string_list(file, removed_group, key);
  std::vector<const gchar*> after;
  for (const auto& handler : before)
    if (handler != desktop_id) after.push_back(handler.c_str());
  // Equal sizes mean desktop_id was not listed. Any copies of it are removed together.
  if (after.size() == before.size()) return false;
  // A key that would list nothing is removed rather than left as an empty list.
  if (after.empty())
    g_key_file_remove_key(file, removed_group, key.c_str(), nullptr);
  else
    g_key_file_set_string_list(file, removed_group, key.c_str(), after.data(), after.size());
  return true;
}

}  // namespace

std::expected<void, std::string> set_default_scheme_handlers(const std::filesystem::path& path,
                                                             const std::string& desktop_id,
                                                             const std::vector<std::string>& schemes) {
  for (const auto& scheme : schemes)
    if (!is_url_scheme(scheme)) return std::unexpected("unusable URL scheme \"" + scheme + "\"");
  // Every scheme has been checked by now, so one bad scheme refuses the whole call before the file
  // is touched.
  if (schemes.empty()) return {};
  auto text = read_list(path);
  if (!text) return std::unexpected(text.error());
  // A list that does not exist yet is parsed as empty text, so the write creates it.
  auto file = parse_list(path, text->value_or(""));
  if (!file) return std::unexpected(file.error());
  // The |= operator evaluates both sides, so all three edits run for each scheme even after an
  // earlier one has changed something.
  bool changed = false;
  for (const auto& scheme : schemes) {
    const std::string key = "x-scheme-handler/" + scheme;
    changed |= set_default(file->get(), key, desktop_id);
    changed |= put_first(file->get(), key, desktop_id);
    changed |= unremove(file->get(), key, desktop_id);
  }
  if (!changed) return {};
  gsize length = 0;
  // The text g_key_file_to_data returns is owned here and freed with g_free once it has been
  // copied into the string.
  std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(file->get(), &length, nullptr), &g_free);
  return replace_file(path, std::string(data.get(), length));
}

}  // namespace platform
