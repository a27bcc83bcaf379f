// Questions about windows on X11, from a connection of the asker's own: whether one exists,
// and whose it is (the X-Resource extension's client pid, else _NET_WM_PID).
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "capture/live_capture.hpp"

namespace drav_desktop_lib {

struct WindowLookup::Connection {
  xcb_connection_t* c = nullptr;
  xcb_atom_t wm_pid = XCB_ATOM_NONE;
  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};

bool is_x_window(WindowHandle handle) { return handle != 0 && handle <= 0xFFFFFFFFu; }

// The pid of the local client that made the window, as the server knows it (X-Resource 1.2).
std::optional<std::uint32_t> client_process(xcb_connection_t* c, xcb_window_t window) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_res_id);
  if (extension == nullptr || !extension->present) return std::nullopt;
  std::unique_ptr<xcb_res_query_version_reply_t, Free> version(
      xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
  if (!version || (version->server_major == 1 && version->server_minor < 2)) return std::nullopt;
  const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  std::unique_ptr<xcb_res_query_client_ids_reply_t, Free> ids(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!ids) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it))
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length == 4)
      return *xcb_res_client_id_value_value(it.data);
  return std::nullopt;
}

}  // namespace

WindowLookup::WindowLookup() : connection_(std::make_unique<Connection>()) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  connection_->c = c;
  const char name[] = "_NET_WM_PID";
  std::unique_ptr<xcb_intern_atom_reply_t, Free> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr));
  if (atom) connection_->wm_pid = atom->atom;
}

WindowLookup::~WindowLookup() = default;

bool WindowLookup::exists(WindowHandle window) {
  xcb_connection_t* c = connection_->c;
  if (c == nullptr || !is_x_window(window)) return false;
  std::unique_ptr<xcb_get_window_attributes_reply_t, Free> attributes(xcb_get_window_attributes_reply(
      c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(window)), nullptr));
  return attributes != nullptr;
}

bool WindowLookup::display_answers() {
  xcb_connection_t* c = connection_->c;
  if (c == nullptr) return false;
  // A round trip: an error shows only once the connection was used.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return xcb_connection_has_error(c) == 0;
}

std::optional<std::uint32_t> WindowLookup::process_of(WindowHandle window) {
  xcb_connection_t* c = connection_->c;
  // The server names the client of any id in its range, a window that is gone included.
  if (!exists(window)) return std::nullopt;
  // The server's word first: a window's property is whatever its client wrote there.
  if (auto pid = client_process(c, static_cast<xcb_window_t>(window))) return pid;
  if (connection_->wm_pid == XCB_ATOM_NONE) return std::nullopt;
  std::unique_ptr<xcb_get_property_reply_t, Free> property(xcb_get_property_reply(
      c,
      xcb_get_property(c, 0, static_cast<xcb_window_t>(window), connection_->wm_pid, XCB_ATOM_CARDINAL, 0, 1),
      nullptr));
  if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) != 4)
    return std::nullopt;
  std::uint32_t pid = 0;
  std::memcpy(&pid, xcb_get_property_value(property.get()), 4);
  return pid;
}

}  // namespace drav_desktop_lib
