// Grabs on X11 through XCB: MIT-SHM GetImage of the root window for screen rectangles,
// Composite window pixmaps for windows, the XFixes cursor image for the pointer.
//
// XCB rather than Xlib: a grab meets X errors in normal use (a window closed between two
// requests, a minimised window's pixmap), and XCB answers them per request, whereas Xlib
// sends them to one process-wide handler that the toolkit owns (and whose default exits).
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/grab.hpp"

namespace drav_desktop_lib {

namespace {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// A 32-bit-per-pixel true-colour layout whose bytes read B, G, R, X in memory.
bool bgrx_visual(const xcb_setup_t* setup, std::uint8_t depth, xcb_visualid_t visual) {
  if (depth != 24 && depth != 32) return false;
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool format_ok = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) format_ok = it.data->bits_per_pixel == 32;
  if (!format_ok) return false;
  for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens))
    for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem; xcb_depth_next(&depths))
      for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == visual)
          return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000 &&
                 v.data->green_mask == 0x00FF00 && v.data->blue_mask == 0x0000FF;
  return false;
}

}  // namespace

struct GdiCapture {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_NONE;
  xcb_visualid_t root_visual = XCB_NONE;
  bool shm = false;        // MIT-SHM usable (a local server that can attach our segment)
  bool composite = false;  // Composite 0.2+: window pixmaps
  bool xfixes = false;     // XFixes: the cursor image
  xcb_atom_t frame_extents = XCB_ATOM_NONE;

  // The shared-memory grab buffer, kept while grabs fit in it.
  xcb_shm_seg_t segment = 0;
  std::uint8_t* bits = nullptr;
  std::size_t capacity = 0;

  // Windows whose contents this connection asked the server to keep off screen; the server
  // drops the redirection when the connection closes.
  std::vector<xcb_window_t> redirected;

  // A grab read without shared memory, and a screen rectangle put together from its part on the
  // root window: the pixels of the last grab_view when they are not in the segment.
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> composed;
};

namespace {

bool extension_present(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, ext);
  return data != nullptr && data->present;
}

void drop_buffer(GdiCapture& capture) {
  if (capture.bits == nullptr) return;
  xcb_shm_detach(capture.connection, capture.segment);
  xcb_flush(capture.connection);
  shmdt(capture.bits);
  capture.bits = nullptr;
  capture.capacity = 0;
}

// The ensure_dib of this backend: a segment of at least `bytes`, reused while grabs fit.
bool ensure_buffer(GdiCapture& capture, std::size_t bytes) {
  if (capture.bits != nullptr && capture.capacity >= bytes) return true;
  drop_buffer(capture);
  // Readable by our user only: the X server attaches it with its own rights (root or us).
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  const xcb_shm_seg_t segment = xcb_generate_id(capture.connection);
  xcb_generic_error_t* error =
      xcb_request_check(capture.connection, xcb_shm_attach_checked(capture.connection, segment, id, 0));
  // Marked for removal at once: it goes away when both sides have detached, even after a crash.
  shmctl(id, IPC_RMID, nullptr);
  if (error != nullptr) {
    std::free(error);
    shmdt(at);
    capture.shm = false;  // a remote server, or one that may not attach it: use plain GetImage
    return false;
  }
  capture.segment = segment;
  capture.bits = static_cast<std::uint8_t*>(at);
  capture.capacity = bytes;
  return true;
}

