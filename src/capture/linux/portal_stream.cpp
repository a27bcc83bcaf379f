// The granted screen cast's PipeWire stream (libpipewire-0.3) on a thread loop of its own:
// frames in shared-memory buffers, the newest one handed to handle_frame. A frame that
// handle_frame drops for pacing (before next_due, or while two frames are unacknowledged) is
// copied and offered again, since a still screen brings no newer one. Buffers go back to the
// stream within the cycle that brought them: the desktop's side has only a few, and a buffer
// kept past its cycle leaves it none to send the next picture in. The stream's end, or its
// node's, is the captured item closing.
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "capture/linux/portal_grant.hpp"
#include "capture/screen_cast.hpp"

namespace drav_desktop_lib {

namespace {

// A frame held back for room is offered again every millisecond for one frame interval (an
// acknowledgement usually comes within a few), then once an interval.
constexpr std::chrono::milliseconds room_retry{1};

std::optional<StreamPixels> stream_pixels(spa_video_format format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return StreamPixels::bgrx;
    case SPA_VIDEO_FORMAT_BGRA:
      return StreamPixels::bgra;
    case SPA_VIDEO_FORMAT_RGBx:
      return StreamPixels::rgbx;
    case SPA_VIDEO_FORMAT_RGBA:
      return StreamPixels::rgba;
    default:
      return std::nullopt;
  }
}

void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct ScreenCastCapture {
  ScreenCastCapture(std::chrono::microseconds interval, std::shared_ptr<FrameHandlerShared> shared)
      : min_interval(interval), handler(std::move(shared)) {}

  const std::chrono::microseconds min_interval;
  std::uint32_t node = 0;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_source* retry_timer = nullptr;
  spa_hook core_listener{};
  spa_hook registry_listener{};
  spa_hook stream_listener{};

  // On the loop's thread only, from here on.
  std::optional<spa_video_info_raw> format;
  std::optional<BgraImage> pending;  // a frame handle_frame dropped, to offer again
  std::optional<VideoClock::time_point> pending_since;
  bool halted = false;  // no more frames: the stream ended, failed or is to stop

  // The handler lock: handle_frame and on_capture_closed never overlap.
  std::mutex handler_mutex;
  FrameHandler handler;

  void drop_pending() {
    pending.reset();
    pending_since.reset();
  }

  void close_stream() {
    if (halted) return;
    halted = true;
    drop_pending();
    std::lock_guard lock(handler_mutex);
    on_capture_closed(handler);
  }

  std::optional<BgraImage> read_buffer(const pw_buffer& buffer) const {
    const spa_data& data = buffer.buffer->datas[0];
    const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
    const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
    const std::uint32_t width = format->size.width;
    const std::int32_t stride =
        data.chunk->stride > 0 ? data.chunk->stride : static_cast<std::int32_t>(width * 4);
    return copy_stream_frame({static_cast<const std::uint8_t*>(data.data) + offset, size}, width,
                             format->size.height, static_cast<std::uint32_t>(stride),
                             *stream_pixels(format->format));
  }

  // Hands the frame that `read` gives to handle_frame; keeps it (`keep` makes the copy) when
  // handle_frame drops it.
  template <typename Read, typename Keep>
  void offer(Read read, Keep keep) {
    bool stop_requested = false;
    const auto arrived = VideoClock::now();
    FrameFate fate = FrameFate::dropped;
    std::optional<BgraImage> image;  // outlives the view that handle_frame reads
    {
      std::lock_guard lock(handler_mutex);
      fate = handle_frame(
          handler,
          [&]() -> std::expected<BgraView, std::string> {
            image = read();
            if (!image) return std::unexpected(std::string("the frame could not be read"));
            return view_of(*image);
          },
          stop_requested);
    }
    if (stop_requested) {
      // As the X11 capture: its frames end, the watch loop goes on until the session stops.
      halted = true;
      drop_pending();
      return;
    }
    // A frame taken, or one whose buffer could not be read (the next buffer brings another).
    if (fate != FrameFate::dropped) {
      drop_pending();
      return;
    }
    keep();
    if (!pending) return;
    if (!pending_since) pending_since = arrived;
    const auto wait = arrived - *pending_since < min_interval
                          ? std::chrono::duration_cast<std::chrono::nanoseconds>(room_retry)
                          : std::chrono::nanoseconds(min_interval);
    arm_retry(std::max(handler.next_due, arrived + wait) - arrived);
  }

  void offer_pending() {
    offer([this] { return std::exchange(pending, std::nullopt); }, [] {});
  }

  void arm_retry(std::chrono::nanoseconds after) {
    const auto ns = std::max<std::int64_t>(after.count(), 1);
    timespec value{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), retry_timer, &value, nullptr, false);
  }

