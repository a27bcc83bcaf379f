// The sample buffer of an audio capture: 48 kHz stereo float samples, left
// and right interleaved, cut into blocks of exactly 20 ms.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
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

}  // namespace drav_desktop_lib
