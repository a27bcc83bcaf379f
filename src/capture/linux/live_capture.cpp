// The live capture on X11: a thread with its own connection that waits for XDamage reports on
// the target (the root window for a screen; for a window, the window itself, redirected with
// XComposite so that its own picture is kept however it is covered) and hands a frame to
// handle_frame when the content changed, at most once per minimum interval. The pointer's
// moves (XInput2 raw motion) and cursor changes (XFixes) over the target count as changes,
// since frames show the cursor. A DestroyNotify of the window is the captured item closing.
//
// XCB rather than Xlib for the reason grab.cpp gives: X errors here are normal (a window
// closes between two requests) and XCB answers them per request.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "capture/grab.hpp"
#include "capture/live_capture.hpp"
#include "platform/thread.hpp"

namespace drav_desktop_lib {

namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using ConnectionHandle = std::unique_ptr<xcb_connection_t, Disconnect>;

// The display's connection and its root, or none.
struct Display {
  ConnectionHandle connection;
  xcb_window_t root = XCB_NONE;
};

std::optional<Display> connect_display() {
  int number = 0;
  ConnectionHandle c(xcb_connect(nullptr, &number));
  if (xcb_connection_has_error(c.get())) return std::nullopt;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return std::nullopt;
  const xcb_window_t root = screens.data->root;
  return Display{std::move(c), root};
}

bool is_x_window(WindowHandle handle) { return handle != 0 && handle <= 0xFFFFFFFFu; }

// The first event code of an extension, or none when the server lacks it.
std::optional<std::uint8_t> extension_events(xcb_connection_t* c, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
  if (data == nullptr || !data->present) return std::nullopt;
  return data->first_event;
}

// A change that finds two frames out waits for room: it looks every millisecond for one
// frame interval (an acknowledgement usually comes within a few), then once an interval.
constexpr std::chrono::milliseconds room_retry{1};

bool checked(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  std::free(error);
  return error == nullptr;
}

}  // namespace

// What the video thread and the capture thread share.
struct LiveCapture {
  std::atomic<bool> halt{false};
  int wake_fd = -1;  // written to wake the capture thread up for a halt

  std::mutex state_mutex;
  std::condition_variable state_changed;
  bool reported = false;
  std::optional<std::string> start_error;
  bool finished = false;

  // The handler lock: handle_frame and on_capture_closed never overlap.
  std::mutex handler_mutex;

  ~LiveCapture() {
    if (wake_fd >= 0) close(wake_fd);
  }

  void report(std::optional<std::string> error) {
    std::lock_guard lock(state_mutex);
    reported = true;
    start_error = std::move(error);
    state_changed.notify_all();
  }
  void finish() {
    std::lock_guard lock(state_mutex);
    finished = true;
    state_changed.notify_all();
  }
  void wait_finished() {
    std::unique_lock lock(state_mutex);
    state_changed.wait(lock, [&] { return finished; });
  }
};

namespace {

// The capture thread's own view of the target and its events.
class DamageWatch {
 public:
  DamageWatch(LiveCapture& control, const CaptureTarget& target, std::chrono::microseconds min_interval,
              std::shared_ptr<FrameViewers> viewers)
      : control_(control), target_(target), min_interval_(min_interval), handler_(std::move(viewers)) {}

  // Everything the capture needs, or why it cannot run.
  std::optional<std::string> set_up();
  void run();
  ~DamageWatch();

 private:
  xcb_connection_t* c() const { return display_.connection.get(); }
  xcb_drawable_t drawable() const {
    return target_.is_window ? static_cast<xcb_window_t>(target_.window) : display_.root;
  }
  std::optional<std::string> watch_window();
  void watch_pointer();
  void take_event(xcb_generic_event_t& event);
  bool pointer_over_target();
  void empty_damage();
  bool damage_meets_target();
  // False when the capture is to end.
  bool deliver();
  void wait_for_events(VideoClock::time_point now);

  LiveCapture& control_;
  const CaptureTarget target_;
  const std::chrono::microseconds min_interval_;
  FrameHandler handler_;
  Display display_;
  GdiCaptureHandle grabber_;
  xcb_damage_damage_t damage_ = XCB_NONE;
  // For a screen: where the root's damage is read, to tell whether it meets the monitor.
  xcb_xfixes_region_t damage_parts_ = XCB_NONE;
  std::uint8_t damage_events_ = 0;
  std::optional<std::uint8_t> xfixes_events_;
  std::optional<std::uint8_t> xinput_opcode_;

