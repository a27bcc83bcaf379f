// The sound side of audio_page_bench.py: a tone player of our own and a bare
// record stream to set the capture against. Each prints its events as they
// happen, one a line, with the wall clock (CLOCK_REALTIME) in microseconds,
// the clock the page's Date.now() reads.
//
//   audio_tone_tool play ROUNDS SILENCE_MS TONE_MS
//       one stream all along: silence, then the tone, ROUNDS times; prints
//       "tone US" just before it hands the server a tone's first samples
//   audio_tone_tool once TONE_MS
//       a new stream that plays the tone at once; prints "ready US" when the
//       stream exists at the server and "tone US" before the first write
//   audio_tone_tool listen SOURCE FRAGSIZE_BYTES [SINK_INPUT]
//       records SOURCE (a sink's monitor; with SINK_INPUT only that input)
//       and prints "sound US" when sound comes after 100 ms of silence
//
// Players write 5 ms at a time into a 20 ms server buffer: a write waits
// until there is room, so a tone's first samples wait behind at most 20 ms
// of silence, as a player with a short buffer would have them.
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr unsigned rate = 48'000;
constexpr std::size_t chunk_frames = 240;  // 5 ms
constexpr double amplitude = 0.3;
constexpr double tone_hz = 440;
const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 2};

long long wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void event(const char* name) {
  std::printf("%s %lld\n", name, wall_us());
  std::fflush(stdout);
}

class Player {
 public:
  Player() {
    pa_buffer_attr attributes{};
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength = std::uint32_t(pa_usec_to_bytes(20'000, &spec));
    attributes.prebuf = std::uint32_t(-1);
    attributes.minreq = std::uint32_t(-1);
    attributes.fragsize = std::uint32_t(-1);
    int error = 0;
    simple_ = pa_simple_new(nullptr, "drav tone", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                            &attributes, &error);
    if (simple_ == nullptr) std::fprintf(stderr, "tone player: %s\n", pa_strerror(error));
  }
  ~Player() {
    if (simple_ != nullptr) pa_simple_free(simple_);
  }
  bool ready() const { return simple_ != nullptr; }

  // Writes `ms` of the tone, or of silence.
  bool write(unsigned ms, bool tone) {
    std::vector<float> chunk(2 * chunk_frames);
    for (unsigned done = 0; done < ms; done += 5) {
      for (std::size_t i = 0; i < chunk_frames; ++i, ++frame_) {
        const double phase = 2 * std::numbers::pi * tone_hz * double(frame_) / rate;
        chunk[2 * i] = chunk[2 * i + 1] = tone ? float(amplitude * std::sin(phase)) : 0.0f;
      }
      if (tone && done == 0) event("tone");
      int error = 0;
      if (pa_simple_write(simple_, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
        std::fprintf(stderr, "tone player: %s\n", pa_strerror(error));
        return false;
      }
    }
    return true;
  }
  void drain() { pa_simple_drain(simple_, nullptr); }

 private:
  pa_simple* simple_ = nullptr;
  std::size_t frame_ = 0;
};

int play(int rounds, unsigned silence_ms, unsigned tone_ms) {
  Player player;
  if (!player.ready()) return 1;
  event("ready");
  for (int round = 0; round < rounds; ++round)
    if (!player.write(silence_ms, false) || !player.write(tone_ms, true)) return 1;
  player.write(silence_ms, false);
  player.drain();
  return 0;
}

int once(unsigned tone_ms) {
  Player player;
  if (!player.ready()) return 1;
  event("ready");
  if (!player.write(tone_ms, true)) return 1;
  player.drain();
  return 0;
}

// A record stream with the given fragment size that notes sound after
// silence.
struct Listener {
  std::string source;
  std::uint32_t fragsize;
  std::uint32_t sink_input;
  pa_stream* stream = nullptr;
  std::size_t silent_frames = rate;  // counts as silence before the first data
};

void on_data(pa_stream* stream, std::size_t, void* data) {
  auto& listener = *static_cast<Listener*>(data);
  const void* samples = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &samples, &bytes) == 0 && bytes > 0) {
    const std::size_t count = bytes / sizeof(float);
    for (std::size_t i = 0; i < count; i += 2) {
      const float* frame = samples == nullptr ? nullptr : static_cast<const float*>(samples) + i;
      if (frame == nullptr || (frame[0] == 0.0f && frame[1] == 0.0f)) {
        ++listener.silent_frames;
        continue;
      }
      if (listener.silent_frames >= rate / 10) event("sound");
      listener.silent_frames = 0;
    }
    pa_stream_drop(stream);
  }
}

void on_context(pa_context* context, void* data) {
  auto& listener = *static_cast<Listener*>(data);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) std::exit(1);
  if (state != PA_CONTEXT_READY) return;
  listener.stream = pa_stream_new(context, "drav yardstick", &spec, nullptr);
  pa_stream_set_read_callback(listener.stream, on_data, &listener);
  if (listener.sink_input != PA_INVALID_INDEX)
    pa_stream_set_monitor_stream(listener.stream, listener.sink_input);
  pa_buffer_attr attributes{};
  attributes.maxlength = std::uint32_t(-1);
  attributes.fragsize = listener.fragsize;
  pa_stream_connect_record(listener.stream, listener.source.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY);
  event("ready");
}

int listen(Listener listener) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "drav yardstick");
  pa_context_set_state_callback(context, on_context, &listener);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  int result = 0;
  pa_mainloop_run(loop, &result);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "play" && argc == 5)
    return play(std::atoi(argv[2]), unsigned(std::atoi(argv[3])), unsigned(std::atoi(argv[4])));
  if (mode == "once" && argc == 3) return once(unsigned(std::atoi(argv[2])));
  if (mode == "listen" && (argc == 4 || argc == 5))
    return listen({argv[2], std::uint32_t(std::atoi(argv[3])),
                   argc == 5 ? std::uint32_t(std::atoi(argv[4])) : PA_INVALID_INDEX});
  std::fprintf(stderr,
               "usage: audio_tone_tool play ROUNDS SILENCE_MS TONE_MS | once TONE_MS | "
               "listen SOURCE FRAGSIZE_BYTES [SINK_INPUT]\n");
  return 2;
}
