// Mixes the record streams of an audio capture on one timeline: the
// sample-wise sum of the streams, clamped to [-1, 1], cut into blocks of
// 20 ms of a clock.
//
// The sound server hands each stream its data at its own pace, some in
// bursts; the order of arrival says nothing about which samples play
// together. Each stream's samples are therefore placed in time: its first
// data where it arrived, and each later sample right behind the one before,
// as long as that stays within the jitter window of where the data arrived.
// Block n covers the clock's 20 ms from n × 20 ms after the start and goes
// out once the clock has passed its end and every stream that delivers has
// written it, or the window has passed. What a stream delivers for a block
// already out is dropped and counted, never appended behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/audio_buffer.hpp"

namespace drav_desktop_lib {

// How late a stream's data may come before what it belongs to goes out
// without it, and how far its own placing may stray from where its data
// arrived before it starts afresh there.
inline constexpr std::chrono::milliseconds audio_jitter_window{400};
// A clock this far past a block's time with the block still not out (a
// suspended machine): the blocks missed are skipped instead of flooding the
// page.
inline constexpr std::chrono::milliseconds audio_stall_limit{1'000};

class AudioTimeline {
 public:
  using Clock = std::chrono::steady_clock;
  using StreamId = std::uint32_t;

  explicit AudioTimeline(Clock::time_point start) : start_(start) {}

  void add_stream(StreamId id);
  void remove_stream(StreamId id);
  // A stream that does not play (its player paused) is not waited for.
  void set_playing(StreamId id, bool playing);
  // Samples (left and right interleaved) that came from a stream `now`; a
  // stream not added is ignored.
  void write(StreamId id, std::span<const float> samples, Clock::time_point now);
  // Appends to `out` the blocks that are due by `now`, each whole.
  void take_due(SampleBuffer& out, Clock::time_point now);
  // When the next block can be due: the clock's end of it, or while a
  // stream is waited for, the end of the window.
  Clock::time_point next_due(Clock::time_point now) const;
  // Samples dropped because they came after their block went out.
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Stream {
    StreamId id;
    bool placed = false;  // its first data has come
    std::int64_t next = 0;  // the frame its next sample goes to
    bool playing = true;
    Clock::time_point last_came{};
  };
  std::int64_t frame_at(Clock::time_point time) const;
  Clock::time_point time_of(std::int64_t frame) const;
  bool waits_for(const Stream& stream, std::int64_t block_end, Clock::time_point now) const;
  void place(Stream& stream, std::span<const float> samples, std::int64_t frames, Clock::time_point now);
  void emit_block(SampleBuffer& out);
  void skip_to(Clock::time_point now);

  Clock::time_point start_;
  std::int64_t cursor_ = 0;   // the first frame of the next block
  std::vector<float> mixed_;  // samples from cursor_ on
  std::vector<Stream> streams_;
  std::uint64_t dropped_ = 0;
};

// A mixed sample as it goes out: within [-1, 1]; NaN is silence.
float clamp_sample(float sum);

}  // namespace drav_desktop_lib
