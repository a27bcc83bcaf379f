// The platform-neutral parts of audio capture: blocks, the mixer's timeline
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
using Time = AudioTimeline::Clock::time_point;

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

Time at(double ms) {
  return Time{} + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double, std::milli>(ms));
}

// `ms` of sound of one value, left and right.
std::vector<float> sound(double ms, float value) { return std::vector<float>(std::size_t(ms * 48) * 2, value); }

// A timeline started at 0 and a capture that wakes every millisecond.
struct TimelineRun {
  AudioTimeline timeline{Time{}};
  SampleBuffer out;
  double now = 0;

  // Runs the clock to `until` ms, taking the blocks due on each wake.
  void run_to(double until) {
    for (; now <= until; now += 1) timeline.take_due(out, at(now));
  }
  std::size_t blocks() const { return out.size() / audio_block_samples; }
  // The left sample in the middle of block n.
  float middle_of(std::size_t block) const { return out[block * audio_block_samples + audio_block_samples / 2]; }
};

TEST(AudioTimeline, BlocksKeepTheClocksPace) {
  struct Case {
    const char* name;
    double step_ms;  // how often the capture wakes
  };
  for (const Case c : {Case{"every millisecond", 1}, Case{"late wakes", 7.3}, Case{"a block's time", 20}}) {
    AudioTimeline timeline(Time{});
    SampleBuffer out;
    for (double ms = 0; ms <= 60'000; ms += c.step_ms) timeline.take_due(out, at(ms));
    EXPECT_NEAR(double(out.size() / audio_block_samples), 3000, 1) << c.name;
    EXPECT_TRUE(std::ranges::all_of(out, [](float s) { return s == 0.0f; })) << c.name;
  }
}

TEST(AudioTimeline, SumsStreamsByTimeHoweverTheyArrive) {
  // Stream 1 delivers 5 ms every 5 ms; stream 2 the same length of sound
  // in 100 ms bursts, each up to 100 ms after its time. Every block holds
  // both, and as many blocks go out as the clock counts.
  TimelineRun run;
  run.timeline.add_stream(1);
  run.timeline.add_stream(2);
  for (double ms = 5; ms <= 2'000; ms += 5) {
    run.run_to(ms);
    run.timeline.write(1, sound(5, 0.25f), at(ms));
    if (int(ms) % 100 == 0) run.timeline.write(2, sound(100, 0.5f), at(ms));
  }
  run.run_to(2'000);
  EXPECT_NEAR(double(run.blocks()), 2'000 / 20, 1) << "the clock's blocks";
  for (std::size_t block = 6; block < run.blocks(); ++block)
    ASSERT_FLOAT_EQ(run.middle_of(block), 0.75f) << "block " << block;
  EXPECT_EQ(run.timeline.dropped(), 0u);
}

TEST(AudioTimeline, DataLaterThanTheWindowIsDroppedAndCounted) {
  // A stream stops after 200 ms and what it owes comes at once later (in
  // one piece, or in pieces of 20 ms), then it goes on in step: blocks went
  // out meanwhile (after waiting the window), and what came for them, or
  // runs further ahead of the clock than the window, is dropped, not
  // appended behind them.
  struct Case {
    double piece, came_at;
  };
  for (const Case c : {Case{600, 800}, Case{20, 800}, Case{20, 610}}) {
    const std::string name = std::to_string(int(c.piece)) + " ms pieces at " + std::to_string(int(c.came_at));
    TimelineRun run;
    run.timeline.add_stream(1);
    for (double ms = 20; ms <= 200; ms += 20) {
      run.run_to(ms);
      run.timeline.write(1, sound(20, 0.5f), at(ms));
    }
    run.run_to(c.came_at);
    const std::size_t out_before = run.blocks();
    EXPECT_GE(out_before, 30u) << name << ": the blocks did not wait past the window";
    for (double sent = 200; sent < c.came_at; sent += c.piece)
      run.timeline.write(1, sound(c.piece, 0.5f), at(c.came_at));
    for (double ms = c.came_at + 20; ms <= 1'000; ms += 20) {
      run.run_to(ms);
      run.timeline.write(1, sound(20, 0.5f), at(ms));
    }
    EXPECT_NEAR(double(run.blocks()), 1'000 / 20, 1) << name << ": nothing appended";
    EXPECT_EQ(run.middle_of(run.blocks() - 2), 0.5f) << name << ": no sound laid over itself";
    EXPECT_GT(run.timeline.dropped(), 0u) << name;
    if (c.piece == 600) {  // all of it is for blocks gone
      EXPECT_NEAR(double(run.timeline.dropped()),
                  double(out_before * audio_block_samples - sound(200, 0).size()), double(audio_block_samples));
    }
  }
}

TEST(AudioTimeline, AStreamThatPausedStartsAfreshWhereItArrives) {
  TimelineRun run;
  run.timeline.add_stream(1);
  run.timeline.write(1, sound(20, 0.5f), at(20));
  run.run_to(1'500);
  // A second later, 20 ms of sound: it lands in the block of its time.
  run.timeline.write(1, sound(20, 0.25f), at(1'500));
  run.run_to(1'600);
  EXPECT_EQ(run.timeline.dropped(), 0u);
  EXPECT_EQ(run.middle_of(0), 0.5f);
  const auto first_after = std::size_t(std::ranges::find(run.out.begin() + audio_block_samples, run.out.end(), 0.25f) -
                                       run.out.begin()) / audio_block_samples;
  EXPECT_NEAR(double(first_after), 1'480 / 20, 1);
}

TEST(AudioTimeline, WaitsWithinTheWindowForAStreamThatPlays) {
  struct Case {
    const char* name;
    bool playing;
    double data_at;  // when the block's data comes (ms)
    double want_out; // when block 0 goes out (ms)
  };
  for (const Case c : {Case{"plays: waits for its data", true, 130, 130},
                       Case{"plays, but nothing for the window: goes without it", true, 700, 401},
                       Case{"paused: not waited for", false, 130, 20}}) {
    AudioTimeline timeline(Time{});
    timeline.add_stream(1);
    timeline.set_playing(1, c.playing);
    timeline.write(1, sound(1, 0.5f), at(1));  // the stream is there and delivering
    SampleBuffer out;
    double out_at = -1;
    for (double ms = 1; ms <= 1'000 && out_at < 0; ms += 1) {
      if (ms == c.data_at) timeline.write(1, sound(19, 0.5f), at(ms));
      timeline.take_due(out, at(ms));
      if (!out.empty()) out_at = ms;
      EXPECT_GE(timeline.next_due(at(ms)), at(ms)) << c.name << ": never a wake in the past";
    }
    EXPECT_NEAR(out_at, c.want_out, 1) << c.name;
  }
}

TEST(AudioTimeline, AStalledClockSkipsInsteadOfFlooding) {
  TimelineRun run;
  run.run_to(100);
  const std::size_t before = run.blocks();
  run.now = 10'000;  // the machine slept
  run.run_to(10'000);
  EXPECT_LE(run.blocks() - before, 1u);
  run.run_to(10'200);
  EXPECT_NEAR(double(run.blocks() - before), 10, 1);
}

TEST(AudioTimeline, StreamsComeAndGo) {
  TimelineRun run;
  run.timeline.write(7, sound(20, 0.9f), at(0));  // never added: ignored
  run.timeline.add_stream(1);
  run.timeline.write(1, sound(20, 0.5f), at(20));
  run.timeline.remove_stream(1);
  run.timeline.write(1, sound(20, 0.5f), at(40));  // removed: ignored
  run.run_to(100);
  EXPECT_EQ(run.middle_of(0), 0.5f);
  EXPECT_EQ(run.middle_of(1), 0.0f);
  EXPECT_EQ(run.blocks(), 5u);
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
