// The top-level client windows and their properties, read with XCB: the EWMH client list
// of the window manager (or, with none, the root's children), each window's ICCCM and EWMH
// properties, its process from the X Resource extension and its executable from /proc.
//
// XCB for the reasons linux/grab.cpp gives: windows close while they are read, and XCB
// answers such errors per request instead of through the toolkit's process-wide handler.
// The properties of every window are asked for before any reply is read, so they cost a few
// round trips whatever the number of windows.
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/sources.hpp"

namespace drav_desktop_lib {
namespace {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// The atoms the listing reads or recognises. Names of atoms found in _NET_WM_STATE and
// _NET_WM_WINDOW_TYPE are taken from here; any other atom reads as an empty name.
constexpr std::array<std::string_view, 28> known_atom_names = {
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_CURRENT_DESKTOP",
    "WM_STATE",
    "_NET_WM_STATE",
    "_NET_WM_DESKTOP",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_NAME",
    "_NET_WM_PID",
    "UTF8_STRING",
    "COMPOUND_TEXT",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
};

class Atoms {
 public:
  explicit Atoms(xcb_connection_t* c) {
    std::array<xcb_intern_atom_cookie_t, known_atom_names.size()> cookies{};
    for (std::size_t i = 0; i < known_atom_names.size(); ++i)
      cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(known_atom_names[i].size()),
                                   known_atom_names[i].data());
    for (std::size_t i = 0; i < known_atom_names.size(); ++i) {
      Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
      atoms_[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
  }
  xcb_atom_t operator[](std::string_view name) const {
    const auto at = std::find(known_atom_names.begin(), known_atom_names.end(), name);
    return at == known_atom_names.end() ? xcb_atom_t{XCB_ATOM_NONE} : atoms_[at - known_atom_names.begin()];
  }
  std::string name_of(xcb_atom_t atom) const {
    if (atom == XCB_ATOM_NONE) return {};
    const auto at = std::find(atoms_.begin(), atoms_.end(), atom);
    return at == atoms_.end() ? std::string() : std::string(known_atom_names[at - atoms_.begin()]);
  }

 private:
  std::array<xcb_atom_t, known_atom_names.size()> atoms_{};
};

// Enough for any title a window manager would show; a longer one is cut.
constexpr std::uint32_t longest_property_words = 16384;

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  return xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longest_property_words);
}

// The 32-bit items of a property of the given type (any type when `type` is none).
std::vector<std::uint32_t> words_of(xcb_connection_t* c, xcb_get_property_cookie_t cookie, xcb_atom_t type) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!reply || reply->format != 32 || (type != XCB_ATOM_NONE && reply->type != type)) return {};
  const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return {words, words + xcb_get_property_value_length(reply.get()) / 4};
}

std::optional<std::uint32_t> first_word(xcb_connection_t* c, xcb_get_property_cookie_t cookie,
                                        xcb_atom_t type) {
  const auto words = words_of(c, cookie, type);
  if (words.empty()) return std::nullopt;
  return words.front();
}

struct Text {
  std::string bytes;
  xcb_atom_t type = XCB_ATOM_NONE;
};

std::optional<Text> text_of(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!reply || reply->format != 8 || reply->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return Text{{bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))}, reply->type};
}

std::vector<std::string> names_of(const Atoms& atoms, const std::vector<std::uint32_t>& list) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const std::uint32_t atom : list) names.push_back(atoms.name_of(atom));
  return names;
}

// The window manager that the root names, when it is still there to vouch for itself.
bool window_manager_running(xcb_connection_t* c, const Atoms& atoms, xcb_window_t root) {
  const xcb_atom_t check = atoms["_NET_SUPPORTING_WM_CHECK"];
  const auto named = first_word(c, ask_property(c, root, check), XCB_ATOM_WINDOW);
  if (!named || *named == XCB_NONE) return false;
  return first_word(c, ask_property(c, *named, check), XCB_ATOM_WINDOW) == named;
}

// Top-level windows, top-most first.
std::vector<xcb_window_t> top_level_windows(xcb_connection_t* c, const Atoms& atoms, xcb_window_t root) {
  std::vector<xcb_window_t> windows;
  if (window_manager_running(c, atoms, root)) {
    // Bottom-most first; the plain client list is in the order windows were mapped.
    windows = words_of(c, ask_property(c, root, atoms["_NET_CLIENT_LIST_STACKING"]), XCB_ATOM_WINDOW);
    if (windows.empty())
      windows = words_of(c, ask_property(c, root, atoms["_NET_CLIENT_LIST"]), XCB_ATOM_WINDOW);
  } else {
    // Without a window manager the clients' windows are the root's children, bottom-most
    // first; override-redirect ones (menus, tooltips) are no client's main window.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
    for (int i = 0; i < count; ++i) {
      Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, cookies[i], nullptr));
      if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect)
        windows.push_back(children[i]);
    }
  }
  std::reverse(windows.begin(), windows.end());
  return windows;
}

