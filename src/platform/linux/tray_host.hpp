// The two kinds of tray a desktop may run, asked for at the moment.
#pragma once

namespace platform {

// A status notifier watcher on the session bus with a host registered.
bool status_notifier_host_present();
// An XEmbed system tray owning its selection on the default screen.
bool xembed_tray_present();

}  // namespace platform