  // A buffer whose data can be read as the negotiated picture.
  bool has_picture(const pw_buffer& buffer) const {
    if (!format || !stream_pixels(format->format) || buffer.buffer->n_datas < 1) return false;
    const spa_data& data = buffer.buffer->datas[0];
    if (data.data == nullptr || data.chunk == nullptr || data.chunk->size == 0) return false;
    if ((data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return false;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(buffer.buffer, SPA_META_Header, sizeof(spa_meta_header)));
    return header == nullptr || (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) == 0;
  }

  void take_frames() {
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
      if (newest != nullptr) pw_stream_queue_buffer(stream, newest);
      newest = next;
    }
    if (newest == nullptr) return;
    if (!halted && has_picture(*newest)) {
      pending.reset();  // a newer picture
      offer([&] { return read_buffer(*newest); }, [&] { pending = read_buffer(*newest); });
    }
    pw_stream_queue_buffer(stream, newest);
  }

  void format_changed(const spa_pod* param) {
    spa_video_info_raw raw{};
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &raw) < 0)
      return;
    drop_pending();
    format = raw;
    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[2];
    // Shared memory only: DMA-BUF frames would need the GPU to read them.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(stream, params, 2);
  }
};

namespace {

ScreenCastCapture& capture_of(void* data) { return *static_cast<ScreenCastCapture*>(data); }

void on_process(void* data) { capture_of(data).take_frames(); }

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  if (id == SPA_PARAM_Format && param != nullptr) capture_of(data).format_changed(param);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) capture_of(data).close_stream();
}

void on_global_remove(void* data, std::uint32_t id) {
  ScreenCastCapture& capture = capture_of(data);
  if (id == capture.node) capture.close_stream();
}

void on_core_error(void* data, std::uint32_t id, int, int res, const char*) {
  // The connection to the sound and video server is gone: no frame comes any more.
  if (id == PW_ID_CORE && res == -EPIPE) capture_of(data).close_stream();
}

void on_retry(void* data, std::uint64_t) {
  ScreenCastCapture& capture = capture_of(data);
  if (capture.pending && !capture.halted) capture.offer_pending();
}

const pw_stream_events stream_events = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.param_changed = on_param_changed;
  events.process = on_process;
  return events;
}();

const pw_registry_events registry_events = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = on_global_remove;
  return events;
}();

const pw_core_events core_events = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = on_core_error;
  return events;
}();

