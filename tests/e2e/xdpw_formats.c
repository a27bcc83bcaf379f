/* Loaded into xdg-desktop-portal-wlr 0.7 by the Wayland session tests (LD_PRELOAD): a
 * compositor without a GPU (sway headless, pixman renderer) offers screencopy in shared memory
 * only, and that portal refuses every Start unless a DMA-BUF format is announced too, although
 * it then hands shared-memory buffers to a consumer that asks only for those. Each frame's
 * shared-memory format is announced as its DMA-BUF format as well; nothing else changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <stdint.h>
#include <wayland-client-core.h>

struct frame_listener {
  void (*buffer)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*flags)(void *, struct wl_proxy *, uint32_t);
  void (*ready)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t);
  void (*failed)(void *, struct wl_proxy *);
  void (*damage)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*linux_dmabuf)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t);
  void (*buffer_done)(void *, struct wl_proxy *);
};
static const struct frame_listener *original;

static uint32_t drm_format(uint32_t shm) {
  if (shm == 0) return 0x34325241; /* AR24 */
  if (shm == 1) return 0x34325258; /* XR24 */
  return shm;
}
static void buffer(void *data, struct wl_proxy *frame, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
  original->buffer(data, frame, format, w, h, stride);
  original->linux_dmabuf(data, frame, drm_format(format), w, h);
}
static void flags(void *d, struct wl_proxy *f, uint32_t x) { original->flags(d, f, x); }
static void ready(void *d, struct wl_proxy *f, uint32_t a, uint32_t b, uint32_t c) { original->ready(d, f, a, b, c); }
static void failed(void *d, struct wl_proxy *f) { original->failed(d, f); }
static void damage(void *d, struct wl_proxy *f, uint32_t a, uint32_t b, uint32_t c, uint32_t e) { original->damage(d, f, a, b, c, e); }
static void linux_dmabuf(void *d, struct wl_proxy *f, uint32_t a, uint32_t b, uint32_t c) { original->linux_dmabuf(d, f, a, b, c); }
static void buffer_done(void *d, struct wl_proxy *f) { original->buffer_done(d, f); }
static const struct frame_listener wrapped = {buffer, flags, ready, failed, damage, linux_dmabuf, buffer_done};

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data) {
  static int (*next)(struct wl_proxy *, void (**)(void), void *);
  if (!next) next = (int (*)(struct wl_proxy *, void (**)(void), void *))dlsym(RTLD_NEXT, "wl_proxy_add_listener");
  if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
    original = (const struct frame_listener *)implementation;
    implementation = (void (**)(void))&wrapped;
  }
  return next(proxy, implementation, data);
}