  bool changed_ = true;  // the first frame is taken at once
  bool pointer_moved_ = false;
  bool pointer_was_over_ = false;
  bool destroyed_ = false;
  std::uint16_t width_ = 0, height_ = 0;  // the window's, from its ConfigureNotify
  VideoClock::time_point not_before_ = VideoClock::now();
  // Since when a change has waited for two frames to be acknowledged.
  std::optional<VideoClock::time_point> held_since_;
};

DamageWatch::~DamageWatch() {
  if (c() != nullptr && (damage_ != XCB_NONE || damage_parts_ != XCB_NONE)) {
    if (damage_ != XCB_NONE) xcb_damage_destroy(c(), damage_);
    if (damage_parts_ != XCB_NONE) xcb_xfixes_destroy_region(c(), damage_parts_);
    xcb_flush(c());
  }
  // Closing the connection ends the redirection as well.
}

std::optional<std::string> DamageWatch::watch_window() {
  if (!is_x_window(target_.window)) return "not a window";
  const xcb_window_t window = static_cast<xcb_window_t>(target_.window);
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c(), xcb_get_geometry(c(), window), nullptr));
  if (!geometry) return "the window is gone";
  width_ = geometry->width;
  height_ = geometry->height;
  if (!extension_events(c(), &xcb_composite_id)) return "no Composite extension";
  Reply<xcb_composite_query_version_reply_t> version(
      xcb_composite_query_version_reply(c(), xcb_composite_query_version(c(), 0, 4), nullptr));
  if (!version || (version->major_version == 0 && version->minor_version < 2)) return "Composite too old";
  // StructureNotify adds to what other clients of this window select; it brings the
  // window's DestroyNotify and ConfigureNotify to this connection.
  const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  if (!checked(c(), xcb_change_window_attributes_checked(c(), window, XCB_CW_EVENT_MASK, &events)))
    return "the window is gone";
  if (!checked(c(), xcb_composite_redirect_window_checked(c(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)))
    return "the window cannot be redirected";
  return std::nullopt;
}

void DamageWatch::watch_pointer() {
  // Both are optional: without them the cursor shows in frames the content brings.
  if (auto events = extension_events(c(), &xcb_xfixes_id)) {
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c(), xcb_xfixes_query_version(c(), 4, 0), nullptr));
    if (version && version->major_version >= 2) {
      xfixes_events_ = *events;
      xcb_xfixes_select_cursor_input(c(), display_.root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    }
  }
  const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c(), &xcb_input_id);
  if (xinput == nullptr || !xinput->present) return;
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c(), xcb_input_xi_query_version(c(), 2, 0), nullptr));
  if (!version || version->major_version < 2) return;
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  if (checked(c(), xcb_input_xi_select_events_checked(c(), display_.root, 1, &mask.head)))
    xinput_opcode_ = xinput->major_opcode;
}

