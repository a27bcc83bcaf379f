// The platform-neutral parts of audio capture: blocks, silence, the mixer
// and which processes a capture hears.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "capture/audio_buffer.hpp"
#include "capture/audio_mixer.hpp"
#include "capture/audio_tree.hpp"

namespace drav_desktop_lib {
namespace {

using namespace std::chrono_literals;
using Time = SilenceClock::Clock::time_point;

SampleBuffer counting(std::size_t samples) {
  SampleBuffer buffer = new_sample_buffer();
  for (std::size_t i = 0; i < samples; ++i) buffer.push_back(float(i));
  return buffer;
}

float sample_in(const AudioBlock& block, std::size_t index) {
  const auto* at = &block[index * 4];
  const std::uint32_t bits = std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
                             std::uint32_t(at[3]) << 24;
  return std::bit_cast<float>(bits);
}

TEST(TakeAudioBlock, TakesTheFirstBlockAndKeepsTheRestInOrder) {
  struct Case {
    std::size_t buffered;
    std::size_t left;
  };
  for (const Case c : {Case{1920, 0}, Case{3000, 1080}, Case{3840, 1920}}) {
    SampleBuffer buffer = counting(c.buffered);
    const AudioBlock block = take_audio_block(buffer);
    ASSERT_EQ(buffer.size(), c.left) << c.buffered;
    for (std::size_t i = 0; i < audio_block_samples; ++i) ASSERT_EQ(sample_in(block, i), float(i)) << i;
    for (std::size_t i = 0; i < c.left; ++i) ASSERT_EQ(buffer[i], float(audio_block_samples + i)) << i;
  }
}

TEST(TakeAudioBlock, WritesEachSampleLittleEndian) {
  SampleBuffer buffer(audio_block_samples, 0.0f);
  buffer[0] = 1.0f;      // 0x3f800000
  buffer[1] = -0.5f;     // 0xbf000000
  buffer[1919] = 0.25f;  // 0x3e800000
  const AudioBlock block = take_audio_block(buffer);
  const std::vector<std::byte> want{std::byte(0x00), std::byte(0x00), std::byte(0x80), std::byte(0x3f),
                                    std::byte(0x00), std::byte(0x00), std::byte(0x00), std::byte(0xbf)};
  EXPECT_EQ(std::vector(block.begin(), block.begin() + 8), want);
  EXPECT_EQ(block[7676], std::byte(0x00));
  EXPECT_EQ(block[7678], std::byte(0x80));
  EXPECT_EQ(block[7679], std::byte(0x3e));
  EXPECT_EQ(block.size(), 7680u);
}

TEST(AppendPacket, SilentOrMissingDataAddsTwoZerosAFrame) {
  const std::vector<float> data(200, 0.5f);
  struct Case {
    const char* name;
    const float* data;
    std::size_t frames;
    bool silent;
    float want;
  };
  for (const Case c :
       {Case{"samples", data.data(), 100, false, 0.5f}, Case{"flagged silent", data.data(), 100, true, 0.0f},
        Case{"no data", nullptr, 100, false, 0.0f}, Case{"no frames", data.data(), 0, false, 0.0f}}) {
    SampleBuffer buffer{9.0f};
    append_packet(buffer, c.data, c.frames, c.silent);
    ASSERT_EQ(buffer.size(), 1 + 2 * c.frames) << c.name;
    EXPECT_EQ(buffer[0], 9.0f) << c.name;
    for (std::size_t i = 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], c.want) << c.name;
  }
}

// Runs a silence clock started at 0 over checks at the given times (ms);
// gives the times silence was added.
std::vector<double> silence_at(const std::vector<double>& checks, std::vector<double> data_times = {}) {
  const Time start{};
  auto at = [&](double ms) {
    return start + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double, std::milli>(ms));
  };
  SilenceClock clock(start);
  std::vector<double> added;
  for (double ms : checks) {
    while (!data_times.empty() && data_times.front() <= ms) {
      clock.data_came(at(data_times.front()));
      data_times.erase(data_times.begin());
    }
    if (clock.take_silence(at(ms))) added.push_back(ms);
  }
  return added;
}

