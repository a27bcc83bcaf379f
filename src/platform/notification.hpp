// Desktop notifications (freedesktop.org notifications over D-Bus).
#pragma once

#include <functional>
#include <string>

#include "platform/app.hpp"

namespace platform {

Plugin notification_plugin();

// Shows a notification with a title and a body, the application's icon and
// desktop entry; never waits for the desktop. on_click runs on the
// event-loop thread when the user chooses the notification itself (its
// default action). Failures (no session bus, no notification server) are
// dropped.
void show_notification(AppHandle app, const std::string& title, const std::string& body,
                       std::function<void()> on_click);

}  // namespace platform