// The requests for one window, all sent before any reply is read.
struct PendingWindow {
  xcb_window_t window = XCB_NONE;
  xcb_get_window_attributes_cookie_t attributes{};
  xcb_get_property_cookie_t wm_state{}, net_wm_state{}, desktop{}, transient_for{}, window_type{},
      net_wm_name{}, wm_name{}, net_wm_pid{};
  std::optional<xcb_res_query_client_ids_cookie_t> client{};
};

PendingWindow ask_about(xcb_connection_t* c, const Atoms& atoms, xcb_window_t window,
                        bool resource_extension) {
  PendingWindow p;
  p.window = window;
  p.attributes = xcb_get_window_attributes(c, window);
  p.wm_state = ask_property(c, window, atoms["WM_STATE"]);
  p.net_wm_state = ask_property(c, window, atoms["_NET_WM_STATE"]);
  p.desktop = ask_property(c, window, atoms["_NET_WM_DESKTOP"]);
  p.transient_for = ask_property(c, window, XCB_ATOM_WM_TRANSIENT_FOR);
  p.window_type = ask_property(c, window, atoms["_NET_WM_WINDOW_TYPE"]);
  p.net_wm_name = ask_property(c, window, atoms["_NET_WM_NAME"]);
  p.wm_name = ask_property(c, window, XCB_ATOM_WM_NAME);
  p.net_wm_pid = ask_property(c, window, atoms["_NET_WM_PID"]);
  if (resource_extension) {
    const xcb_res_client_id_spec_t spec{.client = window, .mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    p.client = xcb_res_query_client_ids(c, 1, &spec);
  }
  return p;
}

// The process of the local client that made the window, as the server saw it connect.
std::optional<std::uint32_t> client_pid(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie) {
  Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(c, cookie, nullptr));
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
       xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    return *xcb_res_client_id_value_value(it.data);
  }
  return std::nullopt;
}

std::optional<TextProperty> wm_name_of(const std::optional<Text>& text, const Atoms& atoms) {
  if (!text) return std::nullopt;
  // COMPOUND_TEXT starts in Latin-1; switches to other character sets are not followed.
  const bool utf8 = text->type == atoms["UTF8_STRING"];
  return TextProperty{text->bytes, utf8 ? TextProperty::Encoding::utf8 : TextProperty::Encoding::latin1};
}

std::optional<std::string> executable_of(std::optional<std::uint32_t> pid) {
  if (!pid || *pid == 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(*pid) + "/exe";
  std::string path(4096, '\0');
  const ssize_t length = readlink(link.c_str(), path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(length));
  return path;
}

WindowProperties collect(xcb_connection_t* c, const Atoms& atoms, PendingWindow& p,
                         std::optional<std::uint32_t> current_desktop) {
  WindowProperties w;
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, p.attributes, nullptr));
  w.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  w.wm_state = first_word(c, p.wm_state, atoms["WM_STATE"]);
  w.net_wm_state = names_of(atoms, words_of(c, p.net_wm_state, XCB_ATOM_ATOM));
  w.desktop = first_word(c, p.desktop, XCB_ATOM_CARDINAL);
  w.current_desktop = current_desktop;
  w.transient_for = first_word(c, p.transient_for, XCB_ATOM_WINDOW);
  if (w.transient_for == XCB_NONE) w.transient_for.reset();
  w.window_type = names_of(atoms, words_of(c, p.window_type, XCB_ATOM_ATOM));
  if (auto name = text_of(c, p.net_wm_name)) w.net_wm_name = std::move(name->bytes);
  w.wm_name = wm_name_of(text_of(c, p.wm_name), atoms);
  w.net_wm_pid = first_word(c, p.net_wm_pid, XCB_ATOM_CARDINAL);
  if (p.client) w.client_pid = client_pid(c, *p.client);
  return w;
}

bool resource_extension_usable(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, &xcb_res_id);
  if (data == nullptr || !data->present) return false;
  Reply<xcb_res_query_version_reply_t> version(
      xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
  // Client ids came with version 1.2.
  return version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
}

}  // namespace

std::vector<TopLevelWindow> list_top_level_windows(GdiCapture& capture) {
  int screen_number = 0;
  Connection connection(xcb_connect(nullptr, &screen_number));
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c)) return {};
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return {};
  const xcb_window_t root = screens.data->root;

  xcb_prefetch_extension_data(c, &xcb_res_id);
  const Atoms atoms(c);
  const bool resource_extension = resource_extension_usable(c);
  const auto current_desktop =
      first_word(c, ask_property(c, root, atoms["_NET_CURRENT_DESKTOP"]), XCB_ATOM_CARDINAL);

  std::vector<PendingWindow> pending;
  for (const xcb_window_t window : top_level_windows(c, atoms, root))
    pending.push_back(ask_about(c, atoms, window, resource_extension));
  std::vector<TopLevelWindow> windows;
  windows.reserve(pending.size());
  for (PendingWindow& p : pending) {
    TopLevelWindow window{.handle = p.window, .properties = collect(c, atoms, p, current_desktop)};
    WindowProperties& w = window.properties;
    w.bounds = window_bounds(capture, window.handle);
    w.executable = executable_of(w.client_pid ? w.client_pid : w.net_wm_pid);
    windows.push_back(std::move(window));
  }
  return windows;
}

std::uint32_t own_process_id() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace drav_desktop_lib
