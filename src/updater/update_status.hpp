// The update status and the pending update, as the shell state keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace drav_desktop_lib {

struct UpdateStatus {
  std::string state = "idle";
  std::optional<std::string> version;
  std::optional<std::int64_t> percent;
  std::optional<std::string> message;
};

struct UpdateInfo {
  std::string version;
  std::string path;
  std::string sha512;
  std::optional<std::uint64_t> size;
};

}  // namespace drav_desktop_lib
