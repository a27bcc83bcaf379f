// Mixes the record streams of an audio capture into one: the sample-wise sum
// of the streams, clamped to [-1, 1].
//
// Each stream writes at its own pace. A mixed sample is ready once every
// stream has written its part of it; a stream that falls more than a block
// behind the furthest one (it stopped delivering, say) no longer holds the
// others back and its late part counts as silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/audio_buffer.hpp"

namespace drav_desktop_lib {

class AudioMixer {
 public:
  using StreamId = std::uint32_t;

  // A new stream's first sample lands where the furthest stream is now.
  void add_stream(StreamId id);
  void remove_stream(StreamId id);
  // Adds `samples` into the mix at the stream's position; a stream not added
  // is ignored.
  void write(StreamId id, std::span<const float> samples);
  // Moves the ready samples, clamped, to the end of `out`.
  void take_ready(SampleBuffer& out);
  // Moves every mixed sample, clamped, to the end of `out`, as though the
  // streams behind had written silence up to the furthest one; each stream
  // goes on from there.
  void take_all(SampleBuffer& out);
  // Mixed samples not yet taken, ready or not.
  std::size_t pending() const { return mixed_.size(); }

 private:
  struct Stream {
    StreamId id;
    std::size_t written;  // samples written, counted from the first not taken
  };
  std::size_t furthest() const;

  std::vector<float> mixed_;
  std::vector<Stream> streams_;
};

// A mixed sample as it goes out: within [-1, 1]; NaN is silence.
float clamp_sample(float sum);

}  // namespace drav_desktop_lib
