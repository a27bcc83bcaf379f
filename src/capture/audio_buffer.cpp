#include "capture/audio_buffer.hpp"

#include <algorithm>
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

void fill_with_silence(SampleBuffer& buffer) {
  const std::size_t partial = buffer.size() % audio_block_samples;
  if (partial != 0 || buffer.empty()) buffer.insert(buffer.end(), audio_block_samples - partial, 0.0f);
}

std::size_t SilenceClock::lead_in(Clock::time_point now, std::size_t came) const {
  if (!cadence_) return 0;
  const Clock::time_point block_start = *cadence_ - audio_block_duration;
  if (now <= block_start) return 0;
  const auto passed = std::chrono::duration_cast<std::chrono::microseconds>(now - block_start).count();
  const std::size_t passed_samples = std::size_t(passed) * audio_rate / 1'000'000 * audio_channels;
  if (passed_samples <= came) return 0;
  return std::min(passed_samples - came, audio_block_samples - audio_channels);
}

bool SilenceClock::take_silence(Clock::time_point now) {
  const Clock::time_point due_now = due();
  if (now < due_now) return false;
  // A thread held up a little makes up for the lost blocks, one a pass; one
  // held up for long (a suspended machine) starts afresh from now rather
  // than flood the page.
  cadence_ = now - due_now < silence_catch_up ? due_now + audio_block_duration : now + audio_block_duration;
  return true;
}

}  // namespace drav_desktop_lib
