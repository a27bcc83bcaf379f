// Audio capture on the PulseAudio protocol (PulseAudio itself, or PipeWire's
// pulse server): one record stream per heard sink input, on its sink's
// monitor and limited to that input, mixed by time into 48 kHz stereo float.
// PipeWire's pulse server holds back the record streams of one connection
// behind each other (seconds, then a burst): each stream has a connection
// of its own.
//
// The thread owns its main loop, context and streams. Callbacks run only
// while the thread dispatches its loop, and the loop is freed, after every
// pending operation is cancelled, before the capture object they point at.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/audio_capture.hpp"
#include "capture/audio_mixer.hpp"
#include "capture/audio_tree.hpp"

namespace drav_desktop_lib {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto connect_timeout = 5s;
constexpr auto stream_retry_delay = 100ms;
constexpr auto longest_wait = audio_block_duration;
// The server sends a record stream its data in fragments of this size, and
// with PA_STREAM_ADJUST_LATENCY asks the sink for no more latency than one:
// a sound waits for the rest of its fragment before it leaves the server,
// then for the rest of its block here. An eighth of a block (2.5 ms) keeps
// that wait short at 400 wake-ups a second.
constexpr std::uint32_t delivery_fragment_bytes = audio_block_bytes / 8;

// A PulseAudio error code (PA_ERR_*).
struct PulseError {
  int code;
};

void report(PulseError error) {
  const int code = error.code == 0 ? PA_ERR_UNKNOWN : error.code;
  std::fprintf(stderr, "[capture audio] %s (0x%08x)\n", pa_strerror(code), static_cast<unsigned>(code));
}

// The process id a stream or client reports; 0 for none.
std::uint32_t process_of(const pa_proplist* properties) {
  const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) return 0;
  std::uint32_t pid = 0;
  return std::sscanf(text, "%u", &pid) == 1 ? pid : 0;
}

// What keeps a sink's latency short for the monitor streams on it.
struct Pacer {
  pa_stream* record = nullptr;       // corked, on the sink's monitor
  pa_operation* restart = nullptr;   // a null sink's suspension and resumption
  bool primed = false;               // the short latency has taken effect
};

