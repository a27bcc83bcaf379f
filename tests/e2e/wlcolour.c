/* A native Wayland client window, full screen, filled with one colour: --color RRGGBB (more colours may
 * follow, each SIGUSR1 moves to the next one and repaints; with --flash MS, so does every MS
 * milliseconds). Prints "ready" once its first picture has been shown. Shared-memory buffers,
 * xdg-shell; the compositor picks the size. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

/* Runs one full-screen Wayland window whose whole surface shows one of up to eight colours, and
   this struct holds every proxy and all the state the callbacks share. main binds the globals
   through the registry, makes an xdg toplevel and asks for full screen. Each toplevel configure
   stores the size and the following surface configure acks it and paints. The loop then polls the
   display, a signalfd for SIGUSR1 and a timerfd, and each wake-up from either of the last two
   moves the colour index on and repaints. Once the first configure has been handled, "ready" is
   printed, only once. */
struct client {
  struct wl_display *display;
  struct wl_compositor *compositor;
  struct wl_shm *shm;
  struct xdg_wm_base *wm_base;
  struct wl_surface *surface;
  struct xdg_surface *xdg_surface;
  struct xdg_toplevel *toplevel;
  int32_t width, height;
  uint32_t colours[8];
  int colour_count, colour;
  int configured, announced;
};

static void fail(const char *what) {
  fprintf(stderr, "wlcolour: %s\n", what);
  exit(1);
}

/* The compositor releases each buffer once it no longer reads it, and paint makes a new buffer
   every time, so freeing it here keeps buffers from piling up. */
static void buffer_release(void *data, struct wl_buffer *buffer) {
  (void)data;
  wl_buffer_destroy(buffer);
}
static const struct wl_buffer_listener buffer_listener = {buffer_release};

static void paint(struct client *c) {
  /* A configured size of 0 leaves the size to the client, so 640x480 is used then. For 1920x1080
     the stride is 7680 and the size is 8294400 bytes. */
  const int32_t width = c->width > 0 ? c->width : 640, height = c->height > 0 ? c->height : 480;
  const int32_t stride = width * 4, size = stride * height;
  const int fd = memfd_create("wlcolour", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) fail("no shared memory");
  uint32_t *pixels = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) fail("no mapping");
  /* The top byte is ignored by XRGB8888, so the colour value alone sets the pixel. */
  for (int32_t i = 0; i < width * height; ++i) pixels[i] = 0xFF000000u | c->colours[c->colour];
  munmap(pixels, (size_t)size);
  struct wl_shm_pool *pool = wl_shm_create_pool(c->shm, fd, size);
  struct wl_buffer *buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_buffer_add_listener(buffer, &buffer_listener, NULL);
  /* The pool and the fd can go right away, because the buffer keeps the memory alive until
     buffer_release destroys it. */
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_surface_attach(c->surface, buffer, 0, 0);
  wl_surface_damage(c->surface, 0, 0, width, height);
  wl_surface_commit(c->surface);
}

