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
// "all" bit, the decorations listed are the ones left out.
enum : unsigned long {
  hints_decorations = 2,
  decoration_all = 1,
  decoration_maximize = 64,
};

}  // namespace

unsigned long true_colour_pixel(const QColor& colour, unsigned long red_mask, unsigned long green_mask,
                                unsigned long blue_mask, int depth) {
  auto channel = [](int value, unsigned long mask) -> unsigned long {
    if (mask == 0) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long largest = mask >> shift;
    return ((static_cast<unsigned long>(value) * largest + 127) / 255) << shift;
  };
  const unsigned long depth_bits = depth >= 32 ? 0xffffffffUL : (1UL << depth) - 1;
  return channel(colour.red(), red_mask) | channel(colour.green(), green_mask) |
         channel(colour.blue(), blue_mask) | (depth_bits & ~(red_mask | green_mask | blue_mask));
}

void set_window_background(QWidget& window, std::optional<QColor> colour) {
  Display* display = qt_display();
  if (!display) return;
  const auto id = ::Window(window.winId());
  XWindowAttributes attributes{};
  if (colour && XGetWindowAttributes(display, id, &attributes) && attributes.visual &&
      attributes.visual->c_class == TrueColor)
    XSetWindowBackground(
        display, id,
        true_colour_pixel(*colour, attributes.visual->red_mask, attributes.visual->green_mask,
                          attributes.visual->blue_mask, attributes.depth));
  else
    XSetWindowBackgroundPixmap(display, id, None);
  XFlush(display);
}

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
  // No functions are listed: openbox, reading any list of functions for an
  // undecorated window, stops moving it. A window of fixed size says in its
  // size hints that it cannot be maximised; a decorated one loses the button.
  const unsigned long decorations = decorated ? decoration_all | decoration_maximize : 0;
  const std::array<long, 5> hints{long(hints_decorations), 0, long(decorations), 0, 0};
  const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display, ::Window(window.winId()), motif, motif, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints.data()), int(hints.size()));
  XFlush(display);
}

}  // namespace platform
