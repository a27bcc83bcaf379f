#include "context/assets.hpp"

namespace drav_desktop_lib {

// No local page is packaged yet: every lookup finds nothing.
platform::AssetTable asset_table() {
  return platform::AssetTable{[](std::string_view) { return std::optional<platform::Asset>(); }};
}

}  // namespace drav_desktop_lib
