/* A plain X client window for end-to-end tests: one solid colour, a known title and size,
 * and the hints that make a window manager treat it as a tool window, a transient dialog,
 * a minimised window or a window on another desktop. It can also play a tone, so a test
 * can see its sound at the sound server.
 *
 * usage: drav_e2e_xwindow [options]
 *   --title TEXT         _NET_WM_NAME (UTF-8) and WM_NAME (default "drav test window")
 *   --color RRGGBB       background colour (default 808080)
 *   --size WxH           client size in pixels, kept fixed by size hints (default 320x240)
 *   --type tool|normal   _NET_WM_WINDOW_TYPE: UTILITY or NORMAL (default normal)
 *   --transient-for ID   WM_TRANSIENT_FOR the given window (decimal or 0x... hex)
 *   --iconic             starts minimised (WM_HINTS initial state Iconic)
 *   --desktop N          moved to desktop N once mapped (the EWMH _NET_WM_DESKTOP request
 *                        to the window manager), so it stays managed and mapped by its
 *                        client while hidden
 *   --flash MS           swaps the colour with its inverse every MS milliseconds, so that
 *                        every capture of it is a new picture, as a video or a game would
 *   --tone               plays a 440 Hz sine through `paplay` in a child process for as
 *                        long as the window lives
 *
 * Once the window is mapped or a window manager has taken it in (with --iconic: once it is
 * asked for) it prints its id in decimal on a line of its own on standard output. It runs until the window is
 * closed (WM_DELETE_WINDOW), destroyed, or the process is signalled. exit: 0 closed, 1 X error or no display,
 * 2 usage. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <math.h>
#include <signal.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

struct options {
  const char* title;
  unsigned long rgb;
  unsigned width;
  unsigned height;
  int tool;
  unsigned long transient_for;
  int iconic;
  long desktop; /* -1: not asked for */
  int tone;
  long flash_ms; /* 0: a still colour */
};

static int usage(const char* program, const char* problem) {
  fprintf(stderr, "drav_e2e_xwindow: %s\n", problem);
  fprintf(stderr,
          "usage: %s [--title TEXT] [--color RRGGBB] [--size WxH] [--type tool|normal]\n"
          "          [--transient-for ID] [--iconic] [--desktop N] [--flash MS] [--tone]\n",
          program);
  return 2;
}

static int parse_number(const char* text, int base, unsigned long* out) {
  char* end = NULL;
  if (text == NULL || *text == '\0' || *text == '-') return 0;
  *out = strtoul(text, &end, base);
  return *end == '\0';
}

static int parse_size(const char* text, unsigned* width, unsigned* height) {
  char* end = NULL;
  if (text == NULL) return 0;
  const unsigned long w = strtoul(text, &end, 10);
  if (end == text || *end != 'x') return 0;
  const char* rest = end + 1;
  const unsigned long h = strtoul(rest, &end, 10);
  if (end == rest || *end != '\0' || w < 1 || h < 1 || w > 32767 || h > 32767) return 0;
  *width = (unsigned)w;
  *height = (unsigned)h;
  return 1;
}