void close_stream_of(pa_stream*& stream) {
  if (stream == nullptr) return;
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

struct MonitorStream {
  std::uint32_t sink = PA_INVALID_INDEX;  // the sink it was connected on
  std::uint32_t monitor = PA_INVALID_INDEX;  // that sink's monitor source
  pa_context* context = nullptr;          // its own connection
  pa_stream* stream = nullptr;            // once the connection is ready
};

void close_monitor(MonitorStream& monitor) {
  if (monitor.stream != nullptr) {
    pa_stream_disconnect(monitor.stream);
    pa_stream_unref(monitor.stream);
  }
  pa_context_disconnect(monitor.context);
  pa_context_unref(monitor.context);
}

class PulseCapture {
 public:
  PulseCapture(std::uint32_t target, bool is_window) : target_(target), is_window_(is_window) {}
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;
  ~PulseCapture();

  // Connects within the time-out; false when stop_flag came first.
  std::expected<bool, PulseError> connect(const std::atomic<bool>& stop);
  // Watches the sink inputs and asks for the ones there now.
  std::expected<void, PulseError> watch();
  // Waits for the server until `until`, at most one block's time, and
  // handles what came.
  std::expected<void, PulseError> wait(Clock::time_point until);
  // Connects streams for the heard sink inputs, drops the ended ones.
  std::expected<void, PulseError> update_streams(AudioTimeline& timeline);
  // Writes what the streams delivered into the mix.
  std::expected<void, PulseError> read_streams(AudioTimeline& timeline);

 private:
  std::expected<void, PulseError> iterate(int timeout_us);
  std::expected<void, PulseError> context_ok() const;
  void track(pa_operation* operation);
  std::expected<MonitorStream, PulseError> open_monitor(std::uint32_t sink, std::uint32_t monitor);
  std::expected<void, PulseError> start_ready_streams();
  std::expected<void, PulseError> update_pacers();
  bool primed(std::uint32_t sink) const;
  void close_stream(AudioTimeline& timeline, std::uint32_t sink_input);
  void decide(std::uint32_t sink_input, std::uint32_t pid);

  void on_sink(const pa_sink_info& info) {
    monitors_[info.index] = info.monitor_source;
    if (info.driver != nullptr && std::string_view(info.driver).starts_with("module-null-sink"))
      null_sinks_.insert(info.index);
  }
  void on_sink_input(const pa_sink_input_info& info);
  void on_client(const pa_client_info& info);
  void on_event(pa_subscription_event_type_t type, std::uint32_t index);

  static void sink_callback(pa_context*, const pa_sink_info* info, int eol, void* self);
  static void sink_input_callback(pa_context*, const pa_sink_input_info* info, int eol, void* self);
  static void client_callback(pa_context*, const pa_client_info* info, int eol, void* self);
  static void event_callback(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self);

  std::uint32_t target_;
  bool is_window_;
  pa_mainloop* loop_ = pa_mainloop_new();
  pa_context* context_ = nullptr;
  std::vector<pa_operation*> operations_;
  std::map<std::uint32_t, std::uint32_t> monitors_;  // sink to its monitor source
  std::set<std::uint32_t> null_sinks_;               // sinks of PulseAudio's null-sink module
  std::map<std::uint32_t, bool> decided_;            // sink input to whether it is heard
  std::map<std::uint32_t, std::uint32_t> awaiting_;  // undecided sink input to its client
  std::map<std::uint32_t, std::uint32_t> wanted_;    // heard sink input to its sink
  std::map<std::uint32_t, bool> corked_;             // heard sink input to whether it is corked
  std::map<std::uint32_t, Clock::time_point> retry_at_;  // heard sink input whose stream failed
  std::map<std::uint32_t, MonitorStream> streams_;   // by sink input
  std::map<std::uint32_t, Pacer> pacers_;            // by sink
};

PulseCapture::~PulseCapture() {
  for (pa_operation* operation : operations_) {
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  for (auto& [input, monitor] : streams_) close_monitor(monitor);
  for (auto& [sink, pacer] : pacers_) {
    close_stream_of(pacer.record);
    if (pacer.restart != nullptr) {
      pa_operation_cancel(pacer.restart);
      pa_operation_unref(pacer.restart);
    }
  }
  if (context_ != nullptr) {
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_mainloop_free(loop_);
}

std::expected<void, PulseError> PulseCapture::iterate(int timeout_us) {
  if (pa_mainloop_prepare(loop_, timeout_us) < 0 || pa_mainloop_poll(loop_) < 0 ||
      pa_mainloop_dispatch(loop_) < 0)
    return std::unexpected(PulseError{PA_ERR_INTERNAL});
  return {};
}

std::expected<void, PulseError> PulseCapture::context_ok() const {
  if (pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
  return std::unexpected(PulseError{pa_context_errno(context_)});
}

std::expected<bool, PulseError> PulseCapture::connect(const std::atomic<bool>& stop) {
  if (loop_ == nullptr) return std::unexpected(PulseError{PA_ERR_INTERNAL});
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "drav capture");
  if (context_ == nullptr) return std::unexpected(PulseError{PA_ERR_INTERNAL});
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(PulseError{pa_context_errno(context_)});
  const auto deadline = Clock::now() + connect_timeout;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(PulseError{pa_context_errno(context_)});
    if (stop.load()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(PulseError{PA_ERR_TIMEOUT});
    const auto wait = std::min<Clock::duration>(deadline - now, longest_wait);
    if (auto done = iterate(int(std::chrono::duration_cast<std::chrono::microseconds>(wait).count())); !done)
      return std::unexpected(done.error());
  }
}

void PulseCapture::track(pa_operation* operation) {
  if (operation != nullptr) operations_.push_back(operation);
}

std::expected<void, PulseError> PulseCapture::watch() {
  pa_context_set_subscribe_callback(context_, event_callback, this);
  pa_operation* subscribe = pa_context_subscribe(
      context_, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK), nullptr,
      nullptr);
  pa_operation* sinks = pa_context_get_sink_info_list(context_, sink_callback, this);
  pa_operation* inputs = pa_context_get_sink_input_info_list(context_, sink_input_callback, this);
  track(subscribe);
  track(sinks);
  track(inputs);
  if (subscribe == nullptr || sinks == nullptr || inputs == nullptr)
    return std::unexpected(PulseError{pa_context_errno(context_)});
  return {};
}

std::expected<void, PulseError> PulseCapture::wait(Clock::time_point until) {
  const auto left = std::clamp<Clock::duration>(until - Clock::now(), Clock::duration::zero(), longest_wait);
  if (auto done = iterate(int(std::chrono::duration_cast<std::chrono::microseconds>(left).count())); !done)
    return done;
  std::erase_if(operations_, [](pa_operation* operation) {
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) return false;
    pa_operation_unref(operation);
    return true;
  });
  return context_ok();
}

void PulseCapture::decide(std::uint32_t sink_input, std::uint32_t pid) {
  decided_[sink_input] = hears_process(read_process_parent, pid, target_, is_window_);
}

void PulseCapture::on_sink_input(const pa_sink_input_info& info) {
  if (!decided_.contains(info.index)) {
    const std::uint32_t pid = process_of(info.proplist);
    if (pid == 0 && info.client != PA_INVALID_INDEX) {
      // A native PipeWire player (pw-play) reports its process on its
      // client only; the input is decided once the client's details come.
      awaiting_[info.index] = info.client;
      track(pa_context_get_client_info(context_, info.client, client_callback, this));
      return;
    }
    decide(info.index, pid);
  }
  if (!decided_[info.index]) return;
  wanted_[info.index] = info.sink;
  corked_[info.index] = info.corked != 0;
}

void PulseCapture::on_client(const pa_client_info& info) {
  for (auto it = awaiting_.begin(); it != awaiting_.end();) {
    if (it->second != info.index) {
      ++it;
      continue;
    }
    decide(it->first, process_of(info.proplist));
    track(pa_context_get_sink_input_info(context_, it->first, sink_input_callback, this));
    it = awaiting_.erase(it);
  }
}

void PulseCapture::on_event(pa_subscription_event_type_t type, std::uint32_t index) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    if (removed) {
      decided_.erase(index);
      awaiting_.erase(index);
      wanted_.erase(index);
      retry_at_.erase(index);
      corked_.erase(index);
    } else {
      track(pa_context_get_sink_input_info(context_, index, sink_input_callback, this));
    }
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    if (removed) {
      monitors_.erase(index);
      null_sinks_.erase(index);
    } else
      track(pa_context_get_sink_info_by_index(context_, index, sink_callback, this));
  }
}

