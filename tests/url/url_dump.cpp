// Prints what url::parse makes of each case in a cases file (see cases.txt
// for the format), one JSON object a line, in the shape node_dump.mjs prints
// for Node's URL class, so that the two can be compared line by line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "url/url.hpp"

namespace {

// The Control Pictures U+2400..U+2420 stand for the C0 controls and space,
// U+2421 for DEL, so that cases can hold them visibly.
std::string decode_case(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b1 = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    const auto b2 = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0;
    if (static_cast<unsigned char>(s[i]) == 0xE2 && b1 == 0x90 && b2 >= 0x80 && b2 <= 0xA1) {
      out += b2 == 0xA1 ? '\x7F' : static_cast<char>(b2 - 0x80);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A JSON string as JSON.stringify writes it.
std::string json(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string dump(const std::string& input, const std::optional<std::string>& base) {
  std::string out = "{\"input\":" + json(input) + ",\"base\":" + (base ? json(*base) : "null");
  const auto u = base ? url::join(*base, input) : url::parse(input);
  if (!u) return out + ",\"failure\":true}";
  auto field = [&out](const char* name, const std::string& value) {
    out += ",\"";
    out += name;
    out += "\":" + json(value);
  };
  field("href", u->href());
  field("origin", u->origin());
  field("protocol", u->scheme + ":");
  field("host", u->host_port());
  field("hostname", u->host.value_or(""));
  field("port", u->port ? std::to_string(*u->port) : "");
  field("pathname", u->pathname());
  field("search", u->query && !u->query->empty() ? "?" + *u->query : "");
  field("hash", u->fragment && !u->fragment->empty() ? "#" + *u->fragment : "");
  return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: url_dump CASES_FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "url_dump: cannot read " << argv[1] << "\n";
    return 2;
  }
  std::optional<std::string> default_base;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.starts_with("##")) {
      if (line == "##base")
        default_base.reset();
      else if (line.starts_with("##base "))
        default_base = decode_case(line.substr(7));
      continue;
    }
    std::optional<std::string> base = default_base;
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      base = decode_case(line.substr(tab + 1));
      line.resize(tab);
    }
    std::cout << dump(decode_case(line), base) << "\n";
  }
  return 0;
}
