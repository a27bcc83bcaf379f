// The video side without a display: frames handed to handle_frame by a stand-in capture,
// the watch loop's repeats and the grab loop of the fallback, into a recording channel.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <thread>

#include "capture/video.hpp"

namespace drav_desktop_lib {
namespace {

using namespace std::chrono_literals;

// Every byte is 0x80, alpha included; the byte count is formed as size_t so width * height * 4
// cannot overflow 32 bits for large pictures.
BgraImage solid(std::uint32_t width, std::uint32_t height) {
  BgraImage image{std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x80), width, height};
  return image;
}

// Reads only the JPEG header to learn the encoded size, giving a default ImageSize when the header
// cannot be parsed.
ImageSize jpeg_size(const std::vector<std::uint8_t>& jpeg) {
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colours = 0;
  const int failed = tjDecompressHeader3(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                                         &width, &height, &subsampling, &colours);
  tjDestroy(decoder);
  if (failed != 0) return {};
  return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// A session with a video channel that records what is put on it.
struct Stream {
  // An interval of 0us means frames are never held back for pacing; max_height bounds the frame
  // box, as frame_box shows below.
  explicit Stream(std::chrono::microseconds interval = 0us, std::uint32_t max_height = 1080) {
    session = std::make_shared<CaptureSession>();
    shared = std::make_shared<FrameHandlerShared>(
        interval, session,
        [this](std::span<const std::uint8_t> bytes) {
          std::lock_guard lock(mutex);
          messages.emplace_back(bytes.begin(), bytes.end());
          // The bytes are recorded before the put is refused, so tests can count a frame whose put
          // failed.
          return accepting.load();
        },
        max_height, 88, [this] { return page.load(); });
  }
  // Returns a copy made under the lock, because watch and grab loops may put frames from other
  // threads.
  std::vector<std::vector<std::uint8_t>> taken() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::shared_ptr<CaptureSession> session;
  std::shared_ptr<FrameHandlerShared> shared;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> messages;
  std::atomic<bool> accepting{true};
  std::atomic<bool> page{true};  // the page the channel reaches is still there
};

// A reader that counts how often the frame's pixels were read.
struct Reader {
  // 64 x 36 unless a test replaces it before reading.
  BgraImage image = solid(64, 36);
  int reads = 0;
  // Each call counts one read and returns a view of image, so a test can tell whether a frame's
  // pixels were read at all.
  FrameReader reader() {
    return [this]() -> std::expected<BgraView, std::string> {
      ++reads;
      return view_of(image);
    };
  }
};

TEST(FrameTiming, IntervalAndBoxFollowTheSettings) {
  // One second divided by the rate, truncated to whole microseconds: 1000000 / 30 = 33333.3 gives
  // 33333us and 1000000 / 60 gives 16666us.
  EXPECT_EQ(frame_interval(30), 33'333us);
  EXPECT_EQ(frame_interval(60), 16'666us);
  EXPECT_EQ(frame_interval(1), 1s);
  // The box is max_height high and 32/9 of that wide: 1080 * 32 / 9 = 3840, 2160 gives 7680, and
  // 240 * 32 / 9 = 853.3 truncates to 853.
  EXPECT_EQ(frame_box(1080), (ImageSize{3840, 1080}));
  EXPECT_EQ(frame_box(2160), (ImageSize{7680, 2160}));
  EXPECT_EQ(frame_box(240), (ImageSize{853, 240}));
}

TEST(HandleFrame, TakesTheFirstFrameAtOnceScaledIntoTheBox) {
  struct Case {
    ImageSize picture;
    std::uint32_t max_height;
    ImageSize frame;
  };
  // 2560 x 1440 shrinks by 0.75 to fit 1080 rows; 1280 x 720 already fits and is not enlarged;
  // 1366 x 768 at 240 rows gives 1366 * 240 / 768 = 426.9, truncated to 426.
  const Case cases[] = {
      {{2560, 1440}, 1080, {1920, 1080}},
      {{1280, 720}, 1080, {1280, 720}},
      {{1366, 768}, 240, {426, 240}},
  };
  for (const auto& c : cases) {
    // A one-second interval, yet the first frame is still expected to be taken at once.
    Stream stream(1s, c.max_height);
    Reader reader;
    reader.image = solid(c.picture.width, c.picture.height);
    FrameHandler handler(stream.shared);
    bool stop = false;
    ASSERT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::taken);
    EXPECT_FALSE(stop);
    const auto taken = stream.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(jpeg_size(taken[0]), c.frame) << c.picture.width << "x" << c.picture.height;
    // Each put raises the session's count of frames awaiting acknowledgement by one.
    EXPECT_EQ(stream.session->in_flight.load(), 1u);
    // The encoded frame is also kept as the last frame, which the watch loop repeats.
    EXPECT_EQ(stream.shared->last_frame.jpeg, taken[0]);
  }
}

TEST(HandleFrame, DropsFramesUnreadBeforeTheirTimeOrWhileTwoAreOut) {
  // An hour's interval makes the second call arrive early.
  Stream stream(1h);
  Reader reader;
  FrameHandler handler(stream.shared);
  bool stop = false;
  EXPECT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::taken);
  EXPECT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::dropped);  // an hour early
  // The early frame is dropped before its pixels are read.
  EXPECT_EQ(reader.reads, 1);

  // The frame is due now, but two are already unacknowledged, so it is dropped, again without a
  // read.
  handler.next_due = VideoClock::now();
  stream.session->in_flight = 2;
  EXPECT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::dropped);
  EXPECT_EQ(reader.reads, 1);
  EXPECT_EQ(stream.taken().size(), 1u);
  EXPECT_FALSE(stop);
}