// The pixels of a rectangle of a drawable, rows of width * 4 bytes, in the segment or in
// capture.plain until the next grab. Empty on failure. A pixmap has no visual of its own:
// `visual` is the window's, used when the reply names none.
std::span<std::uint8_t> get_image(GdiCapture& capture, xcb_drawable_t drawable, xcb_visualid_t visual,
                                  std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height) {
  xcb_connection_t* c = capture.connection;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const std::size_t bytes = std::size_t{width} * height * 4;
  if (capture.shm && ensure_buffer(capture, bytes)) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(
        xcb_shm_get_image_reply(c,
                                xcb_shm_get_image(c, drawable, x, y, width, height, ~0u,
                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, capture.segment, 0),
                                &error));
    std::free(error);
    if (!reply || reply->size < bytes) return {};
    if (!bgrx_visual(setup, reply->depth, reply->visual != XCB_NONE ? reply->visual : visual)) return {};
    return {capture.bits, bytes};
  }
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), &error));
  std::free(error);
  if (!reply || !bgrx_visual(setup, reply->depth, reply->visual != XCB_NONE ? reply->visual : visual))
    return {};
  if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes) return {};
  capture.plain.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + bytes);
  return capture.plain;
}

std::optional<CursorImage> read_cursor(GdiCapture& capture) {
  if (!capture.xfixes) return std::nullopt;
  Reply<xcb_xfixes_get_cursor_image_reply_t> reply(xcb_xfixes_get_cursor_image_reply(
      capture.connection, xcb_xfixes_get_cursor_image(capture.connection), nullptr));
  if (!reply) return std::nullopt;
  const std::uint32_t* words = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  CursorImage cursor;
  cursor.width = reply->width;
  cursor.height = reply->height;
  cursor.hotspot_x = reply->xhot;
  cursor.hotspot_y = reply->yhot;
  cursor.pointer_x = reply->x;
  cursor.pointer_y = reply->y;
  if (count < 0 || static_cast<std::size_t>(count) != std::size_t{cursor.width} * cursor.height)
    return std::nullopt;
  cursor.argb.assign(words, words + count);
  return cursor;
}

// The grab's pixels, drawn on in place.
struct Grabbed {
  std::span<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

BgraView opaque_view(const Grabbed& grabbed) { return {grabbed.pixels, grabbed.width, grabbed.height, true}; }

void add_cursor(GdiCapture& capture, const Grabbed& grabbed, std::int32_t origin_x, std::int32_t origin_y) {
  // A cursor that cannot be read is left out; the grab stands.
  if (auto cursor = read_cursor(capture))
    draw_cursor(grabbed.pixels, grabbed.width, grabbed.height, *cursor, origin_x, origin_y);
}

std::optional<BgraView> grab_screen(GdiCapture& capture, const ScreenRect& rect, bool with_cursor) {
  const std::int64_t w = std::int64_t{rect.right} - rect.left;
  const std::int64_t h = std::int64_t{rect.bottom} - rect.top;
  // No X screen is larger than the protocol's 16-bit coordinates.
  if (w < 1 || h < 1 || w > INT16_MAX || h > INT16_MAX) return std::nullopt;
  xcb_connection_t* c = capture.connection;
  // The root's size now (RandR may have changed it since the connection was made).
  Reply<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(c, xcb_get_geometry(c, capture.root), nullptr));
  if (!root) return std::nullopt;

