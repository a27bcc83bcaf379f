#include "lib/build_settings.hpp"

namespace drav_desktop_lib::build {

const std::string_view default_server = DRAV_DEFAULT_SERVER;

}  // namespace drav_desktop_lib::build
