// The live capture and the video side against a real X server (run under xvfb-run, no window
// manager): frames come when a window's or the screen's content changes, the pointer's moves
// count, a closed window ends the stream with the end message.
// GoogleTest before Xlib: Xlib's macros (None, Bool) would break its templates.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "capture/live_capture.hpp"
#include "capture/shared_source.hpp"
#include "capture/video.hpp"

namespace drav_desktop_lib {
namespace {

using namespace std::chrono_literals;

// Installed as the process-wide X error handler in SetUpTestSuite. Returning 0 stops Xlib's
// default handler, which prints and exits, from running. Errors from requests that race a resize,
// or that touch a destroyed window, are then dropped instead of ending the test binary.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Signed ints, so the differences taken in near() can go negative without wrapping.
struct Rgb {
  int r, g, b;
};

// The colour at the centre of a JPEG frame.
std::optional<Rgb> centre_colour(const std::vector<std::uint8_t>& jpeg) {
  // Decodes the whole frame to packed RGB (pitch 0 means width * 3) and reads one pixel. Any
  // failure of the header or the decode leaves the optional empty, and so does an empty buffer
  // such as the end message.
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colours = 0;
  std::optional<Rgb> colour;
  if (tjDecompressHeader3(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                          &subsampling, &colours) == 0) {
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    if (tjDecompress2(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), width, 0,
                      height, TJPF_RGB, 0) == 0) {
      // Integer halves pick the pixel just below and right of the true centre on even sides. For
      // 200 x 120 that is row 60, column 100: offset (60 * 200 + 100) * 3 = 36300. For a 2 x 2
      // frame it is offset 9, the bottom-right pixel.
      const std::uint8_t* p = rgb.data() + (std::size_t(height / 2) * width + width / 2) * 3;
      colour = Rgb{p[0], p[1], p[2]};
    }
  }
  // The handle is freed on every path, whether or not the decode succeeded.
  tjDestroy(decoder);
  return colour;
}

// A tolerance of 8 per channel absorbs the JPEG's rounding of a flat colour. An empty optional
// never matches, so an undecodable or empty frame is never taken for a colour.
bool near(std::optional<Rgb> got, Rgb want) {
  return got && std::abs(got->r - want.r) <= 8 && std::abs(got->g - want.g) <= 8 &&
         std::abs(got->b - want.b) <= 8;
}

// Builds a predicate for Recorder::wait_for. The colour is captured by value, so the lambda
// outlives the argument.
auto coloured(Rgb colour) {
  return [colour](const std::vector<std::uint8_t>& jpeg) { return near(centre_colour(jpeg), colour); };
}

constexpr Rgb blue{0x33, 0x66, 0xCC};
constexpr Rgb yellow{0xEE, 0xDD, 0x11};

// Packs the colour as 0xRRGGBB, so blue becomes 0x3366CC.
unsigned long pixel_of(Rgb c) { return (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b; }

// A stream whose page acknowledges every frame at once, unless told not to.
struct Recorder {
  // The callback runs on whichever thread delivers frames. It stores a copy of the bytes and the
  // arrival time under the mutex, so frames[i] and times[i] always belong together. Zeroing
  // in_flight acts as the page acknowledging at once, so the sender never holds a frame back. The
  // lambda captures this, so the Recorder must outlive every stream or capture that uses `shared`.
  Recorder(std::uint32_t fps = 30, bool acknowledging = true) {
    session = std::make_shared<CaptureSession>();
    shared = std::make_shared<FrameHandlerShared>(
        frame_interval(fps), session,
        [this, acknowledging](std::span<const std::uint8_t> bytes) {
          std::lock_guard lock(mutex);
          frames.emplace_back(bytes.begin(), bytes.end());
          times.push_back(std::chrono::steady_clock::now());
          if (acknowledging) session->in_flight = 0;
          arrived.notify_all();
          return true;
        },
        1080, 90);
  }
  // Waits for a frame (beyond the first `seen`) that matches.
  template <typename Match>
  bool wait_for(std::size_t seen, Match match, std::chrono::milliseconds timeout = 5s) {
    // The predicate is re-checked on every notify and starts at index `seen`, so frames from
    // before the caller's snapshot never satisfy it. It returns false on timeout. `match` runs
    // with the mutex held, so it must not call count(), last() or count_between(), or it would
    // deadlock.
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, timeout, [&] {
      for (std::size_t i = seen; i < frames.size(); ++i)
        if (match(frames[i])) return true;
      return false;
    });
  }
  // A snapshot only: more frames may arrive as soon as the lock is released.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  // Frames that arrived between the two times.
  std::size_t count_between(std::chrono::steady_clock::time_point from,
                            std::chrono::steady_clock::time_point to) {
    // The interval is half-open, from `from` up to but not including `to`.
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(times.begin(), times.end(), [&](auto at) { return at >= from && at < to; }));
  }
  // An empty result means either that nothing has arrived or that the last frame was the empty end
  // message. The tests read it only after a frame has been seen.
  std::vector<std::uint8_t> last() {
    std::lock_guard lock(mutex);
    return frames.empty() ? std::vector<std::uint8_t>{} : frames.back();
  }
  std::shared_ptr<CaptureSession> session;
  std::shared_ptr<FrameHandlerShared> shared;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::chrono::steady_clock::time_point> times;
};