TEST(SilenceClock, FillsAsThePassesComeAndKeepsThePaceOfTheClock) {
  struct Case {
    const char* name;
    std::vector<double> checks;
    std::vector<double> data;
    std::vector<double> want;
  };
  const std::vector<Case> cases{
      {"not before a block's time", {5, 19.9, 20}, {}, {20}},
      {"data puts it off", {15, 30, 35}, {15}, {35}},
      // Each pass wakes a little late; the blocks still come every 20 ms.
      {"late wakes do not slow it", {20.5, 41, 61.5, 82, 100.1}, {}, {20.5, 41, 61.5, 82, 100.1}},
      {"held up a little: the lost blocks follow, one a pass",
       {20, 90, 90.5, 91, 100, 101, 120},
       {},
       {20, 90, 90.5, 91, 100, 120}},
      {"held up for long: afresh from then", {20, 1000, 1001, 1019, 1020}, {}, {20, 1000, 1020}},
  };
  for (const Case& c : cases) EXPECT_EQ(silence_at(c.checks, c.data), c.want) << c.name;
}

TEST(SilenceClock, FiftyBlocksASecondWhenEveryWakeIsLate) {
  // The capture waits until silence is due and wakes a little after.
  const Time start{};
  SilenceClock clock(start);
  int blocks = 0;
  for (Time now = start; now < start + 60s; now = clock.due() + 300us) blocks += clock.take_silence(now);
  EXPECT_NEAR(blocks, 3000, 1);
}

TEST(SilenceClock, AShorterGraceCountsFromTheLastData) {
  // Sound played with a long grace until 0 ms; at 100 ms it stops (the
  // grace shrinks): silence makes up for the 100 ms since, then waits.
  const Time start{};
  SilenceClock clock(start, 200ms);
  EXPECT_FALSE(clock.take_silence(start + 100ms));
  clock.set_grace(20ms);
  int blocks = 0;
  while (clock.take_silence(start + 100ms)) ++blocks;
  EXPECT_EQ(blocks, 5);
  EXPECT_TRUE(clock.take_silence(start + 120ms));
}

TEST(SilenceClock, LeadInPlacesSoundWhereItCameInTheSilence) {
  // Silence flows from 20 ms on: the block after the one taken at 20 ms
  // runs from 20 ms to 40 ms. Data of `came` samples arrives at `at`.
  struct Case {
    const char* name;
    double at;
    std::size_t came, want;
  };
  const std::vector<Case> cases{
      // 8 ms passed, 5 ms of it the data itself: 3 ms (144 frames) of silence first.
      {"within the block", 28, 480, 288},
      {"the data covers what passed", 28, 960, 0},
      {"at the block's start", 20, 0, 0},
      {"late: less than a block", 55, 480, audio_block_samples - 2},
  };
  const Time start{};
  auto at = [&](double ms) {
    return start + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double, std::milli>(ms));
  };
  for (const Case& c : cases) {
    SilenceClock clock(start);
    ASSERT_TRUE(clock.take_silence(at(20)));
    EXPECT_EQ(clock.lead_in(at(c.at), c.came), c.want) << c.name;
  }
  SilenceClock fresh(start);
  EXPECT_EQ(fresh.lead_in(at(28), 0), 0u) << "before any silence";
  fresh.data_came(at(10));
  ASSERT_TRUE(fresh.take_silence(at(30)));
  fresh.data_came(at(35));
  EXPECT_EQ(fresh.lead_in(at(38), 0), 0u) << "while data flows";
}