// What the stream may bring: the 32-bit layouts copy_stream_frame reads, any size and rate.
const spa_pod* enum_format(spa_pod_builder& builder) {
  const spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
  const spa_fraction rate_default{30, 1}, rate_min{0, 1}, rate_max{1000, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
}

// Everything but the loop, with the loop locked; false when the stream cannot be reached.
bool connect_stream(ScreenCastCapture& capture, const ScreenCastGrant& grant) {
  const int fd = fcntl(grant.pipewire_fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return false;
  capture.core = pw_context_connect_fd(capture.context, fd, nullptr, 0);  // owns fd from here
  if (capture.core == nullptr) return false;
  pw_core_add_listener(capture.core, &capture.core_listener, &core_events, &capture);
  capture.registry = pw_core_get_registry(capture.core, PW_VERSION_REGISTRY, 0);
  if (capture.registry == nullptr) return false;
  pw_registry_add_listener(capture.registry, &capture.registry_listener, &registry_events, &capture);
  capture.retry_timer = pw_loop_add_timer(pw_thread_loop_get_loop(capture.loop), on_retry, &capture);
  capture.stream = pw_stream_new(capture.core, "drav-screen-cast",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                   "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (capture.stream == nullptr || capture.retry_timer == nullptr) return false;
  pw_stream_add_listener(capture.stream, &capture.stream_listener, &stream_events, &capture);
  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[1] = {enum_format(builder)};
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  return pw_stream_connect(capture.stream, PW_DIRECTION_INPUT, grant.node, flags, params, 1) == 0;
}

}  // namespace

std::optional<BgraImage> copy_stream_frame(std::span<const std::uint8_t> data, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t stride, StreamPixels pixels) {
  const std::uint64_t row_bytes = std::uint64_t{width} * 4;
  if (width == 0 || height == 0 || stride < row_bytes) return std::nullopt;
  if (std::uint64_t{stride} * (height - 1) + row_bytes > data.size()) return std::nullopt;
  const bool swap = pixels == StreamPixels::rgbx || pixels == StreamPixels::rgba;
  BgraImage image{std::vector<std::uint8_t>(row_bytes * height), width, height};
  // Whole pixels as little-endian words, so that the loops vectorise: B, G, R, A in memory is
  // 0xAARRGGBB. A screen is opaque; an "x" byte holds anything.
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* from = data.data() + std::uint64_t{stride} * y;
    std::uint8_t* to = image.bytes.data() + row_bytes * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t pixel;
      std::memcpy(&pixel, from + 4 * x, 4);
      if (swap) pixel = (pixel & 0x0000FF00u) | ((pixel & 0xFFu) << 16) | ((pixel >> 16) & 0xFFu);
      pixel |= 0xFF000000u;
      std::memcpy(to + 4 * x, &pixel, 4);
    }
  }
  return image;
}

void stop_screen_cast_capture(ScreenCastCapture* capture) {
  if (capture == nullptr) return;
  if (capture->loop != nullptr) {
    pw_thread_loop_lock(capture->loop);
    capture->halted = true;
    if (capture->stream != nullptr) {
      pw_stream_disconnect(capture->stream);
      pw_stream_destroy(capture->stream);
    }
    if (capture->retry_timer != nullptr)
      pw_loop_destroy_source(pw_thread_loop_get_loop(capture->loop), capture->retry_timer);
    if (capture->registry != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(capture->registry));
    if (capture->core != nullptr) pw_core_disconnect(capture->core);
    pw_thread_loop_unlock(capture->loop);
    pw_thread_loop_stop(capture->loop);  // no callback runs after this
    if (capture->context != nullptr) pw_context_destroy(capture->context);
    pw_thread_loop_destroy(capture->loop);
  }
  delete capture;
}

std::expected<ScreenCastCaptureHandle, std::string> start_screen_cast_capture(
    const ScreenCastGrant& grant, std::chrono::microseconds min_interval,
    std::shared_ptr<FrameHandlerShared> shared) {
  init_pipewire_once();
  ScreenCastCaptureHandle capture(new ScreenCastCapture(min_interval, std::move(shared)));
  capture->node = grant.node;
  const spa_dict_item name_item = SPA_DICT_ITEM_INIT("thread.name", "drav-cap-frames");
  const spa_dict name = SPA_DICT_INIT(&name_item, 1);
  capture->loop = pw_thread_loop_new("drav-cap-frames", &name);
  if (capture->loop == nullptr) return std::unexpected(std::string("no PipeWire loop"));
  capture->context = pw_context_new(pw_thread_loop_get_loop(capture->loop), nullptr, 0);
  if (capture->context == nullptr) return std::unexpected(std::string("no PipeWire context"));
  if (pw_thread_loop_start(capture->loop) != 0) return std::unexpected(std::string("no PipeWire thread"));
  pw_thread_loop_lock(capture->loop);
  const bool connected = connect_stream(*capture, grant);
  pw_thread_loop_unlock(capture->loop);
  if (!connected) return std::unexpected(std::string("the granted stream cannot be reached"));
  return capture;
}

}  // namespace drav_desktop_lib