/* 0 when the options are good, else the exit code of a usage error. */
static int parse_options(int argc, char** argv, struct options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : NULL;
    unsigned long number = 0;
    if (strcmp(arg, "--title") == 0 && value) {
      o->title = value;
    } else if (strcmp(arg, "--color") == 0 && value) {
      if (strlen(value) != 6 || !parse_number(value, 16, &o->rgb)) return usage(argv[0], "bad --color");
    } else if (strcmp(arg, "--size") == 0) {
      if (!parse_size(value, &o->width, &o->height)) return usage(argv[0], "bad --size");
    } else if (strcmp(arg, "--type") == 0 && value) {
      if (strcmp(value, "tool") != 0 && strcmp(value, "normal") != 0) return usage(argv[0], "bad --type");
      o->tool = strcmp(value, "tool") == 0;
    } else if (strcmp(arg, "--transient-for") == 0) {
      if (!parse_number(value, 0, &o->transient_for) || o->transient_for == 0)
        return usage(argv[0], "bad --transient-for");
    } else if (strcmp(arg, "--desktop") == 0) {
      if (!parse_number(value, 10, &number) || number > 0xFFFFFFFFul) return usage(argv[0], "bad --desktop");
      o->desktop = (long)number;
    } else if (strcmp(arg, "--iconic") == 0) {
      o->iconic = 1;
      continue;
    } else if ((strcmp(arg, "--flash") == 0 || strcmp(arg, "--flash") == 0) && value) {
      unsigned long ms = 0;
      if (!parse_number(value, 10, &ms) || ms == 0 || ms > 60000) return usage(argv[0], "bad --flash");
      o->flash_ms = (long)ms;
    } else if (strcmp(arg, "--tone") == 0) {
      o->tone = 1;
      continue;
    } else {
      return usage(argv[0], "unknown option or missing value");
    }
    ++i; /* the option's value */
  }
  return 0;
}

/* --- the tone --------------------------------------------------------------------------- */

/* Writes a 440 Hz sine as 48 kHz stereo float32 to `out` until the reader goes away;
 * paplay reads at playback speed, so the writes pace themselves. */
static void write_sine(FILE* out) {
  enum { rate = 48000, frames = 480 };
  float block[frames * 2];
  unsigned long n = 0;
  for (;;) {
    for (int i = 0; i < frames; ++i, ++n) {
      const float sample = 0.3f * (float)sin(2.0 * M_PI * 440.0 * (double)(n % rate) / rate);
      block[2 * i] = sample;
      block[2 * i + 1] = sample;
    }
    if (fwrite(block, sizeof block, 1, out) != 1 || fflush(out) != 0) return;
  }
}

/* The child that plays the tone: it starts paplay on a pipe and feeds it. Both end with
 * the window's process. */
static void start_tone(void) {
  const pid_t parent = getpid();
  const pid_t feeder = fork();
  if (feeder != 0) return; /* the window's process, or a failed fork: no tone */
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(0);
  int ends[2];
  if (pipe(ends) != 0) _exit(1);
  const pid_t player = fork();
  if (player == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
    close(ends[1]);
    execlp("paplay", "paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", (char*)NULL);
    _exit(127);
  }
  close(ends[0]);
  signal(SIGPIPE, SIG_IGN);
  FILE* out = fdopen(ends[1], "wb");
  if (out != NULL && player > 0) write_sine(out);
  _exit(0);
}

/* --- the window --------------------------------------------------------------------------- */

static int x_failed = 0;

static int on_x_error(Display* display, XErrorEvent* error) {
  char text[256];
  XGetErrorText(display, error->error_code, text, sizeof text);
  fprintf(stderr, "drav_e2e_xwindow: X error: %s\n", text);
  x_failed = 1;
  return 0;
}

static unsigned long pixel_of(Display* display, unsigned long rgb) {
  XColor colour = {0};
  colour.red = (unsigned short)(((rgb >> 16) & 0xFF) * 0x101);
  colour.green = (unsigned short)(((rgb >> 8) & 0xFF) * 0x101);
  colour.blue = (unsigned short)((rgb & 0xFF) * 0x101);
  colour.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &colour))
    return BlackPixel(display, DefaultScreen(display));
  return colour.pixel;
}

static void set_cardinal(Display* display, Window window, const char* name, unsigned long value) {
  const long data = (long)value;
  XChangeProperty(display, window, XInternAtom(display, name, False), XA_CARDINAL, 32, PropModeReplace,
                  (const unsigned char*)&data, 1);
}

