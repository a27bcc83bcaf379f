// The top-level windows and their properties as a real X server (xvfb-run, no window
// manager) reports them: the root's children without a window manager, the client list of
// one that vouches for itself, and what is recorded of each window.
// GoogleTest before Xlib: Xlib's macros (None, Bool) would break its templates.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "capture/sources.hpp"

namespace drav_desktop_lib {
namespace {

// Installed as the Xlib error handler so that a request on a window or property that is gone only
// produces an error event, which returning 0 discards, instead of Xlib's default handler ending
// the test process.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// One display connection is shared by the whole suite; each test gets its own capture handle, and
// every window a test makes is recorded in windows_ so that TearDown can destroy it.
class X11SourcesTest : public testing::Test {
 protected:
  // The ASSERT here only returns from this static function, leaving display_ null; SetUp then
  // skips every test instead of calling Xlib with no display.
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
    capture_ = make_gdi_capture();
  }
  // Deletes the three root properties set by pretend_window_manager and the client-list test, so
  // the next test again sees a root with no window manager, then destroys this test's windows and
  // syncs before the next test starts.
  void TearDown() override {
    const Window root = DefaultRootWindow(display_);
    for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"})
      XDeleteProperty(display_, root, atom(name));
    for (Window w : windows_) XDestroyWindow(display_, w);
    XSync(display_, False);
  }

  // Passing False for only_if_exists creates the atom when it is new, so a name never yet interned
  // still gets a usable atom.
  static Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // Each window is a direct child of the root; XMapRaised puts a mapped window on top of the
  // stacking order, so windows made later lie above earlier ones. The XSync makes the server
  // process the requests before the code under test queries it.
  Window make_window(int x, int y, int w, int h, bool map = true, bool override_redirect = false) {
    XSetWindowAttributes a{};
    a.override_redirect = override_redirect ? True : False;
    const Window win = XCreateWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect, &a);
    windows_.push_back(win);
    if (map) XMapRaised(display_, win);
    XSync(display_, False);
    return win;
  }

