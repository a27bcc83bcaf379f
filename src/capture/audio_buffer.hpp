// The sample buffer of an audio capture: 48 kHz stereo float samples, left
// and right interleaved, cut into blocks of exactly 20 ms, with silence
// filled in while nothing is played.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace drav_desktop_lib {

inline constexpr std::size_t audio_channels = 2;
inline constexpr std::size_t audio_rate = 48'000;
// 960 frames: 20 ms.
inline constexpr std::size_t audio_block_samples = 1'920;
inline constexpr std::size_t audio_block_bytes = audio_block_samples * sizeof(float);
inline constexpr std::chrono::milliseconds audio_block_duration{20};

using SampleBuffer = std::vector<float>;
using AudioBlock = std::array<std::byte, audio_block_bytes>;

// Empty, with room for two blocks.
SampleBuffer new_sample_buffer();

// Removes the first block's samples from `buffer` (the rest move to the
// front in order) and gives them as 4 little-endian bytes a sample.
// The buffer holds at least one block.
AudioBlock take_audio_block(SampleBuffer& buffer);

// Appends a packet of `frames` frames: zeros when it is flagged silent or
// has no data, else its samples.
void append_packet(SampleBuffer& buffer, const float* data, std::size_t frames, bool silent);

// Appends zeros until the buffer holds a whole number of blocks, at least
// one: the end of a sound that stopped within a block goes out with silence
// behind it rather than wait for the next sound.
void fill_with_silence(SampleBuffer& buffer);

// When to put silence in: once no data has come for a block's time (the
// grace). Once silence flows, each block is due a block's time after the
// previous one was due, so silence keeps pace with the wall clock however
// late the thread wakes, up to a lag of silence_catch_up.
inline constexpr std::chrono::milliseconds silence_catch_up{200};

class SilenceClock {
 public:
  using Clock = std::chrono::steady_clock;

  // `grace`: how long after the last data the first silence is due.
  explicit SilenceClock(Clock::time_point start, Clock::duration grace = audio_block_duration)
      : last_data_(start), grace_(grace) {}

  void data_came(Clock::time_point now) {
    last_data_ = now;
    cadence_.reset();
  }
  void set_grace(Clock::duration grace) { grace_ = grace; }
  // The silence samples that go before data arriving `now` after silence
  // (`came` samples of it, nothing buffered before): the part of the
  // current block that passed before the data began, less than a block. The
  // sound then completes the block at the silence's pace instead of filling
  // a block of its own from where the last silence ended. None when no
  // silence flows.
  std::size_t lead_in(Clock::time_point now, std::size_t came) const;
  // Whether a block of silence is due now; when it is, it counts as added.
  bool take_silence(Clock::time_point now);
  Clock::time_point due() const { return cadence_ ? *cadence_ : last_data_ + grace_; }

 private:
  Clock::time_point last_data_;
  Clock::duration grace_;
  std::optional<Clock::time_point> cadence_;  // the next block's time, once silence flows
};

}  // namespace drav_desktop_lib