static void wm_ping(void *data, struct xdg_wm_base *base, uint32_t serial) {
  (void)data;
  xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

/* xdg-shell needs the serial acked before a buffer is attached. The size used by paint was stored
   by toplevel_configure just before this event. */
static void surface_configure(void *data, struct xdg_surface *surface, uint32_t serial) {
  struct client *c = data;
  xdg_surface_ack_configure(surface, serial);
  c->configured = 1;
  paint(c);
}
static const struct xdg_surface_listener surface_listener = {surface_configure};

static void toplevel_configure(void *data, struct xdg_toplevel *toplevel, int32_t width, int32_t height,
                               struct wl_array *states) {
  struct client *c = data;
  (void)toplevel;
  (void)states;
  c->width = width;
  c->height = height;
}
static void toplevel_close(void *data, struct xdg_toplevel *toplevel) {
  (void)data;
  (void)toplevel;
  exit(0);
}
static const struct xdg_toplevel_listener toplevel_listener = {.configure = toplevel_configure, .close = toplevel_close};

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t version) {
  struct client *c = data;
  (void)version;
  /* Only these three globals are bound. Missing ones leave their fields null, which main checks
     after its roundtrip. */
  if (strcmp(interface, wl_compositor_interface.name) == 0)
    c->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
  else if (strcmp(interface, wl_shm_interface.name) == 0)
    c->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
  else if (strcmp(interface, xdg_wm_base_interface.name) == 0)
    c->wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
}
static void global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}
static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(int argc, char **argv) {
  struct client c = {0};
  long flash_ms = 0;
  /* "--color" is only a marker. Every other argument is read as a hex colour, and any colour after
     the eighth is dropped. */
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--color") == 0) continue;
    if (strcmp(argv[i], "--flash") == 0 && i + 1 < argc) {
      flash_ms = strtol(argv[++i], NULL, 10);
      continue;
    }
    if (c.colour_count < 8) c.colours[c.colour_count++] = (uint32_t)strtoul(argv[i], NULL, 16);
  }
  if (c.colour_count == 0) c.colours[c.colour_count++] = 0x3366CC;

  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  /* Blocking SIGUSR1 stops its default action from ending the process, so the signal stays queued
     for the signalfd to read. */
  sigprocmask(SIG_BLOCK, &usr1, NULL);
  const int signals = signalfd(-1, &usr1, SFD_CLOEXEC);
  const int flashes = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (flash_ms > 0) {
    /* The first expiry and the interval are both flash_ms, so 1500 becomes 1 s plus 500000000 ns.
       If flash_ms is 0 the timer is never armed and never wakes the loop. */
    const struct itimerspec every = {{flash_ms / 1000, (flash_ms % 1000) * 1000000},
                                     {flash_ms / 1000, (flash_ms % 1000) * 1000000}};
    timerfd_settime(flashes, 0, &every, NULL);
  }

  c.display = wl_display_connect(NULL);
  if (!c.display) fail("no Wayland display");
  struct wl_registry *registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &registry_listener, &c);
  wl_display_roundtrip(c.display);
  if (!c.compositor || !c.shm || !c.wm_base) fail("the compositor lacks wl_shm or xdg_wm_base");
  xdg_wm_base_add_listener(c.wm_base, &wm_listener, &c);
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xdg_surface = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
  xdg_surface_add_listener(c.xdg_surface, &surface_listener, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xdg_surface);
  xdg_toplevel_add_listener(c.toplevel, &toplevel_listener, &c);
  xdg_toplevel_set_title(c.toplevel, "wlcolour");
  xdg_toplevel_set_fullscreen(c.toplevel, NULL);
  wl_surface_commit(c.surface);

  for (;;) {
    while (wl_display_prepare_read(c.display) != 0) wl_display_dispatch_pending(c.display);
    wl_display_flush(c.display);
    struct pollfd fds[3] = {{wl_display_get_fd(c.display), POLLIN, 0}, {signals, POLLIN, 0}, {flashes, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) fail("poll");
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(c.display) != 0) return 0;
    } else {
      /* Each successful prepare_read needs either read_events or cancel_read, or later reads would
         hang. */
      wl_display_cancel_read(c.display);
    }
    if (wl_display_dispatch_pending(c.display) < 0) return 0;
    int next = 0;
    /* A signal and a timer expiry in the same wake-up, or several timer expiries, still move the
       colour on by one step only. */
    if (fds[1].revents & POLLIN) {
      struct signalfd_siginfo info;
      next |= read(signals, &info, sizeof info) == sizeof info;
    }
    if (fds[2].revents & POLLIN) {
      uint64_t expirations;
      next |= read(flashes, &expirations, sizeof expirations) == sizeof expirations;
    }
    /* Before the first configure there is no acked surface to paint, so triggers read then are
       dropped. With one colour the modulo keeps index 0 and the same colour is painted again. */
    if (next && c.configured) {
      c.colour = (c.colour + 1) % c.colour_count;
      paint(&c);
    }
    if (c.configured && !c.announced) {
      /* The roundtrip makes sure the compositor has handled the first commit before "ready" is
         printed. */
      wl_display_roundtrip(c.display);
      printf("ready\n");
      fflush(stdout);
      c.announced = 1;
    }
  }
}
