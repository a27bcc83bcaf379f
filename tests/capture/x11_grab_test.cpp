// Grabs from a real X server (run under xvfb-run, no window manager): windows of known colours
// made with plain Xlib, grabbed as screen rectangles and as windows.
// GoogleTest before Xlib: Xlib's macros (None, Bool) would break its templates.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capture/grab.hpp"
#include "capture/sources.hpp"

namespace drav_desktop_lib {
namespace {

// Replaces Xlib's default error handler, which exits the process, so requests on destroyed or
// invalid windows only fail.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Colour {
  std::uint8_t r, g, b;
};

// Packs the colour as 0xRRGGBB, the pixel layout these tests expect of the default visual.
unsigned long pixel_of(Colour c) {
  return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) | c.b;
}

class X11GrabTest : public testing::Test {
 protected:
  // One connection serves the whole suite; if it cannot be opened display_ stays null and SetUp
  // skips every test.
  static void SetUpTestSuite() {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no X display: run under xvfb-run";
    XSetErrorHandler(ignore_errors);
  }
  static void TearDownTestSuite() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  void SetUp() override {
    if (display_ == nullptr) GTEST_SKIP();
    // A fresh capture per test, so no state carries from one test's grabs into the next.
    capture_ = make_gdi_capture();
  }
  // Destroys this test's windows, and XSync makes sure the server has done so before the next test
  // draws.
  void TearDown() override {
    for (Window w : windows_) XDestroyWindow(display_, w);
    XSync(display_, False);
  }

  // An override-redirect window (placed exactly, no window manager involved), mapped and
  // painted with its background colour before this returns.
  Window make_window(int x, int y, int w, int h, Colour colour, bool map = true) {
    XSetWindowAttributes a{};
    a.background_pixel = pixel_of(colour);
    a.override_redirect = True;
    // Exposure events let show wait until the server has painted the window.
    a.event_mask = ExposureMask;
    const Window win =
        XCreateWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
    windows_.push_back(win);
    if (map)
      show(win);
    else
      XSync(display_, False);  // the grabs use a connection of their own
    return win;
  }

  void show(Window win) {
    XMapRaised(display_, win);
    XEvent e;
    // Blocks until this window's first Expose arrives, by which time the server has painted its
    // background.
    XWindowEvent(display_, win, ExposureMask, &e);
    XSync(display_, False);
  }

  // Draws a solid rectangle into the window and syncs so the capture's separate connection sees
  // the new pixels.
  void fill(Window win, int x, int y, int w, int h, Colour colour) {
    GC gc = XCreateGC(display_, win, 0, nullptr);
    XSetForeground(display_, gc, pixel_of(colour));
    XFillRectangle(display_, win, gc, x, y, w, h);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  // The rectangle is left, top, right, bottom in root coordinates.
  static CaptureTarget screen(int left, int top, int right, int bottom) {
    CaptureTarget t;
    t.screen = {left, top, right, bottom};
    return t;
  }
  static CaptureTarget window(Window w) {
    CaptureTarget t;
    t.is_window = true;
    t.window = w;
    return t;
  }

  static Display* display_;
  GdiCaptureHandle capture_;
  std::vector<Window> windows_;
};

Display* X11GrabTest::display_ = nullptr;

// Counts the pixels of an area that differ from the colour (alpha must be 255 everywhere).
int mismatches(const BgraImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
               Colour c) {
  int bad = 0;
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) {
      // Rows are laid out one after another, 4 bytes per pixel; the index is formed as size_t.
      const std::uint8_t* p = image.bytes.data() + (std::size_t{y} * image.width + x) * 4;
      // Bytes come in B, G, R, A order, and any alpha other than 255 counts as a mismatch.
      if (p[0] != c.b || p[1] != c.g || p[2] != c.r || p[3] != 255) ++bad;
    }
  return bad;
}

int mismatches(const BgraImage& image, Colour c) {
  return mismatches(image, 0, 0, image.width, image.height, c);
}

constexpr Colour kBlue{0x33, 0x66, 0xCC};
constexpr Colour kYellow{0xEE, 0xDD, 0x11};
constexpr Colour kRed{0xFF, 0x00, 0x00};
constexpr Colour kBlack{0, 0, 0};

