// The window tests over recorded property sets, and the plain parts of the source list:
// ids, the thumbnail box, titles and executable stems.
#include "capture/sources.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace drav_desktop_lib {
namespace {

// The process id handed to apply_window_tests as our own; the cases below expect the
// server-reported client_pid to decide when it is known, and net_wm_pid to count only when
// client_pid is missing.
constexpr std::uint32_t own_pid = 4242;

// An ordinary window of another program, on the current desktop: it is listed.
TopLevelWindow ordinary_window() {
  // A baseline that passes every test: each case below starts from it and changes only what it
  // names, so a rejection can be laid on that change alone.
  TopLevelWindow w;
  w.handle = 0x1c00007;
  WindowProperties& p = w.properties;
  p.viewable = true;
  p.wm_state = 1;
  p.desktop = 0;
  p.current_desktop = 0;
  p.window_type = {"_NET_WM_WINDOW_TYPE_NORMAL"};
  p.net_wm_name = "Notes";
  p.wm_name = TextProperty{"Notes", TextProperty::Encoding::latin1};
  p.client_pid = 1000;
  p.net_wm_pid = 1000;
  // ScreenRect is left, top, right, bottom, so this frame is 650 - 10 = 640 wide and 500 - 20 =
  // 480 high, far above the size limit tested further down.
  p.bounds = ScreenRect{10, 20, 650, 500};
  p.executable = "/usr/bin/notes";
  return w;
}

// One row of the table: change edits the baseline's properties, and failed names the test expected
// to reject the window, or holds nothing when the window must stay listed.
struct WindowCase {
  const char* label;
  std::function<void(WindowProperties&)> change;
  std::optional<WindowTest> failed;  // none: listed
};

TEST(WindowTests, EachTestLeavesOutWhatItShould) {
  using T = WindowTest;
  // The rows are grouped by test. The last group sets several failing properties at once to pin
  // the order in which tests are applied: minimised before owned and tool, title before own
  // process and size, own process before system host.
  const WindowCase cases[] = {
      {"ordinary window", [](WindowProperties&) {}, std::nullopt},
      // visible: mapped by its client
      {"withdrawn, unmapped", [](auto& p) { p.wm_state.reset(), p.viewable = false; }, T::visible},
      {"WM_STATE withdrawn", [](auto& p) { p.wm_state = 0, p.viewable = false; }, T::visible},
      {"normal state in an unmapped frame", [](auto& p) { p.viewable = false; }, std::nullopt},
      {"viewable without WM_STATE (no window manager)", [](auto& p) { p.wm_state.reset(); }, std::nullopt},
      // minimised
      {"WM_STATE iconic", [](auto& p) { p.wm_state = 3, p.viewable = false; }, T::not_minimised},
      {"_NET_WM_STATE_HIDDEN",
       [](auto& p) {
         // The empty first entry shows the hidden state is found anywhere in the list, not only at
         // its head.
         p.net_wm_state = {"", "_NET_WM_STATE_HIDDEN"};
       },
       T::not_minimised},
      {"other states",
       [](auto& p) {
         // A state other than hidden, next to an empty entry, does not count as minimised.
         p.net_wm_state = {"_NET_WM_STATE_FULLSCREEN", ""};
       },
       std::nullopt},
      // cloaked: on another desktop
      {"other desktop", [](auto& p) { p.desktop = 2; }, T::not_cloaked},
      {"every desktop", [](auto& p) { p.desktop = 0xFFFFFFFF, p.current_desktop = 3; }, std::nullopt},
      {"desktop unreadable", [](auto& p) { p.desktop.reset(), p.current_desktop = 3; }, std::nullopt},
      {"current desktop unreadable", [](auto& p) { p.desktop = 2, p.current_desktop.reset(); }, std::nullopt},
      // owned
      {"transient for a window", [](auto& p) { p.transient_for = 0x1c00001; }, T::not_owned},
      // tool windows
      {"utility", [](auto& p) { p.window_type = {"_NET_WM_WINDOW_TYPE_UTILITY"}; }, T::not_tool},
      {"dock", [](auto& p) { p.window_type = {"_NET_WM_WINDOW_TYPE_DOCK"}; }, T::not_tool},
      {"drop-down menu", [](auto& p) { p.window_type = {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"}; }, T::not_tool},
      {"unknown type, then a tool type",
       [](auto& p) {
         // An empty, unknown type is passed over and the next type decides; compare the next row,
         // where a known normal type comes first and the later tool type is ignored.
         p.window_type = {"", "_NET_WM_WINDOW_TYPE_SPLASH"};
       },
       T::not_tool},
      {"normal, then a tool type",
       [](auto& p) {
         // The first recognised type wins, so this window stays listed despite the tool type after
         // it.
         p.window_type = {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DND"};
       },
       std::nullopt},
      {"dialog", [](auto& p) { p.window_type = {"_NET_WM_WINDOW_TYPE_DIALOG"}; }, std::nullopt},
      {"no type", [](auto& p) { p.window_type.clear(); }, std::nullopt},
      {"off the taskbar", [](auto& p) { p.net_wm_state = {"_NET_WM_STATE_SKIP_TASKBAR"}; }, T::not_tool},
      // title
      {"no title at all", [](auto& p) { p.net_wm_name.reset(), p.wm_name.reset(); }, T::has_title},
      {"empty _NET_WM_NAME wins over WM_NAME", [](auto& p) { p.net_wm_name = ""; }, T::has_title},
      {"WM_NAME only", [](auto& p) { p.net_wm_name.reset(); }, std::nullopt},
      // own process
      {"our window", [](auto& p) { p.client_pid = own_pid, p.net_wm_pid = own_pid; }, T::other_process},
      {"our window, stated pid lies", [](auto& p) { p.client_pid = own_pid, p.net_wm_pid = 7; },
       T::other_process},
      {"stated pid is ours, the server knows better", [](auto& p) { p.net_wm_pid = own_pid; }, std::nullopt},
      {"stated pid only, ours", [](auto& p) { p.client_pid.reset(), p.net_wm_pid = own_pid; },
       T::other_process},
      {"no pid known", [](auto& p) { p.client_pid.reset(), p.net_wm_pid.reset(), p.executable.reset(); },
       std::nullopt},
      // size of the visible frame
      {"no bounds", [](auto& p) { p.bounds.reset(); }, T::large_enough},
      {"64 x 48",
       [](auto& p) {
         // 164 - 100 = 64 wide and 148 - 100 = 48 high: exactly the smallest size kept.
         p.bounds = ScreenRect{100, 100, 164, 148};
       },
       std::nullopt},
      {"63 x 48",
       [](auto& p) {
         // 163 - 100 = 63 wide, one pixel short of the minimum.
         p.bounds = ScreenRect{100, 100, 163, 148};
       },
       T::large_enough},
      {"64 x 47",
       [](auto& p) {
         // 147 - 100 = 47 high, one pixel short of the minimum.
         p.bounds = ScreenRect{100, 100, 164, 147};
       },
       T::large_enough},
      {"64 x 48 left of and above the origin",
       [](auto& p) {
         // Negative coordinates measure the same way: -136 - (-200) = 64 and -12 - (-60) = 48, so
         // this is kept.
         p.bounds = ScreenRect{-200, -60, -136, -12};
       },
       std::nullopt},
      {"inverted",
       [](auto& p) {
         // Right below left and bottom above top give negative sizes, which count as too small.
         p.bounds = ScreenRect{300, 300, 100, 100};
       },
       T::large_enough},
      {"wider than 32 bits can subtract",
       [](auto& p) {
         // INT32_MAX - INT32_MIN is 4294967295, which overflows a 32-bit subtraction; the window
         // is expected to be kept, so the width has to be worked out in a wider type.
         p.bounds = ScreenRect{INT32_MIN, 0, INT32_MAX, 100};
       },
       std::nullopt},
      // system hosts
      {"SearchHost.exe", [](auto& p) { p.executable = "/opt/host/SearchHost.exe"; }, T::not_system_host},
      {"any ASCII case", [](auto& p) { p.executable = "/x/sTARTmENUeXPERIENCEhOST"; }, T::not_system_host},
      {"TextInputHost", [](auto& p) { p.executable = "/x/textinputhost.bin"; }, T::not_system_host},
      {"ShellExperienceHost", [](auto& p) { p.executable = "/x/ShellExperienceHost"; }, T::not_system_host},
      {"ApplicationFrameHost", [](auto& p) { p.executable = "/x/ApplicationFrameHost.exe"; },
       T::not_system_host},
      {"a longer name", [](auto& p) { p.executable = "/x/SearchHost2.exe"; }, std::nullopt},
      {"executable unreadable", [](auto& p) { p.executable.reset(); }, std::nullopt},
      // the first failing test is the one reported
      {"iconic, owned and a tool",
       [](auto& p) { p.wm_state = 3, p.transient_for = 5, p.window_type = {"_NET_WM_WINDOW_TYPE_UTILITY"}; },
       T::not_minimised},
      {"untitled, ours and tiny",
       [](auto& p) {
         // Three failing properties at once; the title test comes first, so it is the one
         // reported.
         p.net_wm_name.reset(), p.wm_name.reset(), p.client_pid = own_pid, p.bounds = ScreenRect{0, 0, 1, 1};
       },
       T::has_title},
      {"ours and a system host", [](auto& p) { p.client_pid = own_pid, p.executable = "/x/SearchHost"; },
       T::other_process},
  };
  // Each row gets a fresh copy of the baseline, so no change carries into the next row.
  for (const WindowCase& c : cases) {
    TopLevelWindow window = ordinary_window();
    c.change(window.properties);
    const auto result = apply_window_tests(window, own_pid);
    if (c.failed) {
      // ASSERT rather than EXPECT: reading error() from a result that holds a value is undefined,
      // so the row must end here if the window was kept.
      ASSERT_FALSE(result.has_value()) << c.label;
      EXPECT_EQ(result.error(), *c.failed) << c.label;
    } else {
      // GoogleTest streams the message only when the check fails, so error() is read only when the
      // result holds an error.
      EXPECT_TRUE(result.has_value()) << c.label << ": left out by test " << static_cast<int>(result.error());
    }
  }
}

TEST(WindowTests, AListedWindowKeepsItsTitleStemAndBounds) {
  TopLevelWindow window = ordinary_window();
  // A multibyte UTF-8 title that must come back byte for byte in the kept window.
  window.properties.net_wm_name = "R\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 Notes";
  // Expected to give the stem Notepad: the directory and the last extension are cut off.
  window.properties.executable = "/opt/Notes/Notepad.exe";
  const auto kept = apply_window_tests(window, own_pid);
  ASSERT_TRUE(kept.has_value());
  // KeptWindow holds the handle, the title, the executable stem and the bounds, compared here as
  // one value.
  EXPECT_EQ(*kept, (KeptWindow{
                       0x1c00007, "R\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 Notes", "Notepad", {10, 20, 650, 500}}));

  // With no executable the window is still listed and its app stem is the empty string.
  window.properties.executable.reset();
  EXPECT_EQ(apply_window_tests(window, own_pid)->app, "");
}

TEST(WindowTitle, ReadsNetWmNameAsUtf8ElseWmNameInItsEncoding) {
  using E = TextProperty::Encoding;
  // One title source pair: either property may be missing, and title is the expected UTF-8 result.
  struct Case {
    std::optional<std::string> net_wm_name;
    std::optional<TextProperty> wm_name;
    std::string title;
  };
  // _NET_WM_NAME wins whenever present, even beside a WM_NAME; invalid bytes are replaced, with a
  // cut-off sequence at the end giving one replacement and the surrogate encoding one per byte;
  // the latin1 WM_NAME is widened into UTF-8, and with neither property the title is empty.
  const Case cases[] = {
      {"Caf\xC3\xA9", TextProperty{"other", E::latin1}, "Caf\xC3\xA9"},
      {"bad \xFF byte", std::nullopt, "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", std::nullopt, "cut \xEF\xBF\xBD"},
      {"\xED\xA0\x80 surrogate", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
      {std::nullopt, TextProperty{"Caf\xE9", E::latin1}, "Caf\xC3\xA9"},
      {std::nullopt, TextProperty{"Caf\xC3\xA9", E::utf8}, "Caf\xC3\xA9"},
      {std::nullopt, TextProperty{"x\xC3", E::utf8}, "x\xEF\xBF\xBD"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    WindowProperties p;
    p.net_wm_name = c.net_wm_name;
    p.wm_name = c.wm_name;
    // The raw input names the failing row: _NET_WM_NAME if set, else the WM_NAME bytes, else
    // "(none)".
    EXPECT_EQ(window_title(p), c.title) << c.net_wm_name.value_or(c.wm_name ? c.wm_name->bytes : "(none)");
  }
}

// The stem is the text after the last slash, cut at its last dot, except that a dot at the start
// of the name is kept, so ".hidden" stays whole.
TEST(ExecutableStem, TakesTheLastComponentUpToItsLastDot) {
  struct Case {
    const char* path;
    const char* stem;
  };
  // Edge cases: a trailing dot leaves the name without it, a " (deleted)" suffix is dropped, a
  // trailing slash gives the empty stem, and a path with no slash is its own stem.
  const Case cases[] = {
      {"/usr/bin/xterm", "xterm"},
      {"/usr/lib/firefox/firefox-bin.real", "firefox-bin"},
      {"/opt/app/Name.tar.gz", "Name.tar"},
      {"/home/u/.hidden", ".hidden"},
      {"/home/u/.hidden.sh", ".hidden"},
      {"/usr/bin/trailing.", "trailing"},
      {"/usr/bin/old (deleted)", "old"},
      {"/usr/bin/", ""},
      {"bare", "bare"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(executable_stem(c.path), c.stem) << c.path;
}

TEST(SourceIds, WindowHandlesReadAsSigned64Bit) {
  struct Case {
    WindowHandle handle;
    const char* id;
  };
  // The 64-bit handle is printed as a signed number: 0x8000000000000000 reads as INT64_MIN and
  // 0xFFFFFFFFFFFFFFFE as -2, while values up to INT64_MAX print unchanged.
  const Case cases[] = {
      {0x1c00007, "window:29360135"},
      {0xFFFFFFFF, "window:4294967295"},
      {0x7FFFFFFFFFFFFFFF, "window:9223372036854775807"},
      {0x8000000000000000, "window:-9223372036854775808"},
      {0xFFFFFFFFFFFFFFFE, "window:-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(window_source_id(c.handle), c.id);
  // Screen ids carry the plain index with no conversion.
  EXPECT_EQ(screen_source_id(0), "screen:0");
  EXPECT_EQ(screen_source_id(12), "screen:12");
}

TEST(ThumbnailBox, ClampsTheWidthTo80Through640) {
  // Pairs of requested width and expected box: widths below 80 rise to 80, widths above 640 fall
  // to 640, and the largest uint32 still gives 640 without wrapping.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 80},    {79, 80},   {80, 80},      {320, 320},
      {640, 640}, {641, 640}, {100000, 640}, {std::numeric_limits<std::uint32_t>::max(), 640},
  };
  for (const auto& [width, box] : cases) EXPECT_EQ(thumbnail_box(width), box) << width;
}

}  // namespace
}  // namespace drav_desktop_lib
