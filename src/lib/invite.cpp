#include "lib/invite.hpp"

#include "lib/main_window.hpp"

namespace drav_desktop_lib {

// A second launch always brings the main window forward; the working folder
// is not used.
void on_second_instance(platform::AppHandle app, std::vector<std::string>, std::string) {
  show_main_window(app);
}

}  // namespace drav_desktop_lib
