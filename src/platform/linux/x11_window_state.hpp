// What the window manager made of a window, as it says in the window's
// properties: the toolkit's own idea of the state is what was asked for,
// which a window manager may never carry out (a tiling one minimises and
// maximises nothing).
#pragma once

#include <QWidget>

namespace platform {

struct ManagedState {
  bool maximized = false;  // both _NET_WM_STATE_MAXIMIZED_VERT and _HORZ
  bool minimized = false;  // WM_STATE IconicState
};

// Without a window manager nothing is maximised or minimised. The window's
// native window must exist.
ManagedState managed_state(const QWidget& window);

}  // namespace platform
