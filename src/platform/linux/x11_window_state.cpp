#include "platform/linux/x11_window_state.hpp"

#include <QGuiApplication>
#include <vector>

// Last: Xlib's macros would clash with names in Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform {
namespace {

constexpr long iconic_state = 3;  // ICCCM's IconicState

Display* qt_display() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

// The 32-bit values of a property of the given type; none when it is unset.
std::vector<unsigned long> property_values(Display* display, ::Window window, const char* name, Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, name, False);
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, property, 0, 64, False, type, &actual_type, &format, &count, &left,
                         &data) == Success &&
      actual_type == type && format == 32 && data)
    values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
  if (data) XFree(data);
  return values;
}

bool holds(const std::vector<unsigned long>& atoms, Display* display, const char* name) {
  const Atom wanted = XInternAtom(display, name, False);
  for (unsigned long atom : atoms)
    if (atom == wanted) return true;
  return false;
}

}  // namespace

ManagedState managed_state(const QWidget& window) {
  Display* display = qt_display();
  if (!display || !window.internalWinId()) return {};
  const auto id = static_cast<::Window>(window.internalWinId());
  const auto net_state = property_values(display, id, "_NET_WM_STATE", XA_ATOM);
  const auto wm_state = property_values(display, id, "WM_STATE", XInternAtom(display, "WM_STATE", False));
  return ManagedState{
      .maximized = holds(net_state, display, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                   holds(net_state, display, "_NET_WM_STATE_MAXIMIZED_HORZ"),
      // Only the window manager writes WM_STATE. _NET_WM_STATE_HIDDEN tells
      // nothing: the toolkit writes it itself on a window shown minimised,
      // and a window manager that minimises nothing (i3) leaves it there.
      .minimized = !wm_state.empty() && long(wm_state[0]) == iconic_state,
  };
}

}  // namespace platform