void PulseCapture::sink_callback(pa_context*, const pa_sink_info* info, int eol, void* self) {
  if (eol == 0 && info != nullptr) static_cast<PulseCapture*>(self)->on_sink(*info);
}

void PulseCapture::sink_input_callback(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
  if (eol == 0 && info != nullptr) static_cast<PulseCapture*>(self)->on_sink_input(*info);
}

void PulseCapture::client_callback(pa_context*, const pa_client_info* info, int eol, void* self) {
  if (eol == 0 && info != nullptr) static_cast<PulseCapture*>(self)->on_client(*info);
}

void PulseCapture::event_callback(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                                  void* self) {
  static_cast<PulseCapture*>(self)->on_event(type, index);
}

// A record stream of 48 kHz stereo float on `monitor`, limited to
// `sink_input` unless that is PA_INVALID_INDEX.
std::expected<pa_stream*, PulseError> connect_record(pa_context* context, std::uint32_t monitor,
                                                     std::uint32_t sink_input, pa_stream_flags_t flags) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, audio_rate, audio_channels};
  pa_stream* stream = pa_stream_new(context, "drav capture", &spec, nullptr);
  if (stream == nullptr) return std::unexpected(PulseError{pa_context_errno(context)});
  pa_buffer_attr attributes{};
  attributes.maxlength = std::uint32_t(-1);
  attributes.tlength = std::uint32_t(-1);
  attributes.prebuf = std::uint32_t(-1);
  attributes.minreq = std::uint32_t(-1);
  attributes.fragsize = delivery_fragment_bytes;
  const std::string source = std::to_string(monitor);
  if ((sink_input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream, sink_input) < 0) ||
      pa_stream_connect_record(stream, source.c_str(), &attributes,
                               pa_stream_flags_t(flags | PA_STREAM_ADJUST_LATENCY)) < 0) {
    const PulseError error{pa_context_errno(context)};
    pa_stream_unref(stream);
    return std::unexpected(error);
  }
  return stream;
}

