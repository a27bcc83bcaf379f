#include "capture/audio_mixer.hpp"

#include <algorithm>
#include <cmath>

namespace drav_desktop_lib {

float clamp_sample(float sum) { return std::isnan(sum) ? 0.0f : std::clamp(sum, -1.0f, 1.0f); }

std::size_t AudioMixer::furthest() const {
  std::size_t most = 0;
  for (const Stream& stream : streams_) most = std::max(most, stream.written);
  return most;
}

void AudioMixer::add_stream(StreamId id) {
  remove_stream(id);
  streams_.push_back({id, furthest()});
}

void AudioMixer::remove_stream(StreamId id) {
  std::erase_if(streams_, [id](const Stream& stream) { return stream.id == id; });
}

void AudioMixer::write(StreamId id, std::span<const float> samples) {
  auto stream = std::ranges::find(streams_, id, &Stream::id);
  if (stream == streams_.end()) return;
  const std::size_t end = stream->written + samples.size();
  if (mixed_.size() < end) mixed_.resize(end, 0.0f);
  for (std::size_t i = 0; i < samples.size(); ++i) mixed_[stream->written + i] += samples[i];
  stream->written = end;
}

void AudioMixer::take_all(SampleBuffer& out) {
  std::ranges::transform(mixed_, std::back_inserter(out), clamp_sample);
  mixed_.clear();
  for (Stream& stream : streams_) stream.written = 0;
}

void AudioMixer::take_ready(SampleBuffer& out) {
  const std::size_t lead = furthest();
  std::size_t ready = streams_.empty() ? mixed_.size() : lead;
  for (Stream& stream : streams_) {
    if (lead - stream.written > audio_block_samples) stream.written = lead - audio_block_samples;
    ready = std::min(ready, stream.written);
  }
  ready -= ready % audio_channels;
  if (ready == 0) return;
  std::ranges::transform(mixed_.begin(), mixed_.begin() + std::ptrdiff_t(ready), std::back_inserter(out),
                         clamp_sample);
  mixed_.erase(mixed_.begin(), mixed_.begin() + std::ptrdiff_t(ready));
  for (Stream& stream : streams_) stream.written -= ready;
}

}  // namespace drav_desktop_lib