  // The part of the rectangle on the root window; the rest stays black.
  const std::int64_t left = std::max<std::int64_t>(rect.left, 0);
  const std::int64_t top = std::max<std::int64_t>(rect.top, 0);
  const std::int64_t right = std::min<std::int64_t>(rect.right, root->width);
  const std::int64_t bottom = std::min<std::int64_t>(rect.bottom, root->height);
  Grabbed grabbed{{}, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  if (left == rect.left && top == rect.top && right == rect.right && bottom == rect.bottom) {
    grabbed.pixels = get_image(capture, capture.root, capture.root_visual, static_cast<std::int16_t>(left),
                               static_cast<std::int16_t>(top), static_cast<std::uint16_t>(w),
                               static_cast<std::uint16_t>(h));
    if (grabbed.pixels.empty()) return std::nullopt;
  } else {
    std::vector<std::uint8_t>& image = capture.composed;
    image.assign(std::size_t{grabbed.width} * grabbed.height * 4, 0);
    if (left < right && top < bottom) {
      const auto part_width = static_cast<std::uint32_t>(right - left);
      const auto part_height = static_cast<std::uint32_t>(bottom - top);
      const auto part = get_image(capture, capture.root, capture.root_visual, static_cast<std::int16_t>(left),
                                  static_cast<std::int16_t>(top), static_cast<std::uint16_t>(part_width),
                                  static_cast<std::uint16_t>(part_height));
      if (part.empty()) return std::nullopt;
      for (std::uint32_t r = 0; r < part_height; ++r)
        std::memcpy(
            image.data() + ((top - rect.top + r) * std::size_t{grabbed.width} + (left - rect.left)) * 4,
            part.data() + std::size_t{r} * part_width * 4, std::size_t{part_width} * 4);
    }
    grabbed.pixels = image;
  }
  if (with_cursor) add_cursor(capture, grabbed, rect.left, rect.top);
  return opaque_view(grabbed);
}

bool redirect(GdiCapture& capture, xcb_window_t window) {
  if (std::find(capture.redirected.begin(), capture.redirected.end(), window) != capture.redirected.end())
    return true;
  xcb_generic_error_t* error = xcb_request_check(
      capture.connection,
      xcb_composite_redirect_window_checked(capture.connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
  if (error != nullptr) {
    std::free(error);
    return false;
  }
  capture.redirected.push_back(window);
  return true;
}

// A window's rectangle on the root and its visible frame.
struct WindowPlace {
  ScreenRect rect;
  ScreenRect frame;
  std::uint16_t border = 0;
};

std::optional<WindowPlace> read_place(GdiCapture& capture, xcb_window_t window) {
  xcb_connection_t* c = capture.connection;
  const auto geometry_cookie = xcb_get_geometry(c, window);
  const auto origin_cookie = xcb_translate_coordinates(c, window, capture.root, 0, 0);
  const auto extents_cookie = xcb_get_property(c, 0, window, capture.frame_extents, XCB_ATOM_CARDINAL, 0, 4);
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometry_cookie, nullptr));
  Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, origin_cookie, nullptr));
  Reply<xcb_get_property_reply_t> extents(xcb_get_property_reply(c, extents_cookie, nullptr));
  if (!geometry || !origin) return std::nullopt;
  WindowPlace place;
  place.border = geometry->border_width;
  place.rect = {origin->dst_x, origin->dst_y, origin->dst_x + geometry->width,
                origin->dst_y + geometry->height};
  place.frame = place.rect;
  // left, right, top, bottom: the shadow a client-side-decorated window draws around its frame.
  if (extents && extents->format == 32 && xcb_get_property_value_length(extents.get()) == 16) {
    const auto* m = static_cast<const std::uint32_t*>(xcb_get_property_value(extents.get()));
    if (m[0] < 0x8000 && m[1] < 0x8000 && m[2] < 0x8000 && m[3] < 0x8000) {
      place.frame.left += static_cast<std::int32_t>(m[0]);
      place.frame.right -= static_cast<std::int32_t>(m[1]);
      place.frame.top += static_cast<std::int32_t>(m[2]);
      place.frame.bottom -= static_cast<std::int32_t>(m[3]);
    }
  }
  return place;
}

