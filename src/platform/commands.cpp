#include "platform/commands.hpp"

#include <charconv>

namespace platform {

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view problem) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(problem);
}

namespace {

const nlohmann::json* member(const Invoke& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto found = call.args.find(key);
  return found == call.args.end() ? nullptr : &*found;
}

std::unexpected<std::string> missing(const Invoke& call, std::string_view key) {
  return std::unexpected(argument_error_text(
      call.command, key, "command " + call.command + " missing required key " + std::string(key)));
}

std::unexpected<std::string> wrong_type(const Invoke& call, std::string_view key, const nlohmann::json& value,
                                        std::string_view expected) {
  return std::unexpected(argument_error_text(
      call.command, key,
      "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected)));
}

bool is_whole_number(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

std::expected<std::string, std::string> string_arg(const Invoke& call, std::string_view key) {
  const auto* value = member(call, key);
  if (!value) return missing(call, key);
  if (!value->is_string()) return wrong_type(call, key, *value, "a string");
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string_arg(const Invoke& call,
                                                                           std::string_view key) {
  const auto* value = member(call, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return wrong_type(call, key, *value, "a string or null");
  return value->get<std::string>();
}

std::expected<bool, std::string> bool_arg(const Invoke& call, std::string_view key) {
  const auto* value = member(call, key);
  if (!value) return missing(call, key);
  if (!value->is_boolean()) return wrong_type(call, key, *value, "a boolean");
  return value->get<bool>();
}

std::expected<nlohmann::json, std::string> value_arg(const Invoke& call, std::string_view key) {
  const auto* value = member(call, key);
  if (!value) return missing(call, key);
  return *value;
}

std::expected<std::uint64_t, std::string> u64_arg(const Invoke& call, std::string_view key) {
  const auto* value = member(call, key);
  if (!value) return missing(call, key);
  if (!is_whole_number(*value)) return wrong_type(call, key, *value, "a whole number");
  return value->get<std::uint64_t>();
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64_arg(const Invoke& call,
                                                                          std::string_view key) {
  const auto* value = member(call, key);
  if (!value || value->is_null()) return std::optional<std::uint64_t>();
  if (!is_whole_number(*value)) return wrong_type(call, key, *value, "a whole number or null");
  return value->get<std::uint64_t>();
}

std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
  if (!text.starts_with(channel_prefix)) return std::nullopt;
  text.remove_prefix(channel_prefix.size());
  std::uint32_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

namespace {

// The code unit of a "\uXXXX" escape at text[at], or none.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  auto [end, error] = std::from_chars(text.data() + at + 2, text.data() + at + 6, unit, 16);
  if (error != std::errc() || end != text.data() + at + 6) return std::nullopt;
  return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string replace_lone_surrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= json.size()) {
      out += c;
      continue;
    }
    const auto unit = escaped_unit(json, i);
    if (!unit || !(is_high(*unit) || is_low(*unit))) {
      out.append(json.substr(i, 2));  // any other escape, kept whole
      ++i;
      continue;
    }
    const auto next = escaped_unit(json, i + 6);
    if (is_high(*unit) && next && is_low(*next)) {
      out.append(json.substr(i, 12));
      i += 11;
    } else {
      out += "\\ufffd";
      i += 5;
    }
  }
  return out;
}

}  // namespace platform