TEST_F(X11GrabTest, ScreenRectangleShowsTheWindowUnderIt) {
  make_window(50, 40, 200, 150, kBlue);
  // 250 - 50 = 200 wide and 190 - 40 = 150 high, exactly the window's area.
  const auto image = grab_source(*capture_, screen(50, 40, 250, 190), false);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 200u);
  EXPECT_EQ(image->height, 150u);
  EXPECT_EQ(image->bytes.size(), 200u * 150 * 4);
  EXPECT_EQ(mismatches(*image, kBlue), 0);
}

TEST_F(X11GrabTest, ScreenRectangleWithNoAreaGivesNone) {
  // A zero-width rectangle and an inverted one both give no image.
  EXPECT_FALSE(grab_source(*capture_, screen(10, 10, 10, 50), false).has_value());
  EXPECT_FALSE(grab_source(*capture_, screen(10, 50, 20, 10), false).has_value());
}

TEST_F(X11GrabTest, ScreenRectangleBeyondTheRootIsBlackThere) {
  make_window(600, 440, 40, 40, kYellow);  // the bottom-right corner of the 640 x 480 screen
  // 80 x 60 requested at (600, 440), but the screen ends at 640 x 480, so only the top-left 40 x
  // 40 holds screen content and the rest must be black.
  const auto image = grab_source(*capture_, screen(600, 440, 680, 500), false);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->width, 80u);
  ASSERT_EQ(image->height, 60u);
  EXPECT_EQ(mismatches(*image, 0, 0, 40, 40, kYellow), 0);
  EXPECT_EQ(mismatches(*image, 40, 0, 80, 60, kBlack), 0);
  EXPECT_EQ(mismatches(*image, 0, 40, 40, 60, kBlack), 0);
}

TEST_F(X11GrabTest, WindowGivesItsOwnPictureEvenWhenCovered) {
  const Window under = make_window(300, 50, 120, 90, kBlue);
  // Overlaps the right 80 columns and the bottom 70 rows of under, yet under's own grab shows none
  // of it.
  make_window(340, 70, 120, 90, kYellow);  // covers the right part of `under`
  const auto image = grab_source(*capture_, window(under), false);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 120u);
  EXPECT_EQ(image->height, 90u);
  EXPECT_EQ(mismatches(*image, kBlue), 0);

  // Contents drawn after the first grab show in the next one.
  fill(under, 0, 0, 10, 10, kRed);
  const auto again = grab_source(*capture_, window(under), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(mismatches(*again, 0, 0, 10, 10, kRed), 0);
  EXPECT_EQ(mismatches(*again, 10, 10, 120, 90, kBlue), 0);
}

