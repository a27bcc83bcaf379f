// JSON as text the way the shell writes it everywhere: compact, and any
// invalid UTF-8 in a text written as U+FFFD rather than thrown at.
#pragma once

#include <string>

namespace platform {

template <typename Json>
std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace platform