  // Xlib passes format-32 property data as an array of C long even where long is 64 bits, hence
  // the vector of long; the count is in elements, and PropModeReplace overwrites any earlier
  // value.
  void set_words(Window w, const char* name, Atom type, std::vector<long> words) {
    XChangeProperty(display_, w, atom(name), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(words.data()), static_cast<int>(words.size()));
    XSync(display_, False);
  }
  // Format 8 with the string's own length: the bytes are stored as given, without a terminating
  // zero.
  void set_text(Window w, const char* name, Atom type, const std::string& text) {
    XChangeProperty(display_, w, atom(name), type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    XSync(display_, False);
  }

  // Lays out what a window manager puts on the root: a check window naming itself.
  Window pretend_window_manager() {
    // Never mapped, so the check window is not among the root's viewable children.
    const Window check = make_window(0, 0, 1, 1, /*map=*/false);
    set_words(check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
    set_words(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
    return check;
  }

  // Only the handles, in the order list_top_level_windows returns them.
  std::vector<WindowHandle> listed_handles() {
    std::vector<WindowHandle> handles;
    for (const TopLevelWindow& w : list_top_level_windows(*capture_)) handles.push_back(w.handle);
    return handles;
  }

  static Display* display_;
  GdiCaptureHandle capture_;
  std::vector<Window> windows_;
};

Display* X11SourcesTest::display_ = nullptr;

// Of the four children, the unmapped one and the override-redirect one are expected to be left
// out; raising bottom afterwards must flip the order of the other two.
TEST_F(X11SourcesTest, WithoutWindowManagerTheViewableChildrenTopMostFirst) {
  const Window bottom = make_window(0, 0, 100, 100);
  const Window top = make_window(10, 10, 100, 100);
  make_window(20, 20, 100, 100, /*map=*/false);
  make_window(30, 30, 100, 100, /*map=*/true, /*override_redirect=*/true);
  EXPECT_EQ(listed_handles(), (std::vector<WindowHandle>{top, bottom}));
  XRaiseWindow(display_, bottom);
  XSync(display_, False);
  EXPECT_EQ(listed_handles(), (std::vector<WindowHandle>{bottom, top}));
}

// The three windows stay unmapped, yet the client lists name them, so they are listed even though
// not viewable.
TEST_F(X11SourcesTest, AWindowManagerThatVouchesForItselfGivesItsClientList) {
  const Window a = make_window(0, 0, 100, 100, /*map=*/false);
  const Window b = make_window(0, 0, 100, 100, /*map=*/false);
  const Window c = make_window(0, 0, 100, 100, /*map=*/false);
  const Window root = DefaultRootWindow(display_);
  const Window check = pretend_window_manager();
  // The list holds c then a and is expected back as a, c: reversed.
  set_words(root, "_NET_CLIENT_LIST", XA_WINDOW, {static_cast<long>(c), static_cast<long>(a)});
  EXPECT_EQ(listed_handles(), (std::vector<WindowHandle>{a, c})) << "the plain list, newest first";
  // Once a stacking list exists it is used instead of the plain list, again reversed: the property
  // lists a, b, c and the result is c, b, a.
  set_words(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW,
            {static_cast<long>(a), static_cast<long>(b), static_cast<long>(c)});
  EXPECT_EQ(listed_handles(), (std::vector<WindowHandle>{c, b, a})) << "the stacking list, top-most first";

  // A window manager gone leaves its lists behind, stale: the root's children count.
  set_words(check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {0});
  // Every child of the root here, the check window included, is unmapped, so the fallback finds
  // nothing.
  EXPECT_EQ(listed_handles(), std::vector<WindowHandle>{});
}

TEST_F(X11SourcesTest, RecordsTheWindowsProperties) {
  const Window owner = make_window(0, 0, 50, 50);
  const Window w = make_window(40, 30, 200, 120);
  set_text(w, "_NET_WM_NAME", atom("UTF8_STRING"), "Caf\xC3\xA9");
  set_text(w, "WM_NAME", XA_STRING, "Caf\xE9");
  set_words(w, "_NET_WM_WINDOW_TYPE", XA_ATOM,
            {static_cast<long>(atom("_DRAV_TEST_UNKNOWN_TYPE")),
             static_cast<long>(atom("_NET_WM_WINDOW_TYPE_UTILITY"))});
  set_words(w, "_NET_WM_STATE", XA_ATOM, {static_cast<long>(atom("_NET_WM_STATE_SKIP_TASKBAR"))});
  set_words(w, "_NET_WM_DESKTOP", XA_CARDINAL, {2});
  set_words(w, "_NET_WM_PID", XA_CARDINAL, {1});  // a client may state any pid
  set_words(w, "WM_STATE", atom("WM_STATE"), {1, 0});
  XSetTransientForHint(display_, w, owner);
  XSync(display_, False);

  // Other top-level windows may be present, so the window is looked up by handle rather than by
  // position.
  const auto windows = list_top_level_windows(*capture_);
  const auto found = std::find_if(windows.begin(), windows.end(), [&](auto& t) { return t.handle == w; });
  ASSERT_NE(found, windows.end());
  const WindowProperties& p = found->properties;
  EXPECT_TRUE(p.viewable);
  EXPECT_EQ(p.wm_state, 1u);
  EXPECT_EQ(p.net_wm_state, std::vector<std::string>{"_NET_WM_STATE_SKIP_TASKBAR"});
  EXPECT_EQ(p.desktop, 2u);
  // No _NET_CURRENT_DESKTOP was set on the root, so no current desktop is recorded.
  EXPECT_EQ(p.current_desktop, std::nullopt);
  EXPECT_EQ(p.transient_for, owner);
  // The interned test atom is not a known window type and comes back as an empty string in its
  // place; the known one keeps its name.
  EXPECT_EQ(p.window_type, (std::vector<std::string>{"", "_NET_WM_WINDOW_TYPE_UTILITY"}));
  EXPECT_EQ(p.net_wm_name, "Caf\xC3\xA9");
  ASSERT_TRUE(p.wm_name.has_value());
  EXPECT_EQ(p.wm_name->bytes, "Caf\xE9");
  EXPECT_EQ(p.wm_name->encoding, TextProperty::Encoding::latin1);
  EXPECT_EQ(p.client_pid, static_cast<std::uint32_t>(getpid())) << "the server's word, not the client's";
  EXPECT_EQ(p.net_wm_pid, 1u);
  // ScreenRect holds edges, not a size: x 40 plus width 200 gives 240, y 30 plus height 120 gives
  // 150.
  EXPECT_EQ(p.bounds, (ScreenRect{40, 30, 240, 150}));
  char self[4096] = {};
  // readlink writes no terminating zero, so the buffer is zeroed and one byte is kept back for it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(p.executable, std::string(self));

  // Nothing of this process is listed: the screen alone.
  const auto sources = list_capture_sources(default_thumb_width);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].id, "screen:0");
  EXPECT_EQ((std::pair{sources[0].width, sources[0].height}), (std::pair{640u, 480u}));
  ASSERT_TRUE(sources[0].thumb.has_value());
  EXPECT_TRUE(sources[0].thumb->starts_with("data:image/jpeg;base64,/9j/"));
}

}  // namespace
}  // namespace drav_desktop_lib
