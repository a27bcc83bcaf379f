// The update a feed offers: what the download fetches and checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace drav_desktop_lib {

struct UpdateInfo {
  std::string version{};
  std::string path{};
  std::string sha512{};
  std::optional<std::uint64_t> size{};

  bool operator==(const UpdateInfo&) const = default;
};

}  // namespace drav_desktop_lib