std::optional<std::string> DamageWatch::set_up() {
  auto display = connect_display();
  if (!display) return "no display";
  display_ = std::move(*display);
  xcb_prefetch_extension_data(c(), &xcb_damage_id);
  xcb_prefetch_extension_data(c(), &xcb_composite_id);
  xcb_prefetch_extension_data(c(), &xcb_xfixes_id);
  xcb_prefetch_extension_data(c(), &xcb_input_id);
  const auto damage_events = extension_events(c(), &xcb_damage_id);
  if (!damage_events) return "no Damage extension";
  damage_events_ = *damage_events;
  Reply<xcb_damage_query_version_reply_t> version(
      xcb_damage_query_version_reply(c(), xcb_damage_query_version(c(), 1, 1), nullptr));
  if (!version) return "no Damage extension";
  if (target_.is_window)
    if (auto refused = watch_window()) return refused;
  damage_ = xcb_generate_id(c());
  if (!checked(c(), xcb_damage_create_checked(c(), damage_, drawable(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
    damage_ = XCB_NONE;
    return "no damage reports for the target";
  }
  watch_pointer();
  // Regions come with XFixes 2, which watch_pointer asked for. Without them every change of
  // the root counts, wherever it lies.
  if (!target_.is_window && xfixes_events_) {
    damage_parts_ = xcb_generate_id(c());
    if (!checked(c(), xcb_xfixes_create_region_checked(c(), damage_parts_, 0, nullptr)))
      damage_parts_ = XCB_NONE;
  }
  grabber_ = make_gdi_capture();
  xcb_flush(c());
  return std::nullopt;
}

void DamageWatch::take_event(xcb_generic_event_t& event) {
  const std::uint8_t type = event.response_type & 0x7F;
  if (type == damage_events_ + XCB_DAMAGE_NOTIFY) {
    // A level report: no other comes until the region is emptied, just before the grab (or,
    // for a screen, here, when it is read). A grab already due shows this change too.
    if (!changed_) changed_ = damage_meets_target();
  } else if (type == XCB_DESTROY_NOTIFY) {
    destroyed_ |= reinterpret_cast<xcb_destroy_notify_event_t&>(event).window == drawable();
  } else if (type == XCB_CONFIGURE_NOTIFY) {
    const auto& configure = reinterpret_cast<xcb_configure_notify_event_t&>(event);
    if (configure.window != drawable() || (configure.width == width_ && configure.height == height_)) return;
    // The picture changes size: what was damaged at the old size is not handed on; the next
    // frame is taken at the new size, in buffers the grab makes anew.
    width_ = configure.width;
    height_ = configure.height;
    changed_ = true;
  } else if (xfixes_events_ && type == *xfixes_events_ + XCB_XFIXES_CURSOR_NOTIFY) {
    pointer_moved_ = true;
  } else if (xinput_opcode_ && type == XCB_GE_GENERIC) {
    const auto& generic = reinterpret_cast<xcb_ge_generic_event_t&>(event);
    if (generic.extension == *xinput_opcode_ && generic.event_type == XCB_INPUT_RAW_MOTION)
      pointer_moved_ = true;
  }
}

bool DamageWatch::pointer_over_target() {
  Reply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(c(), xcb_query_pointer(c(), display_.root), nullptr));
  if (!pointer) return false;
  ScreenRect area = target_.screen;
  if (target_.is_window) {
    const xcb_window_t window = static_cast<xcb_window_t>(target_.window);
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        c(), xcb_translate_coordinates(c(), window, display_.root, 0, 0), nullptr));
    if (!origin) return false;
    area = {origin->dst_x, origin->dst_y, origin->dst_x + width_, origin->dst_y + height_};
  }
  return pointer->root_x >= area.left && pointer->root_x < area.right && pointer->root_y >= area.top &&
         pointer->root_y < area.bottom;
}

void DamageWatch::empty_damage() {
  // Waited for: the server empties the region before the grab (on another connection) reads
  // the picture, so a change made after the grab read it always brings a new report.
  std::free(xcb_request_check(c(), xcb_damage_subtract_checked(c(), damage_, XCB_NONE, XCB_NONE)));
}

// For a screen, the root's damage is read and emptied, which asks for the next report, and
// counts only where it meets the monitor: on a desktop of several monitors the others change
// all the time. A window's damage is all its own.
bool DamageWatch::damage_meets_target() {
  if (damage_parts_ == XCB_NONE) return true;
  xcb_damage_subtract(c(), damage_, XCB_NONE, damage_parts_);
  Reply<xcb_xfixes_fetch_region_reply_t> region(
      xcb_xfixes_fetch_region_reply(c(), xcb_xfixes_fetch_region(c(), damage_parts_), nullptr));
  if (!region) return true;
  const ScreenRect& monitor = target_.screen;
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
  return std::any_of(rects, rects + std::max(count, 0), [&](const xcb_rectangle_t& r) {
    return r.x < monitor.right && r.x + r.width > monitor.left && r.y < monitor.bottom &&
           r.y + r.height > monitor.top;
  });
}

