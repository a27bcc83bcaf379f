// The single-instance plugin: a second launch hands over and ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace platform {

// Called on the running instance's event-loop thread with the second
// launch's arguments (its program path first) and its working folder.
using SecondInstanceHandler = std::function<void(AppHandle, std::vector<std::string> args, std::string cwd)>;

// The instance listens in the user's runtime folder, under the application
// identifier (where there is no private runtime folder, on an abstract name
// made of the identifier and the user). A second process sends its arguments
// and working folder to the first and exits with code 0, also when the first
// cannot be reached.
Plugin single_instance_plugin(SecondInstanceHandler on_second_instance);

}  // namespace platform
