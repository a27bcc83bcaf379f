#include "lib/config.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/build_settings.hpp"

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
  return json(value).dump(-1, ' ', false, json::error_handler_t::replace);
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

}  // namespace

Config default_config() {
  Config config;
  config.serverUrl = std::string(build::default_server);
  return config;
}

Config parse_settings(std::string_view text) {
  try {
    // The parser skips a UTF-8 byte-order mark on its own, and it takes a NUL
    // byte outside a string for the end of the input ("{}\0junk" would
    // pass). Neither belongs in a settings file: the first byte after the
    // blanks must open the value, and no NUL may appear at all (inside a
    // string it is an unescaped control character, so invalid there too).
    std::size_t first = 0;
    while (first < text.size() && is_blank(text[first])) ++first;
    if (first == text.size() || (text[first] != '{' && text[first] != '[')) {
      return default_config();
    }
    if (text.find('\0') != std::string_view::npos) return default_config();

    Config config = default_config();
    SettingsHandler handler(config);
    const bool ok = json::sax_parse(text.begin() + static_cast<std::ptrdiff_t>(first), text.end(), &handler,
                                    json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    return ok ? config : default_config();
  } catch (...) {
    return default_config();
  }
}

Config read_settings_file(const std::filesystem::path& path) {
  try {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return default_config();

    std::string bytes;
    std::array<char, 8192> buffer;
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return default_config();
    return parse_settings(bytes);
  } catch (...) {
    return default_config();
  }
}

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
  int fd = -1;
  try {
    const std::string text = serialize_settings(config);

    if (path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return false;
    }

    // A temporary file next to the target, unique per call, then renamed
    // over it: readers and concurrent writers only ever see a whole file.
    // mkostemp creates it with mode 0600, which is kept.
    temp_name = path.string() + ".XXXXXX";
    std::vector<char> name_buf(temp_name.begin(), temp_name.end());
    name_buf.push_back('\0');
    fd = ::mkostemp(name_buf.data(), O_CLOEXEC);
    if (fd < 0) return false;
    temp_name.assign(name_buf.data());

    bool ok = write_all(fd, text) && sync_fd(fd);
    // After close() fails with EINTR the descriptor is gone on Linux and the
    // data is already synced; any other error means the data may be lost.
    if (::close(fd) != 0 && errno != EINTR) ok = false;
    fd = -1;
    if (ok && ::rename(temp_name.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp_name.c_str());
    return false;
  } catch (...) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temp_name.c_str());
    }
    return false;
  }
}

}  // namespace drav_desktop_lib
