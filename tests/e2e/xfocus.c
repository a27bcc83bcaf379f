/* A window of another program that takes the keyboard focus and logs the key
 * events it receives, one line each, to standard output:
 *   window 0x...        at start
 *   focus in / focus out
 *   press NAME / release NAME   NAME: the key's first keysym (XKeysymToString)
 *
 * usage: drav_e2e_xfocus        (uses $DISPLAY; ends when the display does) */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>

static void say_key(const char* what, XKeyEvent* key) {
  const KeySym keysym = XLookupKeysym(key, 0);
  const char* name = XKeysymToString(keysym);
  printf("%s %s\n", what, name ? name : "NoSymbol");
}

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "drav_e2e_xfocus: cannot open the display\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 1200, 100, 300, 200, 0,
                                            BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, "xfocus");
  XWMHints hints = {.flags = InputHint, .input = True};
  XSetWMHints(display, window, &hints);
  XSelectInput(display, window, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
  XMapRaised(display, window);
  printf("window 0x%lx\n", window);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify:
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        break;
      case FocusIn:
        puts("focus in");
        break;
      case FocusOut:
        puts("focus out");
        break;
      case KeyPress:
        say_key("press", &event.xkey);
        break;
      case KeyRelease:
        say_key("release", &event.xkey);
        break;
    }
  }
}
