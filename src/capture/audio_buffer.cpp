#include "capture/audio_buffer.hpp"

#include <bit>
#include <cstdint>

namespace drav_desktop_lib {

SampleBuffer new_sample_buffer() {
  SampleBuffer buffer;
  buffer.reserve(2 * audio_block_samples);
  return buffer;
}

AudioBlock take_audio_block(SampleBuffer& buffer) {
  AudioBlock block;
  for (std::size_t i = 0; i < audio_block_samples; ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(buffer[i]);
    for (std::size_t byte = 0; byte < sizeof(float); ++byte)
      block[i * sizeof(float) + byte] = std::byte((bits >> (8 * byte)) & 0xff);
  }
  buffer.erase(buffer.begin(), buffer.begin() + audio_block_samples);
  return block;
}

void append_packet(SampleBuffer& buffer, const float* data, std::size_t frames, bool silent) {
  const std::size_t samples = frames * audio_channels;
  if (silent || data == nullptr)
    buffer.insert(buffer.end(), samples, 0.0f);
  else
    buffer.insert(buffer.end(), data, data + samples);
}

}  // namespace drav_desktop_lib