std::expected<MonitorStream, PulseError> PulseCapture::open_monitor(std::uint32_t sink, std::uint32_t monitor) {
  MonitorStream opened{sink, monitor, pa_context_new(pa_mainloop_get_api(loop_), "drav capture")};
  if (opened.context == nullptr) return std::unexpected(PulseError{PA_ERR_INTERNAL});
  if (pa_context_connect(opened.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const PulseError error{pa_context_errno(opened.context)};
    pa_context_unref(opened.context);
    return std::unexpected(error);
  }
  return opened;
}

// Connects the record stream of each monitor whose connection has become
// ready.
std::expected<void, PulseError> PulseCapture::start_ready_streams() {
  for (auto& [input, monitor] : streams_) {
    if (monitor.stream != nullptr || pa_context_get_state(monitor.context) != PA_CONTEXT_READY) continue;
    auto stream = connect_record(monitor.context, monitor.monitor, input, PA_STREAM_NOFLAGS);
    if (!stream) return std::unexpected(stream.error());
    monitor.stream = *stream;
  }
  return {};
}

// A sink that keeps a rewind buffer holds back what a monitor stream of one
// of its inputs records by that buffer's length, and with no stream asking
// for less the buffer is the sink's longest latency (seconds): the first
// sound of a new player would reach the page that late. A corked record
// stream on each sink's monitor asks for a fragment's latency all along,
// so the buffer stays that short; being corked, it is sent nothing and
// does not keep the sink from suspending.
//
// A sound card's sink takes back what it rendered ahead as soon as its
// latency is lowered, but a null sink, which nobody hears, keeps rendering
// its long buffer ahead until that has played (up to two seconds), and
// sound already playing would be heard that late. Once the record stream is
// there, a null sink is suspended and resumed at once, which makes it render
// afresh at the short latency; only then do its monitor streams start.
// Other sinks' monitor streams start at once.

std::expected<void, PulseError> PulseCapture::update_pacers() {
  std::erase_if(pacers_, [this](const auto& entry) {
    if (monitors_.contains(entry.first)) return false;
    Pacer gone = entry.second;
    close_stream_of(gone.record);
    if (gone.restart != nullptr) pa_operation_unref(gone.restart);
    return true;
  });
  for (const auto& [sink, monitor] : monitors_) {
    if (pacers_.contains(sink)) continue;
    auto record = connect_record(context_, monitor, PA_INVALID_INDEX, PA_STREAM_START_CORKED);
    if (!record) return std::unexpected(record.error());
    pacers_.emplace(sink, Pacer{.record = *record});
  }
  for (auto& [sink, pacer] : pacers_) {
    if (pacer.primed) continue;
    const pa_stream_state_t record = pa_stream_get_state(pacer.record);
    if (record == PA_STREAM_READY && pacer.restart == nullptr && null_sinks_.contains(sink)) {
      // The server carries out the two in order; the second's answer says
      // both are done.
      pa_operation* suspend = pa_context_suspend_sink_by_index(context_, sink, 1, nullptr, nullptr);
      if (suspend == nullptr) return std::unexpected(PulseError{pa_context_errno(context_)});
      pa_operation_unref(suspend);
      pacer.restart = pa_context_suspend_sink_by_index(context_, sink, 0, nullptr, nullptr);
      if (pacer.restart == nullptr) return std::unexpected(PulseError{pa_context_errno(context_)});
    }
    const bool restarted = pacer.restart != nullptr && pa_operation_get_state(pacer.restart) != PA_OPERATION_RUNNING;
    // A sink whose record stream fails is not waited for.
    if (!null_sinks_.contains(sink) || restarted || !PA_STREAM_IS_GOOD(record)) {
      pacer.primed = true;
      if (pacer.restart != nullptr) pa_operation_unref(std::exchange(pacer.restart, nullptr));
    }
  }
  return {};
}

bool PulseCapture::primed(std::uint32_t sink) const {
  const auto pacer = pacers_.find(sink);
  return pacer != pacers_.end() && pacer->second.primed;
}

void PulseCapture::close_stream(AudioTimeline& timeline, std::uint32_t sink_input) {
  auto found = streams_.find(sink_input);
  if (found == streams_.end()) return;
  close_monitor(found->second);
  streams_.erase(found);
  timeline.remove_stream(sink_input);
}

bool monitor_failed(const MonitorStream& monitor) {
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(monitor.context))) return true;
  return monitor.stream != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(monitor.stream));
}

