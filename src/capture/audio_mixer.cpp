#include "capture/audio_mixer.hpp"

#include <algorithm>
#include <cmath>

namespace drav_desktop_lib {

namespace {

constexpr std::int64_t block_frames = std::int64_t(audio_block_samples / audio_channels);
constexpr std::int64_t window_frames = std::int64_t(audio_rate) * audio_jitter_window.count() / 1'000;

}  // namespace

float clamp_sample(float sum) { return std::isnan(sum) ? 0.0f : std::clamp(sum, -1.0f, 1.0f); }

std::int64_t AudioTimeline::frame_at(Clock::time_point time) const {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(time - start_).count();
  return since * std::int64_t(audio_rate) / 1'000'000;
}

AudioTimeline::Clock::time_point AudioTimeline::time_of(std::int64_t frame) const {
  // Rounded up: the clock has passed a frame's time once frame_at gives it.
  const std::int64_t micros = (frame * 1'000'000 + std::int64_t(audio_rate) - 1) / std::int64_t(audio_rate);
  return start_ + std::chrono::microseconds(micros);
}

void AudioTimeline::add_stream(StreamId id) {
  remove_stream(id);
  streams_.push_back({.id = id});
}

void AudioTimeline::remove_stream(StreamId id) {
  std::erase_if(streams_, [id](const Stream& stream) { return stream.id == id; });
}

void AudioTimeline::set_playing(StreamId id, bool playing) {
  auto stream = std::ranges::find(streams_, id, &Stream::id);
  if (stream != streams_.end()) stream->playing = playing;
}

void AudioTimeline::write(StreamId id, std::span<const float> samples, Clock::time_point now) {
  auto stream = std::ranges::find(streams_, id, &Stream::id);
  if (stream == streams_.end()) return;
  const auto frames = std::int64_t(samples.size() / audio_channels);
  if (frames == 0) return;
  stream->last_came = now;
  place(*stream, samples, frames, now);
}

void AudioTimeline::place(Stream& stream, std::span<const float> samples, std::int64_t frames,
                          Clock::time_point now) {
  const std::int64_t arrived_end = frame_at(now);
  const std::int64_t arrived_start = arrived_end - frames;
  if (!stream.placed || arrived_start > stream.next + window_frames) {
    // The first data, or data after the stream fell silent for longer than
    // the window (a pause): it starts where it arrived.
    stream.placed = true;
    stream.next = std::max(arrived_start, cursor_);
  } else if (stream.next > arrived_end + window_frames) {
    // Further ahead of the clock than the window: a burst that is not the
    // clock's sound yet.
    dropped_ += std::uint64_t(frames) * audio_channels;
    return;
  }
  // What belongs to blocks already out is dropped.
  const std::int64_t late = std::clamp<std::int64_t>(cursor_ - stream.next, 0, frames);
  dropped_ += std::uint64_t(late) * audio_channels;
  stream.next += late;
  if (late < frames) {
    const auto from = std::size_t(stream.next - cursor_) * audio_channels;
    const auto count = std::size_t(frames - late) * audio_channels;
    if (mixed_.size() < from + count) mixed_.resize(from + count, 0.0f);
    for (std::size_t i = 0; i < count; ++i) mixed_[from + i] += samples[std::size_t(late) * audio_channels + i];
  }
  stream.next += frames - late;
}

bool AudioTimeline::waits_for(const Stream& stream, std::int64_t block_end, Clock::time_point now) const {
  return stream.playing && stream.placed && stream.next < block_end && now - stream.last_came < audio_jitter_window;
}

void AudioTimeline::emit_block(SampleBuffer& out) {
  const std::size_t have = std::min(mixed_.size(), audio_block_samples);
  std::transform(mixed_.begin(), mixed_.begin() + std::ptrdiff_t(have), std::back_inserter(out), clamp_sample);
  out.insert(out.end(), audio_block_samples - have, 0.0f);
  mixed_.erase(mixed_.begin(), mixed_.begin() + std::ptrdiff_t(have));
  cursor_ += block_frames;
}

void AudioTimeline::skip_to(Clock::time_point now) {
  const std::int64_t frame = frame_at(now);
  dropped_ += mixed_.size();
  mixed_.clear();
  cursor_ = frame - frame % block_frames;
}

void AudioTimeline::take_due(SampleBuffer& out, Clock::time_point now) {
  if (now > time_of(cursor_ + block_frames) + audio_jitter_window + audio_stall_limit) skip_to(now);
  for (;;) {
    const std::int64_t block_end = cursor_ + block_frames;
    const Clock::time_point due = time_of(block_end);
    if (now < due) return;
    const bool waiting = now < due + audio_jitter_window &&
                         std::ranges::any_of(streams_, [&](const Stream& s) { return waits_for(s, block_end, now); });
    if (waiting) return;
    emit_block(out);
  }
}

AudioTimeline::Clock::time_point AudioTimeline::next_due(Clock::time_point now) const {
  const std::int64_t block_end = cursor_ + block_frames;
  const Clock::time_point due = time_of(block_end);
  if (now < due) return due;
  // Waiting for a stream: its data wakes the capture; the window's end
  // lets the block go without it.
  Clock::time_point until = due + audio_jitter_window;
  for (const Stream& stream : streams_)
    if (waits_for(stream, block_end, now)) until = std::min(until, stream.last_came + audio_jitter_window);
  return until;
}

}  // namespace drav_desktop_lib
