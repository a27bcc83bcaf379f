// The commands that connect the page to the desktop: launch at login,
// restart, close to tray, attention, notifications and capture exclusion.
#pragma once

#include <string>
#include <string_view>

#include "platform/commands.hpp"

namespace drav_desktop_lib {

// The first count Unicode scalar values of UTF-8 text, never splitting one.
std::string first_characters(std::string_view text, std::size_t count);

void set_startup(platform::Invoke& call);
void restart_app(platform::Invoke& call);
void set_close_to_tray(platform::Invoke& call);
void flash(platform::Invoke& call);
void notify(platform::Invoke& call);
void set_capture_excluded(platform::Invoke& call);

}  // namespace drav_desktop_lib
