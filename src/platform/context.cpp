#include "platform/context.hpp"

#include <charconv>

namespace platform {

std::string SemVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    // No leading zeros, as semantic versions require.
    if (at != end && *at == '0' && at + 1 != end && at[1] >= '0' && at[1] <= '9') return std::nullopt;
    auto [next, error] = std::from_chars(at, end, *parts[i]);
    if (error != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  return version;
}

std::string local_page_url(std::string_view path) {
  std::string address(local_asset_scheme);
  address.append("://").append(local_asset_host);
  if (path.empty() || path.front() != '/') address.push_back('/');
  return address.append(path);
}

}  // namespace platform
