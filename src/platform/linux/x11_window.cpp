#include "platform/linux/x11_window.hpp"

#include <QGuiApplication>
#include <array>

// Last: Xlib's macros would clash with names in Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform {
namespace {

Display* qt_display() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

// The Motif window-manager hints, as window managers read them. With the
// "all" bit, the functions and decorations listed are the ones left out.
enum : unsigned long {
  hints_functions = 1,
  hints_decorations = 2,
  function_all = 1,
  function_maximize = 16,
  decoration_all = 1,
  decoration_maximize = 64,
};

}  // namespace

bool primary_button_down() {
  Display* display = qt_display();
  if (!display) return QGuiApplication::mouseButtons() & Qt::LeftButton;
  ::Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask))
    return false;
  return mask & Button1Mask;
}

void forbid_maximize(QWidget& window, bool decorated) {
  Display* display = qt_display();
  if (!display) return;
  // Openbox drops moving as well when resizing is listed, or when only the
  // allowed functions are: a window of fixed size says so in its size hints.
  const unsigned long functions = function_all | function_maximize;
  const unsigned long decorations = decorated ? decoration_all | decoration_maximize : 0;
  const std::array<long, 5> hints{long(hints_functions | hints_decorations), long(functions),
                                  long(decorations), 0, 0};
  const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display, ::Window(window.winId()), motif, motif, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints.data()), int(hints.size()));
  XFlush(display);
}

}  // namespace platform