bool DamageWatch::deliver() {
  bool stop_requested = false;
  const FrameReader read = [this]() -> std::expected<BgraView, std::string> {
    empty_damage();
    auto image = grab_view(*grabber_, target_, /*with_cursor=*/true);
    if (!image) return std::unexpected(std::string("the frame could not be read"));
    return *image;
  };
  const auto arrived = VideoClock::now();
  std::lock_guard lock(control_.handler_mutex);
  const FrameFate fate = handle_frame(handler_, read, stop_requested);
  if (stop_requested) return false;
  auto wait = min_interval_;
  if (fate == FrameFate::dropped) {
    // The damage was not emptied, so no report will tell of it again: the change stays due.
    changed_ = true;
    if (!held_since_) held_since_ = arrived;
    if (arrived - *held_since_ < min_interval_) wait = room_retry;
  } else {
    held_since_.reset();
    // A read that raced a resize or an unmap: the change stays due, and is read again one
    // interval on, when the window has settled or is known to be gone.
    if (fate == FrameFate::unreadable) changed_ = true;
  }
  not_before_ = std::max(handler_.next_due, arrived + wait);
  return true;
}

void DamageWatch::wait_for_events(VideoClock::time_point now) {
  xcb_flush(c());
  // To the microsecond: a frame interval rounded up to whole milliseconds would lose frames.
  timespec wait{};
  const bool due_later = changed_ || pointer_moved_;
  if (due_later) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(not_before_ - now);
    const auto bounded = std::clamp<std::int64_t>(left.count(), 0, 1'000'000'000);
    wait.tv_sec = bounded / 1'000'000'000;
    wait.tv_nsec = bounded % 1'000'000'000;
  }
  pollfd fds[2] = {{xcb_get_file_descriptor(c()), POLLIN, 0}, {control_.wake_fd, POLLIN, 0}};
  (void)ppoll(fds, 2, due_later ? &wait : nullptr, nullptr);
}

void DamageWatch::run() {
  while (!control_.halt.load()) {
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c())}) take_event(*event);
    // A display that went away ends the capture as a closed window does: the stream ends
    // with its end message instead of repeating a picture that no longer changes.
    if (destroyed_ || xcb_connection_has_error(c())) {
      std::lock_guard lock(control_.handler_mutex);
      on_capture_closed(handler_);
      return;
    }
    const auto now = VideoClock::now();
    if (now < not_before_) {
      wait_for_events(now);
      continue;
    }
    if (pointer_moved_) {
      // Leaving the target counts too: the cursor must go from the picture.
      pointer_moved_ = false;
      const bool over = pointer_over_target();
      changed_ |= over || pointer_was_over_;
      pointer_was_over_ = over;
      continue;  // the round trip may have queued events
    }
    if (changed_) {
      changed_ = false;
      if (!deliver()) return;
      continue;
    }
    wait_for_events(now);
  }
}

void run_capture_thread(LiveCapture& control, const CaptureTarget& target,
                        std::chrono::microseconds min_interval, std::shared_ptr<FrameViewers> viewers) {
  DamageWatch watch(control, target, min_interval, std::move(viewers));
  auto refused = watch.set_up();
  const bool started = !refused;
  control.report(std::move(refused));
  if (started) watch.run();
  control.halt.store(true);
}

}  // namespace

void stop_live_capture(LiveCapture* capture) {
  if (capture == nullptr) return;
  capture->halt.store(true);
  const std::uint64_t one = 1;
  (void)!write(capture->wake_fd, &one, sizeof one);
  capture->wait_finished();
  delete capture;
}

std::expected<LiveCaptureHandle, std::string> start_live_capture(const CaptureTarget& target,
                                                                 std::chrono::microseconds min_interval,
                                                                 std::shared_ptr<FrameViewers> viewers) {
  LiveCaptureHandle capture(new LiveCapture);
  capture->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (capture->wake_fd < 0) return std::unexpected(std::string("no event descriptor"));
  LiveCapture* control = capture.get();
  // The control outlives the thread: stop_live_capture waits for finish() before it frees it.
  auto started = platform::try_start_thread("drav-cap-frames",
                                            [control, target, min_interval, viewers = std::move(viewers)] {
                                              run_capture_thread(*control, target, min_interval, viewers);
                                              control->finish();
                                            });
  if (!started) {
    control->finish();  // nothing to wait for
    return std::unexpected(started.error());
  }
  std::unique_lock lock(control->state_mutex);
  control->state_changed.wait(lock, [&] { return control->reported; });
  if (!control->start_error) return capture;
  std::string error = *control->start_error;
  lock.unlock();
  return std::unexpected(std::move(error));  // the handle's release waits for the thread's end
}

}  // namespace drav_desktop_lib