TEST_F(X11GrabTest, WindowIsCroppedToItsDeclaredFrame) {
  // A client-side-decorated window: 7 invisible pixels left, right and bottom, 0 on top.
  const Window w = make_window(20, 250, 160, 100, kBlue);
  const long extents[4] = {7, 7, 0, 7};  // left, right, top, bottom
  // _GTK_FRAME_EXTENTS is set as four 32-bit CARDINAL values.
  XChangeProperty(display_, w, XInternAtom(display_, "_GTK_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(extents), 4);
  fill(w, 0, 0, 7, 100, kRed);    // the left margin
  fill(w, 153, 0, 7, 100, kRed);  // the right margin
  fill(w, 0, 93, 160, 7, kRed);   // the bottom margin
  fill(w, 7, 0, 1, 1, kYellow);   // the frame's own first pixel

  const auto bounds = window_bounds(*capture_, w);
  ASSERT_TRUE(bounds.has_value());
  // Left 20 + 7 = 27, top 250 + 0, right 20 + 160 - 7 = 173, bottom 250 + 100 - 7 = 343.
  EXPECT_EQ(*bounds, (ScreenRect{27, 250, 173, 343}));

  const auto image = grab_source(*capture_, window(w), false);
  ASSERT_TRUE(image.has_value());
  // 173 - 27 = 146 wide and 343 - 250 = 93 high: the margins are cut off.
  EXPECT_EQ(image->width, 146u);
  EXPECT_EQ(image->height, 93u);
  // The grab's first pixel is the yellow pixel at (7, 0) in the window, proving the crop starts at
  // the left extent.
  EXPECT_EQ(mismatches(*image, 0, 0, 1, 1, kYellow), 0);
  EXPECT_EQ(mismatches(*image, 1, 0, 146, 93, kBlue), 0);
}

TEST_F(X11GrabTest, TranslucentWindowIsGrabbedOpaque) {
  XVisualInfo info{};
  if (!XMatchVisualInfo(display_, DefaultScreen(display_), 32, TrueColor, &info))
    GTEST_SKIP() << "no 32-bit visual";
  XSetWindowAttributes a{};
  a.colormap = XCreateColormap(display_, DefaultRootWindow(display_), info.visual, AllocNone);
  // A background with half alpha on a 32-bit visual; the grab must give its colour with alpha 255.
  a.background_pixel = 0x80112233;  // alpha 0x80
  a.border_pixel = 0;
  a.override_redirect = True;
  a.event_mask = ExposureMask;
  const Window w =
      XCreateWindow(display_, DefaultRootWindow(display_), 400, 300, 64, 48, 0, 32, InputOutput, info.visual,
                    CWColormap | CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWEventMask, &a);
  windows_.push_back(w);
  show(w);
  const auto image = grab_source(*capture_, window(w), false);
  XFreeColormap(display_, a.colormap);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(mismatches(*image, Colour{0x11, 0x22, 0x33}), 0);
}

TEST_F(X11GrabTest, HiddenWindowGivesTwoByTwoZeros) {
  // Created but not mapped, so the first round grabs a window that was never shown.
  const Window w = make_window(10, 10, 50, 50, kBlue, false);
  for (int round = 0; round < 2; ++round) {  // never mapped, then mapped and unmapped again
    const auto image = grab_source(*capture_, window(w), false);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 2u);
    // The unmapped window gives a 2 x 2 image of sixteen zero bytes, alpha included.
    EXPECT_EQ(image->bytes, std::vector<std::uint8_t>(16, 0));
    show(w);
    XUnmapWindow(display_, w);
    XSync(display_, False);
  }
}

TEST_F(X11GrabTest, GoneWindowGivesNoneAndTheContextStaysUsable) {
  const Window w = make_window(10, 10, 50, 50, kBlue);
  ASSERT_TRUE(grab_source(*capture_, window(w), false).has_value());
  XDestroyWindow(display_, w);
  // The window is already destroyed, so it is dropped from the list TearDown destroys.
  windows_.clear();
  XSync(display_, False);
  EXPECT_FALSE(grab_source(*capture_, window(w), false).has_value());
  EXPECT_FALSE(window_bounds(*capture_, w).has_value());
  // Handle 0 and a handle above the 32 bits an X id can hold also give no image.
  EXPECT_FALSE(grab_source(*capture_, window(0), false).has_value());
  EXPECT_FALSE(grab_source(*capture_, window(WindowHandle{1} << 40), false).has_value());

  // After those failures, the same capture still grabs a new window correctly.
  make_window(10, 10, 50, 50, kYellow);
  const auto image = grab_source(*capture_, screen(10, 10, 60, 60), false);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(mismatches(*image, kYellow), 0);
}

TEST_F(X11GrabTest, GrabsOfChangingSizesReuseTheBufferCorrectly) {
  const Window small = make_window(100, 100, 30, 20, kRed);
  // Two rounds alternate a full-screen grab with a 30 x 20 window grab, so each grab follows one
  // of a different size.
  for (int round = 0; round < 2; ++round) {
    const auto whole = grab_source(*capture_, screen(0, 0, 640, 480), false);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(mismatches(*whole, 100, 100, 130, 120, kRed), 0);
    const auto part = grab_source(*capture_, window(small), false);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->width, 30u);
    EXPECT_EQ(mismatches(*part, kRed), 0);
  }
}