std::optional<BgraView> grab_window(GdiCapture& capture, xcb_window_t window, bool with_cursor) {
  xcb_connection_t* c = capture.connection;
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  if (!attributes) return std::nullopt;  // no such window
  if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
    capture.composed.assign(16, 0);  // minimised or hidden: nothing shows
    return BgraView{capture.composed, 2, 2};
  }

  const auto place = read_place(capture, window);
  if (!place) return std::nullopt;
  const auto crop = window_crop(place->rect, place->frame);
  if (!crop) return std::nullopt;
  const ScreenRect& rect = place->rect;

  // The window's own picture, whatever covers it on screen; without Composite, its visible
  // contents.
  xcb_drawable_t source = window;
  std::int32_t offset = 0;
  xcb_pixmap_t pixmap = XCB_NONE;
  if (capture.composite && redirect(capture, window)) {
    pixmap = xcb_generate_id(c);
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap));
    if (error != nullptr) {
      std::free(error);
      return std::nullopt;  // unmapped since the attributes were read
    }
    source = pixmap;
    offset = place->border;  // the pixmap includes the border
  }
  const Grabbed grabbed{
      get_image(capture, source, attributes->visual, static_cast<std::int16_t>(offset + crop->x),
                static_cast<std::int16_t>(offset + crop->y), static_cast<std::uint16_t>(crop->width),
                static_cast<std::uint16_t>(crop->height)),
      crop->width, crop->height};
  if (pixmap != XCB_NONE) xcb_free_pixmap(c, pixmap);
  if (grabbed.pixels.empty()) return std::nullopt;
  if (with_cursor)
    add_cursor(capture, grabbed, rect.left + static_cast<std::int32_t>(crop->x),
               rect.top + static_cast<std::int32_t>(crop->y));
  return opaque_view(grabbed);
}

}  // namespace

void GdiCaptureRelease::operator()(GdiCapture* capture) const { release_gdi_capture(capture); }

GdiCaptureHandle make_gdi_capture() {
  GdiCaptureHandle capture(new GdiCapture);
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return capture;
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(c);
    return capture;
  }
  capture->connection = c;
  capture->root = screens.data->root;
  capture->root_visual = screens.data->root_visual;

  xcb_prefetch_extension_data(c, &xcb_shm_id);
  xcb_prefetch_extension_data(c, &xcb_composite_id);
  xcb_prefetch_extension_data(c, &xcb_xfixes_id);
  const auto atom_cookie = xcb_intern_atom(c, 0, 18, "_GTK_FRAME_EXTENTS");
  if (extension_present(c, &xcb_shm_id)) {
    Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    capture->shm = v != nullptr;
  }
  if (extension_present(c, &xcb_composite_id)) {
    Reply<xcb_composite_query_version_reply_t> v(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    capture->composite = v && (v->major_version > 0 || v->minor_version >= 2);
  }
  if (extension_present(c, &xcb_xfixes_id)) {
    // Required before any other XFixes request.
    Reply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    capture->xfixes = v && v->major_version >= 1;
  }
  Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c, atom_cookie, nullptr));
  if (atom) capture->frame_extents = atom->atom;
  return capture;
}

void release_gdi_capture(GdiCapture* capture) {
  if (capture == nullptr) return;
  if (capture->connection != nullptr) {
    drop_buffer(*capture);
    xcb_disconnect(capture->connection);  // also ends the redirections and frees the segment id
  }
  delete capture;
}

std::optional<ScreenRect> window_bounds(GdiCapture& capture, WindowHandle handle) {
  if (capture.connection == nullptr || handle == 0 || handle > 0xFFFFFFFFu) return std::nullopt;
  const auto place = read_place(capture, static_cast<xcb_window_t>(handle));
  if (!place) return std::nullopt;
  return place->frame;
}

std::optional<BgraView> grab_view(GdiCapture& capture, const CaptureTarget& target, bool with_cursor) {
  if (capture.connection == nullptr || xcb_connection_has_error(capture.connection)) return std::nullopt;
  if (!target.is_window) return grab_screen(capture, target.screen, with_cursor);
  if (target.window == 0 || target.window > 0xFFFFFFFFu) return std::nullopt;
  return grab_window(capture, static_cast<xcb_window_t>(target.window), with_cursor);
}

std::optional<BgraImage> grab_source(GdiCapture& capture, const CaptureTarget& target, bool with_cursor) {
  const auto view = grab_view(capture, target, with_cursor);
  if (!view) return std::nullopt;
  if (!view->opaque) return BgraImage{{view->bytes.begin(), view->bytes.end()}, view->width, view->height};
  return copy_region(view->bytes, view->width, view->height, {0, 0, view->width, view->height});
}

}  // namespace drav_desktop_lib