static void set_hints(Display* display, Window window, const struct options* o) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  (const unsigned char*)o->title, (int)strlen(o->title));
  XStoreName(display, window, o->title);
  XClassHint class_hint = {(char*)"drav-xwindow", (char*)"DravXWindow"};
  XSetClassHint(display, window, &class_hint);
  set_cardinal(display, window, "_NET_WM_PID", (unsigned long)getpid());

  /* A fixed size: the window manager neither grows nor shrinks it. */
  XSizeHints* size = XAllocSizeHints();
  size->flags = PSize | PMinSize | PMaxSize;
  size->width = size->min_width = size->max_width = (int)o->width;
  size->height = size->min_height = size->max_height = (int)o->height;
  XSetWMNormalHints(display, window, size);
  XFree(size);

  XWMHints* wm = XAllocWMHints();
  wm->flags = StateHint | InputHint;
  wm->input = True;
  wm->initial_state = o->iconic ? IconicState : NormalState;
  XSetWMHints(display, window, wm);
  XFree(wm);

  const Atom type =
      XInternAtom(display, o->tool ? "_NET_WM_WINDOW_TYPE_UTILITY" : "_NET_WM_WINDOW_TYPE_NORMAL", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, (const unsigned char*)&type, 1);
  if (o->transient_for != 0) XSetTransientForHint(display, window, (Window)o->transient_for);

  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &delete_window, 1);
}

/* The EWMH request to move a mapped window to another desktop. A window manager may keep a
 * window that starts on another desktop out of WM_STATE altogether; one moved there keeps
 * its state, as a window the user sent away does. */
static void ask_for_desktop(Display* display, Window window, long desktop) {
  XEvent event = {0};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_DESKTOP", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = desktop;
  event.xclient.data.l[1] = 1; /* from a normal application */
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

static void print_id(Window window) {
  printf("%lu\n", (unsigned long)window);
  fflush(stdout);
}

static int run(Display* display, const struct options* o) {
  XSetWindowAttributes attributes = {0};
  attributes.background_pixel = pixel_of(display, o->rgb);
  attributes.event_mask = StructureNotifyMask | ExposureMask | PropertyChangeMask;
  const Window window =
      XCreateWindow(display, DefaultRootWindow(display), 0, 0, o->width, o->height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  set_hints(display, window, o);
  XMapWindow(display, window);
  XSync(display, False);
  if (x_failed) return 1;
  if (o->iconic) print_id(window);

  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  int shown = o->iconic;
  const unsigned long colours[2] = {attributes.background_pixel, pixel_of(display, o->rgb ^ 0xFFFFFF)};
  int flashed = 0;
  for (;;) {
    if (o->flash_ms > 0 && !XPending(display)) {
      struct pollfd x = {ConnectionNumber(display), POLLIN, 0};
      if (poll(&x, 1, (int)o->flash_ms) == 0) {
        flashed = !flashed;
        XSetWindowBackground(display, window, colours[flashed]);
        XClearWindow(display, window);
        XFlush(display);
        continue;
      }
    }
    XEvent event;
    XNextEvent(display, &event);
    /* Mapped, or taken in by a window manager (which may keep it hidden on another desktop). */
    const int taken_in =
        event.type == MapNotify || (event.type == PropertyNotify && event.xproperty.atom == wm_state);
    if (taken_in && !shown) {
      shown = 1;
      if (o->desktop >= 0) ask_for_desktop(display, window, o->desktop);
      XSync(display, False);
      print_id(window);
    } else if (event.type == ClientMessage && event.xclient.message_type == protocols &&
               (Atom)event.xclient.data.l[0] == delete_window) {
      return 0;
    } else if (event.type == DestroyNotify) {
      return 0;
    }
  }
}

int main(int argc, char** argv) {
  struct options o = {"drav test window", 0x808080, 320, 240, 0, 0, 0, -1, 0, 0};
  const int bad = parse_options(argc, argv, &o);
  if (bad != 0) return bad;
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "drav_e2e_xwindow: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(on_x_error);
  if (o.tone) start_tone();
  const int code = run(display, &o);
  XCloseDisplay(display);
  return code;
}