// A window's content changing colour `rate` times a second, from a connection of its own, as
// a video or a game would, until it is destroyed.
class Animation {
 public:
  // `rate` must be positive: 20 gives a period of 50000 µs, and 0 would divide by zero. The thread
  // is started in the body, after running_ is already initialised, so run() always sees true at
  // first.
  Animation(Window window, int rate) : window_(window), period_(std::chrono::microseconds(1'000'000 / rate)) {
    thread_ = std::thread([this] { run(); });
  }
  // The loop may sleep up to one period before it sees the flag. Each test ends its Animation
  // before TearDown destroys the window.
  ~Animation() {
    running_ = false;
    thread_.join();
  }

 private:
  // The thread opens its own connection because the fixture's Display is used by the main thread.
  // If no display opens, the thread just ends. Even ticks paint blue and odd ticks paint yellow. A
  // 4000 x 4000 fill covers every size the window takes during the resize storms. XSync makes each
  // fill reach the server before the sleep, so the rate is the rate of real changes.
  void run() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    GC gc = XCreateGC(display, window_, 0, nullptr);
    for (int i = 0; running_; ++i) {
      XSetForeground(display, gc, pixel_of(i % 2 ? yellow : blue));
      XFillRectangle(display, window_, gc, 0, 0, 4000, 4000);
      XSync(display, False);
      std::this_thread::sleep_for(period_);
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
  }
  const Window window_;
  const std::chrono::microseconds period_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The two server setups are told apart in SetUp: the same fixture runs on a server with Damage,
// and its FallbackCaptureTest subclass runs on one without it.
class LiveCaptureTest : public testing::Test {
 protected:
  // One connection serves the whole suite. If it is null, SetUp skips every test.
  static void SetUpTestSuite() {
    display_ = XOpenDisplay(nullptr);
    XSetErrorHandler(ignore_errors);
  }
  static void TearDownTestSuite() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // There are four cases. With Damage, LiveCaptureTest runs and FallbackCaptureTest skips. Without
  // Damage, it is the other way round.
  void SetUp() override {
    if (display_ == nullptr) GTEST_SKIP() << "no X display: run under xvfb-run";
    int opcode = 0, event = 0, error = 0;
    const bool damage = XQueryExtension(display_, "DAMAGE", &opcode, &event, &error);
    // The fallback's tests run on a server started without Damage, the others on one with it.
    const bool fallback = std::string_view(testing::UnitTest::GetInstance()->current_test_suite()->name()) ==
                          "FallbackCaptureTest";
    if (damage == fallback) GTEST_SKIP() << (damage ? "the server has Damage" : "the server lacks Damage");
  }
  // Destroys only the windows still listed: destroy() removes its window from the list, so nothing
  // is destroyed twice.
  void TearDown() override {
    for (Window w : windows_) XDestroyWindow(display_, w);
    XSync(display_, False);
  }

