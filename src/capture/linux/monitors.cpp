// The monitor list from XRandR 1.5 (the monitors the desktop lays out, including a
// monitor made of several outputs); one root-window monitor where RandR is older.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "capture/sources.hpp"

namespace drav_desktop_lib {
namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
struct Free {
  void operator()(void* p) const { std::free(p); }
};

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < number && screens.rem; ++i) xcb_screen_next(&screens);
  return screens.rem ? screens.data : nullptr;
}

bool has_monitors_request(xcb_connection_t* c) {
  const auto* extension = xcb_get_extension_data(c, &xcb_randr_id);
  if (extension == nullptr || !extension->present) return false;
  std::unique_ptr<xcb_randr_query_version_reply_t, Free> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  return version && (version->major_version > 1 || version->minor_version >= 5);
}

MonitorEntry whole_screen(const xcb_screen_t& screen) {
  return {.rect = {0, 0, screen.width_in_pixels, screen.height_in_pixels}, .primary = true};
}

// An X server need not name a primary output (Xvfb and many desktops never do), but the page
// is told which screen is the main one: then it is the one at the root's origin, where the
// primary screen always lies on other systems.
void mark_origin_primary_when_none_is(std::vector<MonitorEntry>& monitors) {
  if (std::ranges::any_of(monitors, &MonitorEntry::primary)) return;
  auto at_origin = std::ranges::find_if(monitors, [](const MonitorEntry& m) {
    return m.rect.left <= 0 && 0 < m.rect.right && m.rect.top <= 0 && 0 < m.rect.bottom;
  });
  if (at_origin != monitors.end()) at_origin->primary = true;
}

}  // namespace

std::vector<MonitorEntry> list_monitors() {
  int number = 0;
  std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(nullptr, &number));
  if (xcb_connection_has_error(c.get())) return {};
  const xcb_screen_t* screen = screen_of(c.get(), number);
  if (screen == nullptr) return {};
  if (!has_monitors_request(c.get())) return {whole_screen(*screen)};

  std::unique_ptr<xcb_randr_get_monitors_reply_t, Free> reply(xcb_randr_get_monitors_reply(
      c.get(), xcb_randr_get_monitors(c.get(), screen->root, /*get_active=*/1), nullptr));
  if (!reply) return {};
  std::vector<MonitorEntry> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& m = *it.data;
    monitors.push_back({.rect = {m.x, m.y, m.x + m.width, m.y + m.height}, .primary = m.primary != 0});
  }
  mark_origin_primary_when_none_is(monitors);
  return monitors;
}

}  // namespace drav_desktop_lib