TEST(HandleFrame, EndsOnStopFlagOrAFailedPut) {
  {
    Stream stream;
    Reader reader;
    FrameHandler handler(stream.shared);
    // With the stop flag already raised, the frame is dropped, stop is reported, and the reader is
    // never called.
    stream.session->stop_flag = true;
    bool stop = false;
    EXPECT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::dropped);
    EXPECT_TRUE(stop);
    EXPECT_EQ(reader.reads, 0);
    EXPECT_TRUE(stream.taken().empty());
  }
  {
    Stream stream;
    Reader reader;
    FrameHandler handler(stream.shared);
    // A refused put still counts as taken, but it ends the stream: stop is reported and the
    // session's stop flag is raised.
    stream.accepting = false;
    bool stop = false;
    EXPECT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::taken);
    EXPECT_TRUE(stop);
    EXPECT_TRUE(stream.session->stop_flag.load());
    EXPECT_EQ(stream.session->in_flight.load(), 1u);          // stays raised for the lost frame
    EXPECT_TRUE(stream.shared->last_frame.jpeg.has_value());  // kept all the same
  }
}

TEST(HandleFrame, AnUnreadableFrameIsSkippedAndTheStreamGoesOn) {
  // A one-millisecond interval so the pacing after a failed read can be seen within a few
  // milliseconds.
  Stream stream(1ms);
  FrameHandler handler(stream.shared);
  bool stop = false;
  const FrameReader failing = []() -> std::expected<BgraView, std::string> {
    return std::unexpected(std::string("the window changed size during the read"));
  };
  // A failed read puts nothing, raises no count, stores no last frame and does not stop the
  // stream.
  EXPECT_EQ(handle_frame(handler, failing, stop), FrameFate::unreadable);
  EXPECT_FALSE(stop);
  EXPECT_FALSE(stream.session->stop_flag.load());
  EXPECT_TRUE(stream.taken().empty());
  EXPECT_EQ(stream.session->in_flight.load(), 0u);
  EXPECT_FALSE(stream.shared->last_frame.jpeg.has_value());

  // Paced as a frame taken: the next one is read one interval on.
  Reader reader;
  // Still within the millisecond after the failure, so this frame is dropped unread; after
  // sleeping 2ms the next one is taken.
  EXPECT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::dropped);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::taken);
  EXPECT_EQ(stream.taken().size(), 1u);
}

// Short timings so every watch loop below finishes within tens of milliseconds.
constexpr WatchTiming quick{2ms, 40ms};

TEST(WatchFrames, RepeatsTheLastFrameWhenThePictureStandsStill) {
  Stream stream;
  // A last frame is stored before the watch starts, and its bytes are put as they are.
  stream.shared->last_frame.jpeg = std::vector<std::uint8_t>{1, 2, 3};
  // Stops the loop once two repeats are out, after a pause long enough for further repeats to show
  // if the limit failed to hold them.
  std::thread stopper([&] {
    while (stream.session->in_flight.load() < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(150ms);  // time for more repeats, if two out did not hold them back
    stream.session->stop_flag = true;
  });
  const auto start = VideoClock::now();
  EXPECT_EQ(watch_frames(
                *stream.shared, [] { return true; }, quick),
            WatchEnd::stopped);
  stopper.join();
  EXPECT_GE(VideoClock::now() - start, 2 * quick.repeat_after);
  // Exactly two repeats: nothing acknowledges them, so the count stays at 2 and no third is put.
  EXPECT_EQ(stream.taken(), (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {1, 2, 3}}));
  EXPECT_EQ(stream.session->in_flight.load(), 2u);
}

TEST(WatchFrames, PutsNothingBeforeTheFirstFrame) {
  Stream stream;
  std::thread stopper([&] {
    // With no frame ever stored, four repeat periods pass without a single put.
    std::this_thread::sleep_for(4 * quick.repeat_after);
    stream.session->stop_flag = true;
  });
  EXPECT_EQ(watch_frames(
                *stream.shared, [] { return true; }, quick),
            WatchEnd::stopped);
  stopper.join();
  EXPECT_TRUE(stream.taken().empty());
}