  // override_redirect keeps any window manager from delaying the map or moving the window.
  // Blocking until the first Expose means the window is viewable and painted with its background
  // before the test starts capturing it.
  Window make_window(int x, int y, int w, int h, Rgb colour) {
    XSetWindowAttributes a{};
    a.background_pixel = pixel_of(colour);
    a.override_redirect = True;
    a.event_mask = ExposureMask;
    const Window win =
        XCreateWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
    windows_.push_back(win);
    XMapRaised(display_, win);
    XEvent e;
    XWindowEvent(display_, win, ExposureMask, &e);
    XSync(display_, False);
    return win;
  }
  // XSync ensures the drawing has reached the server before the caller waits for a frame that
  // shows it.
  void fill(Window win, Rgb colour) {
    GC gc = XCreateGC(display_, win, 0, nullptr);
    XSetForeground(display_, gc, pixel_of(colour));
    XFillRectangle(display_, win, gc, 0, 0, 4000, 4000);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }
  void destroy(Window win) {
    XDestroyWindow(display_, win);
    std::erase(windows_, win);
    XSync(display_, False);
  }
  // A window target. The screen rectangle is left at its default.
  static CaptureTarget window_target(Window w) {
    CaptureTarget t;
    t.is_window = true;
    t.window = w;
    return t;
  }
  // A screen target. is_window keeps its default, which these tests rely on meaning the screen.
  static CaptureTarget screen_target(ScreenRect rect) {
    CaptureTarget t;
    t.screen = rect;
    return t;
  }

  // Storms of 300 resizes 1 ms apart of an animating window: reads that race a resize fail,
  // and each must skip its frame, not end the capture.
  void expect_resizes_keep_the_stream() {
    // stream_video blocks until the stream ends, so it runs on its own thread and is joined after
    // stop_flag is set.
    const Window w = make_window(20, 20, 600, 440, blue);
    Recorder recorder(60);
    std::thread stream([&] {
      stream_video(window_target(w), 60, 1080, 88, recorder.session, recorder.shared->video_channel);
    });
    constexpr int animation_rate = 20;
    {
      Animation animation(w, animation_rate);
      // A first frame must arrive before any storm, so later counts measure recovery, not
      // start-up.
      EXPECT_TRUE(recorder.wait_for(0, [](auto&) { return true; }));
      // A read races a resize in some storms only: three of them.
      for (int storm = 0; storm < 3; ++storm) {
        for (int i = 0; i < 300; ++i) {
          // Every other one shrinks it, so that a read of the size before it falls outside.
          XResizeWindow(display_, w, i % 2 ? 600 - i : 120 + i % 7, i % 2 ? 440 - i / 2 : 90 + i % 5);
          // XFlush sends the request without waiting for a round trip, keeping the 1 ms pacing.
          XFlush(display_);
          std::this_thread::sleep_for(1ms);
        }
        // The settling time is taken only once the server has processed every resize.
        XSync(display_, False);
        const auto settled = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(2s);
        // Within two seconds of the last resize: most of the animation's frames in a second.
        const std::size_t frames = recorder.count_between(settled + 1s, settled + 2s);
        EXPECT_GE(frames, std::size_t{animation_rate} * 6 / 10)
            << "frames in the second second after storm " << storm;
      }
    }
    recorder.session->stop_flag = true;
    stream.join();
    EXPECT_FALSE(recorder.last().empty());  // the page's stop: no end message
  }

  // Three sessions of one window at one rate, size and quality share a capture; a fourth at
  // another quality has its own. A session that stops leaves the others streaming; the window's
  // end ends them all with the end message.
  void expect_sessions_of_one_window_share_a_capture() {
    const Window w = make_window(60, 60, 240, 160, blue);
    Recorder a, b, c, other;
    // Each thread holds its Recorder by reference. They are all joined before this function
    // returns, while the Recorders still exist.
    const auto start = [&](Recorder& recorder, std::uint8_t quality) {
      return std::thread([&recorder, quality, w] {
        stream_video(window_target(w), 30, 1080, quality, recorder.session, recorder.shared->video_channel);
      });
    };
    std::vector<std::thread> streams;
    for (Recorder* recorder : {&a, &b, &c}) streams.push_back(start(*recorder, 88));
    streams.push_back(start(other, 70));
    for (Recorder* recorder : {&a, &b, &c, &other})
      ASSERT_TRUE(recorder->wait_for(0, coloured(blue))) << "every session gets the picture";
    // Two sources: the three sessions at quality 88 share one, and the session at quality 70 has
    // its own.
    EXPECT_EQ(running_sources(), 2u);

    a.session->stop_flag = true;
    streams[0].join();
    // The counts are taken after a's thread has joined, so the yellow frames awaited next arrive
    // after a left.
    const std::size_t b_seen = b.count(), c_seen = c.count();
    fill(w, yellow);
    EXPECT_TRUE(b.wait_for(b_seen, coloured(yellow)));
    EXPECT_TRUE(c.wait_for(c_seen, coloured(yellow)));
    // Still two: a's departure did not stop the capture the other two share.
    EXPECT_EQ(running_sources(), 2u);

    destroy(w);
    for (std::size_t i = 1; i < streams.size(); ++i) streams[i].join();
    for (Recorder* recorder : {&b, &c, &other}) EXPECT_TRUE(recorder->last().empty()) << "the end message";
    // With every session ended, no capture remains running.
    EXPECT_EQ(running_sources(), 0u);
  }

