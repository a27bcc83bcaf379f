#include "lib/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/build_settings.hpp"
#include "platform/json_text.hpp"

namespace drav_desktop_lib {

namespace {

using json = nlohmann::json;

// The field names in their stored order; the array form of the file lists
// the values in this order too. text_field() and flag_field() below say
// which index holds which kind of value.
constexpr std::array<std::string_view, 6> kFields{
    "serverUrl", "closeToTray", "material", "startHidden", "hardwareAcceleration", "reduceBackgroundWork",
};

constexpr std::size_t kNoField = kFields.size();

// The field at index if it holds text (or a flag); nullptr otherwise.
template <class C>
auto text_field(C& c, std::size_t index) -> decltype(&c.serverUrl) {
  switch (index) {
    case 0:
      return &c.serverUrl;
    case 2:
      return &c.material;
    default:
      return nullptr;
  }
}

template <class C>
auto flag_field(C& c, std::size_t index) -> decltype(&c.closeToTray) {
  switch (index) {
    case 1:
      return &c.closeToTray;
    case 3:
      return &c.startHidden;
    case 4:
      return &c.hardwareAcceleration;
    case 5:
      return &c.reduceBackgroundWork;
    default:
      return nullptr;
  }
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// SAX handler for config.json. The top level must be an object or an
// array; only values directly inside it are looked at. Everything deeper
// (the values of unknown keys) is only counted through, so nothing is
// built for it. Returning false from any event stops the parse, and the
// parse then counts as failed.
class SettingsHandler {
 public:
  explicit SettingsHandler(Config& out) : out_(out) {}

  bool null() { return skip_value(); }
  bool number_integer(json::number_integer_t) { return skip_value(); }
  bool number_unsigned(json::number_unsigned_t) { return skip_value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return skip_value(); }
  bool binary(json::binary_t&) { return false; }  // not produced by the text parser

  bool boolean(bool value) {
    std::size_t field;
    if (!place(field)) return false;
    if (field == kNoField) return true;
    bool* target = flag_field(out_, field);
    if (target == nullptr) return false;
    *target = value;
    return true;
  }

  bool string(json::string_t& value) {
    std::size_t field;
    if (!place(field)) return false;
    if (field == kNoField) return true;
    std::string* target = text_field(out_, field);
    if (target == nullptr) return false;
    *target = std::move(value);
    return true;
  }

  bool start_object(std::size_t) { return start_container(Top::object); }
  bool start_array(std::size_t) { return start_container(Top::array); }
  bool end_object() { return end_container(); }
  bool end_array() { return end_container(); }

  bool key(json::string_t& name) {
    if (depth_ != 1) return true;  // a key inside a skipped value
    pending_ = kNoField;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == name) {
        if (seen_[i]) return false;  // a known key given twice
        seen_[i] = true;
        pending_ = i;
        break;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Top { object, array };

  // Decides where the value now starting goes. False when it makes the file
  // invalid; otherwise field is the field it fills, or kNoField when the
  // value is skipped (an unknown key's value, or anything inside one).
  bool place(std::size_t& field) {
    field = kNoField;
    if (depth_ == 0) return false;  // a bare scalar is not a settings file
    if (depth_ > 1) return true;
    if (top_ == Top::object) {
      field = pending_;
      pending_ = kNoField;
      return true;
    }
    // Array form: the elements fill the fields in order.
    if (next_element_ == kFields.size()) return false;
    field = next_element_++;
    return true;
  }

  // A value that no field can take: fine only where it is skipped.
  bool skip_value() {
    std::size_t field;
    return place(field) && field == kNoField;
  }

  bool start_container(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (!skip_value()) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool end_container() {
    --depth_;
    return true;
  }

  Config& out_;
  Top top_ = Top::object;
  std::size_t depth_ = 0;
  std::size_t pending_ = kNoField;
  std::size_t next_element_ = 0;
  std::array<bool, kFields.size()> seen_{};
};

// The value as a JSON string. Bytes that are not UTF-8 (possible only for
// values set by code) become U+FFFD instead of making dump() throw.
std::string json_string(const std::string& value) {
  return platform::compact_json(json(value));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void close_fd(int fd) {
  // After close() fails with EINTR the descriptor is gone on Linux.
  (void)::close(fd);
}

// The text form, or none when the strict reader refuses it.
std::optional<Config> parse_strictly(std::string_view text) {
  try {
    // The parser skips a UTF-8 byte-order mark on its own, and it takes a NUL
    // byte outside a string for the end of the input ("{}\0junk" would
    // pass). Neither belongs in a settings file: the first byte after the
    // blanks must open the value, and no NUL may appear at all (inside a
    // string it is an unescaped control character, so invalid there too).
    std::size_t first = 0;
    while (first < text.size() && is_blank(text[first])) ++first;
    if (first == text.size() || (text[first] != '{' && text[first] != '[')) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;

    Config config = default_config();
    SettingsHandler handler(config);
    const bool ok = json::sax_parse(text.begin() + static_cast<std::ptrdiff_t>(first), text.end(), &handler,
                                    json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return std::nullopt;
    return config;
  } catch (...) {
    return std::nullopt;
  }
}

// Reads the settings file's bytes into out. Only a regular file is opened
// for reading, and without waiting (O_NONBLOCK, so that a FIFO put in its
// place cannot hold up start-up); the type is checked again on the open
// descriptor, and no more than the size limit is read.
SettingsFileState read_settings_bytes(const std::filesystem::path& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? SettingsFileState::missing : SettingsFileState::unreadable;
  if (!S_ISREG(st.st_mode)) return SettingsFileState::unreadable;

  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? SettingsFileState::missing : SettingsFileState::unreadable;

  SettingsFileState state = SettingsFileState::valid;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > max_settings_file_size) {
    state = SettingsFileState::unreadable;
  } else {
    std::array<char, 8192> buffer;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        state = SettingsFileState::unreadable;
        break;
      }
      if (n == 0) break;
      // A file that grows while it is read is held to the limit as well.
      if (out.size() + static_cast<std::size_t>(n) > max_settings_file_size) {
        state = SettingsFileState::unreadable;
        break;
      }
      out.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  close_fd(fd);
  return state;
}

// How a symbolic link is followed for a write: to the file that it leads
// to when that is a regular file, or is missing in a folder that exists;
// anything else (a device, a FIFO, a folder, a loop, a dangling link into
// a missing folder) is not written through, and the link itself is what
// the write replaces. A path that is not a link is its own target.
std::filesystem::path write_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT || hops == 0) return path;
      const std::filesystem::path folder = current.has_parent_path() ? current.parent_path() : ".";
      struct stat fst {};
      return ::stat(folder.c_str(), &fst) == 0 && S_ISDIR(fst.st_mode) ? current : path;
    }
    if (S_ISREG(st.st_mode)) return current;
    if (!S_ISLNK(st.st_mode)) return path;
    std::string target(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return path;
    target.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(target);
    current = next.is_absolute() || !current.has_parent_path() ? next : current.parent_path() / next;
  }
  return path;
}

// The temporary names of writes to target: target + ".tmp-" + six letters
// and digits.
constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempRandom = 6;

constexpr bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string temp_suffix() {
  static constexpr std::string_view kChars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < kTempRandom; ++i) out += kChars[random() % kChars.size()];
  return out;
}

// True when name (in the folder of a file called base) is one of our
// temporaries: base + ".tmp-" + six letters and digits, or the older form
// base + "." + six, which is taken for one only when it has a digit or a
// capital letter (so that a person's "config.json.backup" stays).
bool is_temporary_name(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return false;
  std::string_view rest = name.substr(base.size());
  const auto random_part = [](std::string_view r) {
    return r.size() == kTempRandom && std::all_of(r.begin(), r.end(), is_alnum);
  };
  if (rest.starts_with(kTempMarker)) return random_part(rest.substr(kTempMarker.size()));
  if (!rest.starts_with('.')) return false;
  rest.remove_prefix(1);
  return random_part(rest) && std::any_of(rest.begin(), rest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

// A nameless file in folder (O_TMPFILE), written and synced, then given a
// temporary name with linkat. The name, or empty when the file system or
// kernel cannot do this.
std::string write_nameless_then_link(const std::filesystem::path& folder, const std::string& target,
                                     std::string_view text, bool& failed) {
  failed = false;
  int fd;
  do {
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {};  // not supported here: the caller falls back
  if (!write_all(fd, text) || !sync_fd(fd)) {
    close_fd(fd);
    failed = true;
    return {};
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string name;
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = target + std::string(kTempMarker) + temp_suffix();
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    // Without /proc, linking by descriptor needs AT_EMPTY_PATH (and a
    // capability most users lack).
    if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) break;
    const bool taken = errno == EEXIST;
    name.clear();
    if (!taken) break;
  }
  close_fd(fd);
  return name;
}

// mkostemp's file next to target, written and synced: its name, or empty.
std::string write_named_temporary(const std::string& target, std::string_view text) {
  std::string name = target + std::string(kTempMarker) + "XXXXXX";
  // mkostemp creates it with mode 0600, which is kept.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return {};
  bool ok = write_all(fd, text) && sync_fd(fd);
  // After close() fails with EINTR the descriptor is gone on Linux and the
  // data is already synced; any other error means the data may be lost.
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  if (ok) return name;
  ::unlink(name.c_str());
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)sync_fd(fd);
  close_fd(fd);
}

void remove_temporaries_of(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const std::string base = file.filename().string();
  if (base.empty()) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (is_temporary_name(name, base) &&
        it->symlink_status(type_ec).type() == std::filesystem::file_type::regular)
      ::unlink(it->path().c_str());
  }
}

}  // namespace

Config default_config() {
  Config config;
  config.serverUrl = std::string(build::default_server);
  return config;
}

Config parse_settings(std::string_view text) { return parse_strictly(text).value_or(default_config()); }

LoadedSettings load_settings_file(const std::filesystem::path& path) {
  try {
    std::string bytes;
    const SettingsFileState state = read_settings_bytes(path, bytes);
    if (state != SettingsFileState::valid) return {default_config(), state};
    if (auto config = parse_strictly(bytes)) return {std::move(*config), SettingsFileState::valid};
    return {default_config(), SettingsFileState::invalid};
  } catch (...) {
    return {default_config(), SettingsFileState::unreadable};
  }
}

Config read_settings_file(const std::filesystem::path& path) { return load_settings_file(path).config; }

std::string serialize_settings(const Config& config) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    out += "  \"";
    out += kFields[i];
    out += "\": ";
    if (const std::string* text = text_field(config, i)) {
      out += json_string(*text);
    } else {
      out += *flag_field(config, i) ? "true" : "false";
    }
    out += i + 1 < kFields.size() ? ",\n" : "\n";
  }
  out += '}';
  return out;
}