TEST_F(X11GrabTest, CursorIsDrawnWithItsHotspotOnThePointer) {
  const Window w = make_window(100, 200, 60, 40, kBlue);
  // A solid red 16 x 16 cursor with its hotspot at (5, 3), shown while the pointer is over w.
  const Pixmap bits = XCreatePixmap(display_, w, 16, 16, 1);
  GC gc = XCreateGC(display_, bits, 0, nullptr);
  XSetForeground(display_, gc, 1);
  XFillRectangle(display_, bits, gc, 0, 0, 16, 16);
  XFreeGC(display_, gc);
  XColor red{}, black{};
  red.red = 0xFFFF;
  const Cursor cursor = XCreatePixmapCursor(display_, bits, bits, &red, &black, 5, 3);
  XDefineCursor(display_, w, cursor);
  // The pointer at (105, 203) minus the hotspot (5, 3) puts the cursor's top-left at (100, 200),
  // the grabbed rectangle's origin, so the red square lands at (0, 0) in the image.
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 105, 203);
  XSync(display_, False);

  const auto plain = grab_source(*capture_, screen(100, 200, 160, 240), false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(mismatches(*plain, kBlue), 0) << "no cursor unless asked";

  const auto shot = grab_source(*capture_, screen(100, 200, 160, 240), true);
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(mismatches(*shot, 0, 0, 16, 16, kRed), 0);
  EXPECT_EQ(mismatches(*shot, 16, 0, 60, 40, kBlue), 0);
  EXPECT_EQ(mismatches(*shot, 0, 16, 16, 40, kBlue), 0);

  // The window also starts at (100, 200), so in a window grab the cursor falls at the same (0, 0).
  const auto of_window = grab_source(*capture_, window(w), true);
  ASSERT_TRUE(of_window.has_value());
  EXPECT_EQ(mismatches(*of_window, 0, 0, 16, 16, kRed), 0);
  EXPECT_EQ(mismatches(*of_window, 16, 16, 60, 40, kBlue), 0);

  XUndefineCursor(display_, w);
  XFreeCursor(display_, cursor);
  XFreePixmap(display_, bits);
}

TEST(X11GrabWithoutDisplay, EveryGrabGivesNone) {
  // DISPLAY is saved and put back right after the capture is made, so no other test sees the
  // changed value.
  const char* saved = std::getenv("DISPLAY");
  const std::string previous = saved != nullptr ? saved : "";
  setenv("DISPLAY", ":4095", 1);  // no server listens there
  auto capture = make_gdi_capture();
  if (saved != nullptr)
    setenv("DISPLAY", previous.c_str(), 1);
  else
    unsetenv("DISPLAY");
  // Making the capture succeeds without a server; only its grabs and bounds fail.
  ASSERT_NE(capture, nullptr);
  CaptureTarget t;
  t.screen = {0, 0, 10, 10};
  EXPECT_FALSE(grab_source(*capture, t, true).has_value());
  EXPECT_FALSE(window_bounds(*capture, 1).has_value());
}

}  // namespace
TEST_F(X11GrabTest, MonitorsAreReadAfreshAtEachCall) {
  // The screen under test is one 640 x 480 screen at the origin.
  const auto before = list_monitors();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].rect, (ScreenRect{0, 0, 640, 480}));
  EXPECT_TRUE(before[0].primary) << "no output is primary: the one at the origin is";

  // Splits the screen into two 320 x 480 monitors with xrandr's --setmonitor, so the next read can
  // be checked against the new layout.
  ASSERT_EQ(std::system("xrandr --setmonitor left 320/100x480/100+0+0 none >/dev/null 2>&1 && "
                        "xrandr --setmonitor right 320/100x480/100+320+0 none >/dev/null 2>&1"),
            0);
  const auto split = list_monitors();
  // The monitors are deleted before any assertion, so a failing check leaves no extra monitors
  // behind for later tests.
  std::system("xrandr --delmonitor left >/dev/null 2>&1; xrandr --delmonitor right >/dev/null 2>&1");
  ASSERT_GE(split.size(), 2u);
  std::vector<ScreenRect> rects;
  for (const auto& monitor : split) rects.push_back(monitor.rect);
  // The right half must appear among the monitors, and exactly one of them may be primary.
  EXPECT_NE(std::ranges::find(rects, ScreenRect{320, 0, 640, 480}), rects.end());
  EXPECT_EQ(std::ranges::count_if(split, &MonitorEntry::primary), 1);
}

}  // namespace drav_desktop_lib