  // Set once per suite. A test that finds it null is skipped before any X call.
  static Display* display_;
  std::vector<Window> windows_;
};

Display* LiveCaptureTest::display_ = nullptr;

TEST_F(LiveCaptureTest, AWindowStreamsItsContentAsItChanges) {
  const Window w = make_window(40, 40, 200, 120, blue);
  // The centre of w is at screen (140, 100), which lies under this yellow window (60..260 by
  // 60..180). A blue centre therefore shows the window's own pixels, not what the screen shows
  // there.
  make_window(60, 60, 200, 120, yellow);  // covers most of it: the window's own picture still shows
  Recorder recorder;
  auto capture = start_live_capture(window_target(w), recorder.shared->frame_interval,
                                    std::make_shared<FrameViewers>(recorder.shared));
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(recorder.wait_for(0, coloured(blue)));

  // The snapshot comes before the fill, so only frames sent after the change can match.
  const std::size_t seen = recorder.count();
  fill(w, yellow);
  EXPECT_TRUE(recorder.wait_for(seen, coloured(yellow)));
}

// The return value of the header call is ignored. On failure the sides stay 0, giving 0 x 0, which
// matches no size awaited here.
ImageSize jpeg_size(const std::vector<std::uint8_t>& jpeg) {
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colours = 0;
  tjDecompressHeader3(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                      &subsampling, &colours);
  tjDestroy(decoder);
  return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Nothing is acknowledged: the blue frame and the yellow frame make two outstanding.
TEST_F(LiveCaptureTest, AChangeWhileTwoFramesAreOutComesOnceOneIsAcknowledged) {
  const Window w = make_window(40, 40, 200, 120, blue);
  Recorder recorder(60, /*acknowledging=*/false);
  auto capture = start_live_capture(window_target(w), recorder.shared->frame_interval,
                                    std::make_shared<FrameViewers>(recorder.shared));
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(recorder.wait_for(0, coloured(blue)));
  fill(w, yellow);
  ASSERT_TRUE(recorder.wait_for(1, coloured(yellow)));
  // The 300 ms wait shows that this change is held back while two frames are out.
  fill(w, blue);  // two frames out: held back
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(recorder.count(), 2u);

  // Dropping in_flight from 2 to 1 stands for one acknowledgement. The held change must then
  // arrive within a second.
  recorder.session->in_flight = 1;  // the page acknowledges one
  EXPECT_TRUE(recorder.wait_for(2, coloured(blue), 1s));
}

TEST_F(LiveCaptureTest, AWindowThatChangesSizeStreamsAtItsNewSize) {
  const Window w = make_window(40, 40, 200, 120, blue);
  Recorder recorder;
  auto capture = start_live_capture(window_target(w), recorder.shared->frame_interval,
                                    std::make_shared<FrameViewers>(recorder.shared));
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(recorder.wait_for(0, [](auto& jpeg) { return jpeg_size(jpeg) == ImageSize{200, 120}; }));
  const std::size_t seen = recorder.count();
  // The capture was started at 200 x 120 and must follow the new size without being restarted.
  XResizeWindow(display_, w, 300, 160);
  XSync(display_, False);
  EXPECT_TRUE(recorder.wait_for(seen, [](auto& jpeg) { return jpeg_size(jpeg) == ImageSize{300, 160}; }));
}

TEST_F(LiveCaptureTest, AnAnimatingWindowResizedInQuickSuccessionStreamsAtItsRateAfterwards) {
  expect_resizes_keep_the_stream();
}

TEST_F(LiveCaptureTest, AStillScreenGivesNoNewFramesUntilSomethingChanges) {
  Recorder recorder(60);
  const ScreenRect rect{300, 200, 500, 400};
  auto capture = start_live_capture(screen_target(rect), recorder.shared->frame_interval,
                                    std::make_shared<FrameViewers>(recorder.shared));
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(recorder.wait_for(0, [](auto&) { return true; }));
  // The wait lets any start-up frames arrive before the baseline is taken. The 500 ms after it
  // must add none.
  std::this_thread::sleep_for(300ms);
  const std::size_t still = recorder.count();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorder.count(), still);

  make_window(300, 200, 200, 200, yellow);  // a window appears on that part of the screen
  EXPECT_TRUE(recorder.wait_for(still, coloured(yellow)));
}

TEST_F(LiveCaptureTest, AMonitorStaysStillWhileAnotherOneChanges) {
  // The left and right halves of the screen as two monitors; the right one animates.
  const ScreenRect left{0, 0, 320, 480};
  // The animated window lies outside `left`, so its changes must not count as changes of that
  // monitor.
  const Window elsewhere = make_window(400, 100, 150, 150, blue);
  Recorder recorder(30);
  std::thread stream([&] {
    stream_video(screen_target(left), 30, 1080, 88, recorder.session, recorder.shared->video_channel);
  });
  std::size_t still_frames = 0;
  {
    Animation animation(elsewhere, 20);
    EXPECT_TRUE(recorder.wait_for(0, [](auto&) { return true; }));
    const auto first = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    // The Animation is still running throughout the three-second window counted here.
    still_frames = recorder.count_between(first, first + 3s);
  }
  recorder.session->stop_flag = true;
  stream.join();
  EXPECT_LE(still_frames, 6u) << "at most two a second: the repeats of a still picture";
}

// The window spans 320..480 by 40..160, so the fake move to (400, 100) lands inside it. The
// content does not change, so any new frame comes from the pointer's move alone.
TEST_F(LiveCaptureTest, ThePointerMovingOverTheTargetBringsAFrame) {
  int major = 0, minor = 0, event = 0, error = 0;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) GTEST_SKIP() << "no XTEST";
  const Window w = make_window(320, 40, 160, 120, blue);
  Recorder recorder;
  auto capture = start_live_capture(window_target(w), recorder.shared->frame_interval,
                                    std::make_shared<FrameViewers>(recorder.shared));
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(recorder.wait_for(0, [](auto&) { return true; }));
  std::this_thread::sleep_for(300ms);
  const std::size_t still = recorder.count();
  XTestFakeMotionEvent(display_, DefaultScreen(display_), 400, 100, 0);
  XSync(display_, False);
  EXPECT_TRUE(recorder.wait_for(still, [](auto&) { return true; }));
}