bool write_settings_file(const std::filesystem::path& path, const Config& config) {
  std::string temp_name;
  try {
    const std::string text = serialize_settings(config);

    if (path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return false;
    }

    // The temporary file goes next to the file it replaces, so that the
    // rename stays in one file system: readers and concurrent writers only
    // ever see a whole file.
    const std::filesystem::path target = write_target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    bool failed = false;
    temp_name = write_nameless_then_link(folder, target.string(), text, failed);
    if (failed) return false;
    if (temp_name.empty()) temp_name = write_named_temporary(target.string(), text);
    if (temp_name.empty()) return false;
    if (::rename(temp_name.c_str(), target.c_str()) == 0) {
      sync_folder(folder);
      return true;
    }
    ::unlink(temp_name.c_str());
    return false;
  } catch (...) {
    if (!temp_name.empty()) ::unlink(temp_name.c_str());
    return false;
  }
}

bool keep_bad_settings_file(const std::filesystem::path& path) {
  try {
    // Through a link to a regular file, that file is what a write replaces;
    // otherwise it is whatever stands at path, a link included.
    const std::filesystem::path target = write_target(path);
    const std::string bad = target.string() + ".bad";
    if (::rename(target.c_str(), bad.c_str()) == 0) return true;
    if (errno == ENOENT) return true;
    // An older .bad of the other kind (a folder for a file, or the other way
    // round) cannot be renamed over: it goes first.
    if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) return false;
    std::error_code ec;
    std::filesystem::remove_all(bad, ec);
    return !ec && ::rename(target.c_str(), bad.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

void remove_stale_settings_temporaries(const std::filesystem::path& path) {
  try {
    remove_temporaries_of(path);
    const std::filesystem::path target = write_target(path);
    if (target != path) remove_temporaries_of(target);
  } catch (...) {
  }
}

}  // namespace drav_desktop_lib