TEST(FillWithSilence, CompletesThePartBlockOrAddsAWholeOne) {
  struct Case {
    std::size_t buffered, want;
  };
  for (const Case c :
       {Case{0, audio_block_samples}, Case{2, audio_block_samples},
        Case{audio_block_samples - 2, audio_block_samples}, Case{audio_block_samples, audio_block_samples},
        Case{audio_block_samples + 1'080, 2 * audio_block_samples}}) {
    SampleBuffer buffer(c.buffered, 0.5f);
    fill_with_silence(buffer);
    ASSERT_EQ(buffer.size(), c.want) << c.buffered;
    // What was there stays in front of the zeros.
    EXPECT_EQ(std::ranges::count(buffer, 0.5f), std::ptrdiff_t(c.buffered)) << c.buffered;
    EXPECT_TRUE(std::all_of(buffer.begin() + std::ptrdiff_t(c.buffered), buffer.end(), [](float s) {
      return s == 0.0f;
    })) << c.buffered;
  }
}

TEST(AudioMixer, SumsClampsAndWaitsForEveryStream) {
  AudioMixer mixer;
  mixer.add_stream(1);
  mixer.add_stream(2);
  mixer.write(1, std::vector<float>{0.7f, -0.8f, 0.1f, 0.2f});
  mixer.write(2, std::vector<float>{0.6f, -0.9f});
  SampleBuffer out;
  mixer.take_ready(out);
  EXPECT_EQ(out, (SampleBuffer{1.0f, -1.0f}));
  EXPECT_EQ(mixer.pending(), 2u);
  mixer.write(2, std::vector<float>{-0.2f, 0.3f});
  mixer.take_ready(out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FLOAT_EQ(out[2], -0.1f);
  EXPECT_FLOAT_EQ(out[3], 0.5f);
  EXPECT_EQ(mixer.pending(), 0u);
}

TEST(AudioMixer, ClampsEachSample) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float sum, want;
  };
  for (const Case c : {Case{0.25f, 0.25f}, Case{1.0f, 1.0f}, Case{1.5f, 1.0f}, Case{-3.0f, -1.0f},
                       Case{inf, 1.0f}, Case{-inf, -1.0f}, Case{nan, 0.0f}})
    EXPECT_EQ(clamp_sample(c.sum), c.want) << c.sum;
}

TEST(AudioMixer, AStreamFarBehindNoLongerHoldsTheOthersBack) {
  AudioMixer mixer;
  mixer.add_stream(1);
  mixer.add_stream(2);  // delivers nothing
  const std::vector<float> tone(3 * audio_block_samples, 0.5f);
  mixer.write(1, tone);
  SampleBuffer out;
  mixer.take_ready(out);
  // All but the last block's worth, which stream 2 may still fill.
  EXPECT_EQ(out.size(), 2 * audio_block_samples);
  mixer.write(2, std::vector<float>(audio_block_samples, 0.25f));
  mixer.take_ready(out);
  ASSERT_EQ(out.size(), 3 * audio_block_samples);
  EXPECT_EQ(out.back(), 0.75f);
}

TEST(AudioMixer, StreamsComeAndGo) {
  AudioMixer mixer;
  SampleBuffer out;
  mixer.add_stream(1);
  mixer.write(1, std::vector<float>{0.1f, 0.1f, 0.1f, 0.1f});
  // A stream added now starts where stream 1 is: at sample 4.
  mixer.add_stream(2);
  mixer.write(2, std::vector<float>{0.5f, 0.5f});
  mixer.take_ready(out);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 0.1f);
  // Stream 1 goes: what stream 2 wrote is ready.
  mixer.remove_stream(1);
  mixer.take_ready(out);
  EXPECT_EQ(out, (SampleBuffer{0.1f, 0.1f, 0.1f, 0.1f, 0.5f, 0.5f}));
  // A stream never added, or removed, writes nothing.
  mixer.write(7, std::vector<float>{0.9f, 0.9f});
  mixer.remove_stream(2);
  mixer.take_ready(out);
  EXPECT_EQ(out.size(), 6u);
  EXPECT_EQ(mixer.pending(), 0u);
}

