// A second launch of the program, handed over by the single-instance plugin.
#pragma once

#include <string>
#include <vector>

#include "platform/app.hpp"

namespace drav_desktop_lib {

void on_second_instance(platform::AppHandle app, std::vector<std::string> args, std::string cwd);

}  // namespace drav_desktop_lib