TEST(WatchFrames, EndsWhenTheTargetGoesOrAPutFails) {
  struct Case {
    const char* what;
    // closed sets the shared closed flag, exists is what the target check answers, and the rest
    // seed the session, the channel and the page callback.
    bool closed, exists, stopped, accepting, page;
    std::uint32_t in_flight;
    WatchEnd end;
  };
  const Case cases[] = {
      {"closed", true, true, false, true, true, 0, WatchEnd::closed},
      {"window gone", false, false, false, true, true, 0, WatchEnd::target_gone},
      {"stopped before", false, true, true, true, true, 0, WatchEnd::stopped},
      {"put failed", false, true, false, false, true, 0, WatchEnd::put_failed},
      // Two frames out: nothing is put, so no failed put would ever tell.
      {"page gone with two frames out", false, true, false, true, false, 2, WatchEnd::page_gone},
      {"page gone", false, true, false, true, false, 0, WatchEnd::page_gone},
  };
  for (const auto& c : cases) {
    Stream stream;
    stream.shared->closed = c.closed;
    stream.session->stop_flag = c.stopped;
    stream.session->in_flight = c.in_flight;
    stream.accepting = c.accepting;
    stream.page = c.page;
    // A last frame aged by an hour, so a repeat is due as soon as the watch starts.
    stream.shared->last_frame.jpeg = std::vector<std::uint8_t>{9};
    // Moving the stored time back rather than sleeping keeps each row immediate.
    stream.shared->last_frame.time -= 1h;
    EXPECT_EQ(watch_frames(
                  *stream.shared, [&] { return c.exists; }, quick),
              c.end)
        << c.what;
  }
}

// Several sessions on one capture, each with its own channel and acknowledgements.
TEST(SharedFrames, OneReadAndOneEncodeReachEverySessionWithRoom) {
  // Three sessions on one capture: a starts the viewer list and b and c join it.
  Stream a, b, c;
  auto viewers = std::make_shared<FrameViewers>(a.shared);
  ASSERT_TRUE(viewers->add(b.shared));
  ASSERT_TRUE(viewers->add(c.shared));
  FrameHandler handler(viewers);
  Reader reader;
  bool stop = false;
  // With b at two unacknowledged frames, the frame is read and encoded once, a and c receive
  // identical bytes, and b receives none.
  b.session->in_flight = 2;  // b's page is behind
  ASSERT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::taken);
  EXPECT_EQ(reader.reads, 1);
  EXPECT_EQ(a.taken().size(), 1u);
  EXPECT_TRUE(b.taken().empty());
  EXPECT_EQ(c.taken(), a.taken());
  // b is owed the frame: its watch puts it as soon as its page acknowledges one.
  EXPECT_TRUE(b.shared->last_frame.owed);
  // One acknowledgement leaves room for b, so its watch puts the owed frame and the stopper ends
  // the loop once it has arrived.
  b.session->in_flight = 1;
  std::thread stopper([&] {
    while (b.taken().empty()) std::this_thread::sleep_for(1ms);
    b.session->stop_flag = true;
  });
  EXPECT_EQ(watch_frames(
                *b.shared, [] { return true; }, quick),
            WatchEnd::stopped);
  stopper.join();
  EXPECT_EQ(b.taken(), a.taken());

  // While every session has two out, nothing is read.
  a.session->in_flight = 2;
  c.session->in_flight = 2;
  handler.next_due = VideoClock::now();
  EXPECT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::dropped);
  EXPECT_EQ(reader.reads, 1);
  EXPECT_FALSE(stop);
}

TEST(SharedFrames, ASessionThatJoinsIsOwedTheNewestFrame) {
  Stream first, joining;
  auto viewers = std::make_shared<FrameViewers>(first.shared);
  FrameHandler handler(viewers);
  Reader reader;
  bool stop = false;
  // A frame is taken before the second session joins, so there is a newest frame to owe it.
  ASSERT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::taken);
  ASSERT_TRUE(viewers->add(joining.shared));
  EXPECT_TRUE(joining.shared->last_frame.owed);
  EXPECT_EQ(joining.shared->last_frame.jpeg, first.taken().at(0));
}

