// Desktop notifications (freedesktop.org notifications over D-Bus).
#pragma once

#include <string>

#include "platform/app.hpp"

namespace platform {

Plugin notification_plugin();

// Shows a notification with a title and a body; never waits for the desktop.
// Failures (no session bus, no notification server) are dropped.
void show_notification(AppHandle app, const std::string& title, const std::string& body);

}  // namespace platform