TEST(AudioMixer, TakeAllLeavesNoStreamBehind) {
  // Stream 2 stopped two frames short; once the capture gives up waiting,
  // all that was mixed goes, and both streams go on from the same place.
  AudioMixer mixer;
  mixer.add_stream(1);
  mixer.add_stream(2);
  mixer.write(1, std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f});
  mixer.write(2, std::vector<float>{0.5f, 0.5f});
  SampleBuffer out;
  mixer.take_all(out);
  EXPECT_EQ(out, (SampleBuffer{0.6f, 0.6f, 0.2f, 0.2f, 0.3f, 0.3f}));
  EXPECT_EQ(mixer.pending(), 0u);
  mixer.write(2, std::vector<float>{0.25f, 0.25f});
  mixer.write(1, std::vector<float>{0.5f, 0.5f});
  mixer.take_ready(out);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[6], 0.75f);
}

TEST(AudioMixer, KeepsFramesWhole) {
  AudioMixer mixer;
  mixer.add_stream(1);
  mixer.add_stream(2);
  mixer.write(1, std::vector<float>{0.1f, 0.1f, 0.1f, 0.1f});
  mixer.write(2, std::vector<float>{0.1f, 0.1f, 0.1f});
  SampleBuffer out;
  mixer.take_ready(out);
  EXPECT_EQ(out.size(), 2u);
}

TEST(ProcessTree, WalksTheParentChain) {
  // 1 ─ 10 ─ 20 ─ 30
  //   └ 11        └ 31
  const ParentMap parents{{1, 0}, {10, 1}, {11, 1}, {20, 10}, {30, 20}, {31, 20}, {40, 41}, {41, 40}};
  struct Case {
    const char* name;
    std::uint32_t pid, root;
    bool want;
  };
  for (const Case c :
       {Case{"the root itself", 20, 20, true}, Case{"a child", 30, 20, true},
        Case{"a grandchild", 31, 10, true}, Case{"the parent", 10, 20, false},
        Case{"a sibling's child", 30, 11, false}, Case{"everyone is below init", 31, 1, true},
        Case{"a process not in the map", 99, 20, false}, Case{"no process", 0, 20, false},
        Case{"the tree of 0 holds nothing", 30, 0, false}, Case{"a loop in the map ends", 40, 20, false}})
    EXPECT_EQ(in_process_tree(parents_in(parents), c.pid, c.root), c.want) << c.name;
}

TEST(ProcessTree, WindowHearsItsTreeScreenAllButTheShells) {
  const ParentMap parents{{1, 0}, {100, 1}, {101, 100}, {200, 1}};
  struct Case {
    std::uint32_t pid;
    std::uint32_t target;
    bool is_window;
    bool want;
  };
  for (const Case c : {Case{100, 100, true, true}, Case{101, 100, true, true}, Case{200, 100, true, false},
                       Case{0, 100, true, false}, Case{101, 0, true, false}, Case{100, 100, false, false},
                       Case{101, 100, false, false}, Case{200, 100, false, true}, Case{0, 100, false, true}})
    EXPECT_EQ(hears_process(parents_in(parents), c.pid, c.target, c.is_window), c.want)
        << c.pid << " target " << c.target << (c.is_window ? " window" : " screen");
}

TEST(ProcessTree, ReadsParentsEvenBehindOddProcessNames) {
  // A process may call itself anything, parentheses and blanks included.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, "x) R 1 (y");
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  const auto parent = read_process_parent(std::uint32_t(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(parent, std::optional(std::uint32_t(getpid())));
  EXPECT_EQ(read_process_parent(std::uint32_t(getpid())), std::optional(std::uint32_t(getppid())));
  EXPECT_EQ(read_process_parent(std::uint32_t(child)), std::nullopt) << "an ended process has none";
}

}  // namespace
}  // namespace drav_desktop_lib