TEST(SharedFrames, TheCaptureEndsWhenEverySessionHasStopped) {
  Stream a, b;
  auto viewers = std::make_shared<FrameViewers>(a.shared);
  ASSERT_TRUE(viewers->add(b.shared));
  FrameHandler handler(viewers);
  Reader reader;
  bool stop = false;
  // A failed put stops only the session it failed for; the capture goes on because b is still
  // running.
  a.accepting = false;  // a's put fails: a stops, b goes on
  ASSERT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::taken);
  EXPECT_FALSE(stop);
  EXPECT_TRUE(a.session->stop_flag.load());
  EXPECT_FALSE(b.session->stop_flag.load());
  EXPECT_EQ(b.taken().size(), 1u);

  // Once the last session has stopped, the next frame reports stop, and add refuses any later
  // session.
  b.session->stop_flag = true;
  handler.next_due = VideoClock::now();
  EXPECT_EQ(handle_frame(handler, reader.reader(), stop), FrameFate::dropped);
  EXPECT_TRUE(stop);
  Stream late;
  EXPECT_FALSE(viewers->add(late.shared));  // a capture of its own must start
}

TEST(SharedFrames, AClosedCaptureClosesEverySessionAndTakesNoMore) {
  Stream a, b;
  auto viewers = std::make_shared<FrameViewers>(a.shared);
  ASSERT_TRUE(viewers->add(b.shared));
  FrameHandler handler(viewers);
  // Closing the capture marks every session closed and refuses new ones, while remove still takes
  // a session out of the list.
  on_capture_closed(handler);
  EXPECT_TRUE(a.shared->closed.load());
  EXPECT_TRUE(b.shared->closed.load());
  Stream late;
  EXPECT_FALSE(viewers->add(late.shared));
  viewers->remove(a.shared.get());
  EXPECT_EQ(viewers->list.size(), 1u);
}

TEST(GrabFrames, AFailedGrabSkipsItsTickUntilTheTargetIsGone) {
  // Grabs 2 and 3 fail as a resize racing them would; from grab 5 on the window is gone.
  Stream stream(1ms);
  FrameHandler handler(stream.shared);
  int grabs = 0;
  const BgraImage frame = solid(64, 36);
  bool gone = false;
  const std::atomic<bool> halt{false};
  grab_frames(
      handler,
      [&]() -> std::optional<BgraView> {
        ++grabs;
        stream.session->in_flight = 0;  // the page keeps up
        if (grabs == 2 || grabs == 3) return std::nullopt;
        if (grabs >= 5) {
          gone = true;
          return std::nullopt;
        }
        return view_of(frame);
      },
      [&] { return !gone; }, halt);
  const auto taken = stream.taken();
  EXPECT_EQ(grabs, 5);
  ASSERT_EQ(taken.size(), 2u);  // grabs 1 and 4; the session's watch sends the end message
  EXPECT_EQ(jpeg_size(taken[1]), (ImageSize{64, 36}));
  // A target that is gone marks the session closed.
  EXPECT_TRUE(stream.shared->closed.load());
}

TEST(GrabFrames, GrabsNothingWhileTwoAreOutAndEndsQuietlyOnStopOrAFailedPut) {
  const BgraImage frame = solid(8, 8);
  const std::atomic<bool> halt{false};
  {
    Stream stream(1ms);
    FrameHandler handler(stream.shared);
    // With two out and never acknowledged, no grab is ever made; the loop waits until the stopper
    // raises the stop flag after 30ms.
    stream.session->in_flight = 2;
    int grabs = 0;
    std::thread stopper([&] {
      std::this_thread::sleep_for(30ms);
      stream.session->stop_flag = true;
    });
    grab_frames(
        handler,
        [&]() -> std::optional<BgraView> {
          ++grabs;
          return view_of(frame);
        },
        [] { return true; }, halt);
    stopper.join();
    EXPECT_EQ(grabs, 0);
    EXPECT_TRUE(stream.taken().empty());
  }
  {
    Stream stream(1ms);
    FrameHandler handler(stream.shared);
    // A refused put ends the loop after one frame, raises the stop flag, and leaves closed unset.
    stream.accepting = false;
    grab_frames(
        handler, [&] { return std::optional<BgraView>(view_of(frame)); }, [] { return true; }, halt);
    EXPECT_EQ(stream.taken().size(), 1u);  // the frame whose put failed, no end message
    EXPECT_TRUE(stream.session->stop_flag.load());
    EXPECT_FALSE(stream.shared->closed.load());
  }
}

TEST(GrabFrames, EndsOnHalt) {
  Stream stream(1ms);
  FrameHandler handler(stream.shared);
  std::atomic<bool> halt{false};
  // Raises halt once three frames have been put; halting ends the loop without setting the
  // session's stop flag.
  std::thread halter([&] {
    while (stream.taken().size() < 3) std::this_thread::sleep_for(1ms);
    halt = true;
  });
  const BgraImage frame = solid(8, 8);
  grab_frames(
      handler,
      [&] {
        stream.session->in_flight = 0;
        return std::optional<BgraView>(view_of(frame));
      },
      [] { return true; }, halt);
  halter.join();
  EXPECT_GE(stream.taken().size(), 3u);
  EXPECT_FALSE(stream.session->stop_flag.load());
}

}  // namespace
}  // namespace drav_desktop_lib
