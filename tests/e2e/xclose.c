/* Asks an X window to close the way a window manager does: a WM_PROTOCOLS
 * client message carrying WM_DELETE_WINDOW. Unlike `xdotool windowclose`
 * (which destroys the window), this leaves the decision to the program.
 *
 * usage: drav_e2e_xclose WINDOW-ID      (decimal or 0x... hex; uses $DISPLAY)
 * exit:  0 sent, 1 no such window or X error, 2 usage or no display,
 *        3 the window does not take part in WM_DELETE_WINDOW (a window
 *          manager would not send it either). */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

static int x_failed = 0;

static int on_x_error(Display* display, XErrorEvent* error) {
  char text[256];
  XGetErrorText(display, error->error_code, text, sizeof text);
  fprintf(stderr, "drav_e2e_xclose: X error: %s\n", text);
  x_failed = 1;
  return 0;
}

static int takes_part(Display* display, Window window, Atom delete_window) {
  Atom* protocols = NULL;
  int count = 0;
  int found = 0;
  if (!XGetWMProtocols(display, window, &protocols, &count)) return 0;
  for (int i = 0; i < count; ++i)
    if (protocols[i] == delete_window) found = 1;
  XFree(protocols);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s WINDOW-ID\n", argv[0]);
    return 2;
  }
  char* end = NULL;
  const unsigned long id = strtoul(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0' || id == 0) {
    fprintf(stderr, "drav_e2e_xclose: not a window id: %s\n", argv[1]);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "drav_e2e_xclose: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(on_x_error);
  const Window window = (Window)id;
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  const int listed = takes_part(display, window, delete_window);
  XSync(display, False);
  if (x_failed) {
    XCloseDisplay(display);
    return 1;
  }
  if (!listed) {
    fprintf(stderr, "drav_e2e_xclose: window 0x%lx does not list WM_DELETE_WINDOW\n", id);
    XCloseDisplay(display);
    return 3;
  }

  XEvent event = {0};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)delete_window;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return x_failed ? 1 : 0;
}