TEST_F(LiveCaptureTest, ClosingTheWindowClosesTheCapture) {
  const Window w = make_window(40, 300, 100, 80, blue);
  Recorder recorder;
  auto capture = start_live_capture(window_target(w), recorder.shared->frame_interval,
                                    std::make_shared<FrameViewers>(recorder.shared));
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(recorder.wait_for(0, [](auto&) { return true; }));
  destroy(w);
  // The capture reports the end through `closed`, which is polled every 10 ms for up to 5 s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!recorder.shared->closed.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(recorder.shared->closed.load());
}

TEST_F(LiveCaptureTest, TheLookupKnowsWhichWindowsExistAndWhoseTheyAre) {
  const Window w = make_window(10, 10, 20, 20, blue);
  WindowLookup windows;
  EXPECT_TRUE(windows.exists(w));
  EXPECT_EQ(windows.process_of(w), static_cast<std::uint32_t>(getpid()));  // no _NET_WM_PID: the server says
  destroy(w);
  // A window that never existed (0, and an arbitrary handle) and a destroyed one are all unknown.
  // The lookup finds no owner for a window that is gone.
  EXPECT_FALSE(windows.exists(w));
  EXPECT_FALSE(windows.exists(0));
  EXPECT_FALSE(windows.exists(static_cast<WindowHandle>(-12)));
  EXPECT_EQ(windows.process_of(w), std::nullopt);
}