std::expected<void, PulseError> PulseCapture::update_streams(AudioTimeline& timeline) {
  if (auto done = update_pacers(); !done) return done;
  std::vector<std::uint32_t> ended;
  for (const auto& [input, monitor] : streams_) {
    const auto wanted = wanted_.find(input);
    const bool moved = wanted == wanted_.end() || wanted->second != monitor.sink;
    // A stream also ends when its sink input goes or moves to another sink.
    // One that failed (its connection, or the server refused it while the
    // player was still being set up) is tried again a moment later, for as
    // long as its sink input is there.
    if (moved || monitor_failed(monitor)) ended.push_back(input);
    if (!moved && monitor_failed(monitor)) retry_at_[input] = Clock::now() + stream_retry_delay;
  }
  for (std::uint32_t input : ended) close_stream(timeline, input);
  for (const auto& [input, sink] : wanted_) {
    if (streams_.contains(input)) continue;
    if (const auto retry = retry_at_.find(input); retry != retry_at_.end()) {
      if (Clock::now() < retry->second) continue;
      retry_at_.erase(retry);
    }
    const auto monitor = monitors_.find(sink);
    if (monitor == monitors_.end()) continue;  // the sink's own details are still on their way
    if (!primed(sink)) continue;
    auto opened = open_monitor(sink, monitor->second);
    if (!opened) return std::unexpected(opened.error());
    streams_.emplace(input, *opened);
    timeline.add_stream(input);
  }
  for (const auto& [input, corked] : corked_) timeline.set_playing(input, !corked);
  return start_ready_streams();
}

std::expected<void, PulseError> PulseCapture::read_streams(AudioTimeline& timeline) {
  for (auto& [input, monitor] : streams_) {
    if (monitor.stream == nullptr || pa_stream_get_state(monitor.stream) != PA_STREAM_READY) continue;
    while (pa_stream_readable_size(monitor.stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(monitor.stream, &data, &bytes) < 0)
        return std::unexpected(PulseError{pa_context_errno(monitor.context)});
      if (bytes == 0) break;
      const std::size_t samples = bytes / sizeof(float);
      const auto now = Clock::now();
      if (data == nullptr) {
        const std::vector<float> hole(samples, 0.0f);
        timeline.write(input, hole, now);
      } else {
        timeline.write(input, std::span(static_cast<const float*>(data), samples), now);
      }
      pa_stream_drop(monitor.stream);
    }
  }
  return {};
}

// Puts the whole blocks of `buffer` to `sink`; sets stop_flag when one
// cannot be put.
void put_blocks(SampleBuffer& buffer, const AudioBlockSink& sink, std::atomic<bool>& stop) {
  while (buffer.size() >= audio_block_samples) {
    const AudioBlock block = take_audio_block(buffer);
    if (!sink(block)) {
      stop.store(true);
      return;
    }
  }
}

std::expected<void, PulseError> capture_until_stopped(PulseCapture& pulse, std::atomic<bool>& stop,
                                                      const AudioBlockSink& sink) {
  if (auto done = pulse.watch(); !done) return done;
  AudioTimeline timeline(Clock::now());
  SampleBuffer buffer = new_sample_buffer();
  while (!stop.load()) {
    if (auto done = pulse.wait(timeline.next_due(Clock::now())); !done) return done;
    if (auto done = pulse.update_streams(timeline); !done) return done;
    if (auto done = pulse.read_streams(timeline); !done) return done;
    timeline.take_due(buffer, Clock::now());
    put_blocks(buffer, sink, stop);
  }
  return {};
}

}  // namespace

void capture_audio(CaptureSession& session, const AudioBlockSink& sink, std::uint32_t target_process,
                   bool is_window) {
  PulseCapture pulse(target_process, is_window);
  auto connected = pulse.connect(session.stop_flag);
  if (!connected) return report(connected.error());
  if (!*connected) return;
  if (auto done = capture_until_stopped(pulse, session.stop_flag, sink); !done) report(done.error());
}

}  // namespace drav_desktop_lib
