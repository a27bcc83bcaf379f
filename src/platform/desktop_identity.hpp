// The name the desktop knows the program's icon by.
#pragma once

#include <string>

#include "platform/context.hpp"

namespace platform {

// The icon's name in the icon theme, as installed (share/icons/hicolor/<size>/apps/<name>.png):
// the application identifier, like the installed desktop entry's id and the window's class.
inline std::string desktop_icon_name(const AppConfig& config) { return config.identifier; }

}  // namespace platform