TEST_F(LiveCaptureTest, AWindowThatIsGoneCannotBeCaptured) {
  const Window w = make_window(10, 10, 20, 20, blue);
  destroy(w);
  Recorder recorder;
  // Fails at start-up, before any frame is delivered.
  EXPECT_FALSE(start_live_capture(window_target(w), recorder.shared->frame_interval,
                                  std::make_shared<FrameViewers>(recorder.shared)));
  EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(LiveCaptureTest, TheStreamEndsWithTheEndMessageWhenTheWindowCloses) {
  const Window w = make_window(200, 300, 120, 80, yellow);
  Recorder recorder;
  std::thread stream([&] {
    stream_video(window_target(w), 30, 1080, 88, recorder.session, recorder.shared->video_channel);
  });
  ASSERT_TRUE(recorder.wait_for(0, coloured(yellow)));
  destroy(w);
  stream.join();
  // An empty last frame is the end message. The stream also sets stop_flag itself when the window
  // closes.
  EXPECT_TRUE(recorder.last().empty());
  EXPECT_TRUE(recorder.session->stop_flag.load());
}

TEST_F(LiveCaptureTest, TheStreamEndsQuietlyOnStop) {
  const Window w = make_window(200, 300, 120, 80, blue);
  Recorder recorder;
  std::thread stream([&] {
    stream_video(window_target(w), 30, 1080, 88, recorder.session, recorder.shared->video_channel);
  });
  ASSERT_TRUE(recorder.wait_for(0, coloured(blue)));
  recorder.session->stop_flag = true;
  stream.join();
  // A stop from the page sends no end message, so the last frame still holds a picture.
  EXPECT_FALSE(recorder.last().empty());
}

TEST_F(LiveCaptureTest, SessionsOfOneWindowShareOneCapture) {
  expect_sessions_of_one_window_share_a_capture();
}

// Without Damage the live capture cannot start: grabs at the frame rate stream instead.
class FallbackCaptureTest : public LiveCaptureTest {};

// The error text must name Damage, so a caller can tell why the live capture is unavailable.
TEST_F(FallbackCaptureTest, TheLiveCaptureCannotStart) {
  const Window w = make_window(40, 40, 100, 80, blue);
  Recorder recorder;
  const auto capture = start_live_capture(window_target(w), recorder.shared->frame_interval,
                                          std::make_shared<FrameViewers>(recorder.shared));
  ASSERT_FALSE(capture);
  EXPECT_NE(capture.error().find("Damage"), std::string::npos) << capture.error();
}

TEST_F(FallbackCaptureTest, AnAnimatingWindowResizedInQuickSuccessionStreamsAtItsRateAfterwards) {
  expect_resizes_keep_the_stream();
}

TEST_F(FallbackCaptureTest, GrabsStreamAtTheFrameRateUntilTheWindowCloses) {
  const Window w = make_window(200, 100, 160, 90, blue);
  Recorder recorder(20);
  std::thread stream([&] {
    stream_video(window_target(w), 20, 1080, 88, recorder.session, recorder.shared->video_channel);
  });
  ASSERT_TRUE(recorder.wait_for(0, coloured(blue)));
  // A still window is grabbed anew at every tick: 20 a second while the page keeps up.
  const std::size_t before = recorder.count();
  std::this_thread::sleep_for(500ms);
  // At 20 a second, 500 ms is 10 ticks. At least 5 must arrive for a window that does not change
  // at all.
  EXPECT_GE(recorder.count() - before, 5u);
  XUnmapWindow(display_, w);  // as a minimised window: 2 x 2 black frames
  XSync(display_, False);
  ASSERT_TRUE(recorder.wait_for(recorder.count(), [](const std::vector<std::uint8_t>& jpeg) {
    return !jpeg.empty() && near(centre_colour(jpeg), Rgb{0, 0, 0});
  }));
  destroy(w);
  // The fallback also ends its stream itself, with the end message, once the window is gone.
  stream.join();
  EXPECT_TRUE(recorder.last().empty());
  EXPECT_TRUE(recorder.session->stop_flag.load());
}

TEST_F(FallbackCaptureTest, SessionsOfOneWindowShareOneCapture) {
  expect_sessions_of_one_window_share_a_capture();
}

}  // namespace
}  // namespace drav_desktop_lib
