#include "lib/build_settings.hpp"

namespace drav_desktop_lib::build {

const std::string_view default_server = DRAV_DEFAULT_SERVER;
const std::string_view update_feed = DRAV_UPDATE_FEED;

}  // namespace drav_desktop_lib::build
