// X11 offers no system materials: every backdrop operation fails, and the
// window keeps the background it was built with.
#include "platform/backdrop.hpp"

namespace platform {
namespace {

std::unexpected<std::string> no_materials() {
  return std::unexpected(std::string("this system has no window materials"));
}

}  // namespace

std::expected<void, std::string> clear_mica(const Window&) { return no_materials(); }
std::expected<void, std::string> clear_acrylic(const Window&) { return no_materials(); }
std::expected<void, std::string> apply_acrylic(const Window&, Rgba) { return no_materials(); }
std::expected<void, std::string> apply_mica(const Window&, bool) { return no_materials(); }

}  // namespace platform
