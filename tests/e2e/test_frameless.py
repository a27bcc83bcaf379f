"""Frameless windows on a desktop with a window manager (openbox): moved by
the page's drag regions, resized at their border, maximised by a double click
where they may be; close to tray and start hidden with and without a tray,
and the tray icon bringing a hidden window back; the updater window's fixed
place and size."""

import json
import os
import subprocess
import time

from harness import (PAINTED, RED, STARTUP_TIMEOUT, Process, Screenshot, ShellTest, _tool, holds_for, probe_page,
                     wait_for)
from test_connect import ConnectPage
from test_desktop import TrayBus

MAIN_MINIMUM = (940, 560)
UPDATER_SIZE = (300, 340)
SCREEN = (1920, 1080)
TITLE_BAR_Y = 16  # the middle of the connect page's 32-pixel title bar


def updater_probe_path():
    return os.environ.get("DRAV_UPDATER_WINDOW") or os.path.join(
        os.path.dirname(__file__), "..", "..", "build", "tests", "e2e", "drav_e2e_updater_window")


class Desktop:
    """Pointer and window-manager facts of one session, through xdotool and xprop."""

    def __init__(self, session):
        self.session = session

    def xdotool(self, *args):
        done = self.session.xtool(["xdotool", *map(str, args)])
        if done.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(map(str, args))} failed: {done.stderr.strip()}")
        return done.stdout

    def geometry(self, wid):
        info = self.session.window(wid)
        if info is None:
            raise AssertionError(f"window {wid:#x} is gone")
        return info.x, info.y, info.width, info.height

    def drag(self, start, moves, hold=0.4):
        """Presses the first button at start (absolute), moves the pointer
        by each (dx, dy) in turn and lets go. The hold gives the page time to
        hand the press on while the button is still down."""
        x, y = start
        self.xdotool("mousemove", x, y)
        time.sleep(0.2)
        self.xdotool("mousedown", 1)
        time.sleep(hold)
        for dx, dy in moves:
            x, y = x + dx, y + dy
            self.xdotool("mousemove", x, y)
            time.sleep(0.05)
        time.sleep(0.2)
        self.xdotool("mouseup", 1)
        time.sleep(0.3)

    def double_click(self, point):
        self.xdotool("mousemove", *point)
        time.sleep(0.2)
        self.xdotool("click", "--repeat", 2, "--delay", 80, 1)

    def net_wm_state(self, wid):
        return self.session.xtool(["xprop", "-id", str(wid), "_NET_WM_STATE"]).stdout

    def maximized(self, wid):
        state = self.net_wm_state(wid)
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def wm_state(self, wid):
        """Normal, Iconic or Withdrawn as the window manager set WM_STATE; None when unset."""
        text = self.session.xtool(["xprop", "-id", str(wid), "WM_STATE"]).stdout
        for state in ("Normal", "Iconic", "Withdrawn"):
            if f"window state: {state}" in text:
                return state
        return None


def bright(pixel):
    return sum(pixel) > 3 * 150


def bright_in(shot, box):
    """Whether the screenshot has a bright (text) pixel in box (left, top, width, height)."""
    left, top, width, height = box
    return any(bright(shot.at(x, y)) for y in range(top, top + height) for x in range(left, left + width))


def page_visibility(server):
    return json.loads(server.evaluate("document.visibilityState")["json"])


def close(actual, expected, slack=3):
    return all(abs(a - e) <= slack for a, e in zip(actual, expected))


class FramelessTest(ShellTest):
    window_manager = True

    def setUp(self):
        super().setUp()
        self.desktop = Desktop(self.session)

    def open_connect_page(self):
        # A stored address that is no web address shows the connect page.
        self.session.write_settings({"serverUrl": " "})
        shell = self.session.launch()
        window = self.session.wait_main_window(shell)
        ConnectPage(self.session, window).wait_shown()
        return shell, window.id

    def title_bar_point(self, wid, x=200):
        left, top, _, _ = self.desktop.geometry(wid)
        return left + x, top + TITLE_BAR_Y


class DragRegionTest(FramelessTest):
    def test_the_title_bar_moves_the_window_and_its_buttons_stay_buttons(self):
        shell, wid = self.open_connect_page()
        before = self.desktop.geometry(wid)
        self.desktop.drag(self.title_bar_point(wid), [(30, 20)] * 5)
        moved = self.desktop.geometry(wid)
        self.assertTrue(close(moved, (before[0] + 150, before[1] + 100, before[2], before[3])),
                        f"dragged by 150, 100 from {before}: {moved}")

        # The minimise button is no-drag: a press with a small wobble is a click.
        width = moved[2]
        minimise = (moved[0] + width - 68, moved[1] + TITLE_BAR_Y)
        self.desktop.drag(minimise, [(2, 1)], hold=0.2)
        wait_for(lambda: self.desktop.wm_state(wid) == "Iconic",
                 message=lambda: f"the window minimised; WM_STATE {self.desktop.wm_state(wid)}")
        self.assertEqual(self.desktop.geometry(wid)[:2], moved[:2], "a click on a button moves nothing")
        self.assertTrue(shell.running())

    def test_a_double_click_on_the_title_bar_maximises_and_a_second_restores(self):
        _, wid = self.open_connect_page()
        before = self.desktop.geometry(wid)
        point = self.title_bar_point(wid)
        self.desktop.double_click(point)
        wait_for(lambda: self.desktop.maximized(wid),
                 message=lambda: f"maximised; _NET_WM_STATE {self.desktop.net_wm_state(wid)}")
        wait_for(lambda: self.desktop.geometry(wid)[2:] == SCREEN,
                 message=lambda: f"the window across the screen: {self.desktop.geometry(wid)}")

        self.desktop.double_click(self.title_bar_point(wid))
        wait_for(lambda: not self.desktop.maximized(wid),
                 message=lambda: f"restored; _NET_WM_STATE {self.desktop.net_wm_state(wid)}")
        wait_for(lambda: close(self.desktop.geometry(wid), before),
                 message=lambda: f"back at {before}: {self.desktop.geometry(wid)}")

    def test_the_bottom_right_corner_resizes_down_to_the_minimum_size_only(self):
        _, wid = self.open_connect_page()
        # Room to grow: the window starts wider than half the screen.
        self.desktop.drag(self.title_bar_point(wid), [(-50, -50)] * 10)
        left, top, width, height = self.desktop.geometry(wid)
        self.desktop.drag((left + width - 3, top + height - 3), [(20, 12)] * 5)
        grown = self.desktop.geometry(wid)
        self.assertTrue(close(grown, (left, top, width + 100, height + 60)),
                        f"resized by 100, 60 from {(left, top, width, height)}: {grown}")

        self.desktop.drag((left + grown[2] - 3, top + grown[3] - 3), [(-100, -100)] * 10)
        self.assertEqual(self.desktop.geometry(wid), (left, top, *MAIN_MINIMUM))
        # The page follows: its close button's cross is at the window's right end.
        cross = (left + MAIN_MINIMUM[0] - 28, top + 8, 16, 16)
        wait_for(lambda: bright_in(Screenshot.take(self.session), cross),
                 message=f"the page's close button at {cross}")
        self.session.save_screenshot("main window at its minimum size")


# A drag bar across the top of a probe page, with a button inside it that is
# no drag region and a frame whose own document is one; the page notes the
# pointer events it is given.
BAR_PAGE = probe_page(
    style="#bar { position: fixed; left: 0; top: 0; width: 100%; height: 60px; -webkit-app-region: drag; }"
          "#nodrag { position: absolute; left: 300px; top: 5px; width: 200px; height: 50px;"
          "  -webkit-app-region: no-drag; }"
          "#bar iframe { position: absolute; left: 600px; top: 0; width: 300px; height: 60px; border: 0; }",
    body='<div id="bar"><button id="nodrag">button</button><iframe src="/inner"></iframe></div><script>'
         'window.seen = [];'
         'for (const type of ["pointerdown", "mousedown", "mouseup", "click"])'
         '  addEventListener(type, (event) => seen.push(type + " " + (event.target.id || event.target.tagName)));'
         '</script>')
INNER_PAGE = '<!doctype html><body style="margin:0;height:60px;-webkit-app-region:drag;background:#345"></body>'


class PageDragRegionTest(FramelessTest):
    def test_the_top_documents_drag_regions_alone_move_the_window_and_keep_the_press_from_the_page(self):
        server = self.session.default_server(page=BAR_PAGE)
        server.page("/inner", INNER_PAGE)
        shell = self.session.launch()
        wid = self.session.wait_main_window(shell).id
        server.wait_for_report("load")
        time.sleep(1)  # painted
        cases = [  # name, point in the window, moved, what the page saw
            ("the bar", (200, 30), True, []),
            ("a no-drag button in the bar", (320, 20), False,
             ["pointerdown nodrag", "mousedown nodrag", "mouseup nodrag", "click nodrag"]),
            ("the frame inside it", (700, 30), False, []),
            ("below the bar", (200, 300), False, ["pointerdown BODY", "mousedown BODY", "mouseup BODY", "click BODY"]),
        ]
        for name, (x, y), moves, seen in cases:
            with self.case(name, stop=False):
                server.evaluate("window.seen.length = 0")
                left, top, _, _ = before = self.desktop.geometry(wid)
                self.desktop.drag((left + x, top + y), [(10, 5)] * 4)
                after = self.desktop.geometry(wid)
                print(f"\n[e2e] a drag on {name}: the window at {before[:2]} before, {after[:2]} after")
                expected = (left + 40, top + 20, *before[2:]) if moves else before
                self.assertTrue(close(after, expected), f"{before} -> {after}, expected {expected}")
                got = server.evaluate("window.seen")
                self.assertEqual(got["json"], json.dumps(seen, separators=(",", ":")), got)


class WithoutTrayTest(FramelessTest):
    """No status notifier watcher on the bus and no XEmbed tray on the screen:
    the window goes to the taskbar, never out of reach."""

    def test_close_to_tray_minimises_and_start_hidden_starts_minimised(self):
        with self.case("close"):
            shell, wid = self.open_connect_page()
            self.session.request_close(wid)
            wait_for(lambda: self.desktop.wm_state(wid) == "Iconic",
                     message=lambda: f"the window minimised; WM_STATE {self.desktop.wm_state(wid)}")
            self.assertTrue(shell.running())

        with self.case("start hidden"):
            self.session.write_settings({"serverUrl": " ", "startHidden": True})
            shell = self.session.launch()
            info = self.session.wait_main_window(shell, viewable=False)
            wait_for(lambda: self.desktop.wm_state(info.id) == "Iconic",
                     message=lambda: f"the window minimised; WM_STATE {self.desktop.wm_state(info.id)}")


I3_CONFIG = "# i3 config file (v4)\nfont pango:monospace 8\n"


class TilingWithoutTrayTest(ShellTest):
    """i3, a tiling window manager, minimises and maximises nothing (though
    it names both states as supported), and no tray: the window can be
    neither hidden nor minimised."""

    def setUp(self):
        super().setUp()
        self.desktop = Desktop(self.session)
        config = os.path.join(self.session.root, "i3.config")
        with open(config, "w") as out:
            out.write(I3_CONFIG)
        env = self.session.tool_environment()
        env.update(XDG_RUNTIME_DIR=self.session.runtime_dir, XDG_CONFIG_HOME=self.session.config_home)
        i3 = Process([_tool("i3"), "-c", config], env, self.session.logs, "i3")
        self.addCleanup(i3.stop)
        wait_for(lambda: "window id #" in self.session.xtool(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).stdout,
                 STARTUP_TIMEOUT, message=lambda: f"i3 to manage the screen; stderr: {i3.stderr()[-1000:]}")

    def test_close_with_close_to_tray_ends_the_application_and_start_hidden_shows_the_window(self):
        with self.case("close"):
            self.session.write_settings({"serverUrl": " "})  # close to tray is on by default
            shell = self.session.launch()
            window = self.session.wait_main_window(shell)
            ConnectPage(self.session, window).wait_shown()
            self.session.request_close(window.id)
            self.assertEqual(shell.wait_exit(), 0, shell.stderr()[-2000:])

        with self.case("start hidden"):
            self.session.write_settings({"serverUrl": " ", "startHidden": True})
            shell = self.session.launch()
            window = self.session.wait_main_window(shell)
            shot = ConnectPage(self.session, window).wait_shown(f"{self.session.artifacts()}/i3_start_hidden.png")
            print(f"\n[e2e] started hidden under i3 with no tray: {shot.path}")
            holds_for(lambda: self.desktop.wm_state(window.id) == "Normal" and self.session.window(window.id).viewable,
                      message=lambda: f"the window shown; WM_STATE {self.desktop.wm_state(window.id)}")
            # Shown as a window is that started visible: it closes as one too.
            self.session.request_close(window.id)
            self.assertEqual(shell.wait_exit(), 0, shell.stderr()[-2000:])

    def test_window_control_answers_what_the_window_manager_did(self):
        server = self.session.default_server(page=probe_page())
        shell = self.session.launch()
        wid = self.session.wait_main_window(shell).id
        server.wait_for_report("load")
        for action in ("maximize", "minimize", "maximize"):
            with self.case(action, stop=False):
                got = server.evaluate(f"window.dravDesktop.windowControl({json.dumps(action)})")
                self.assertEqual((got["outcome"], got.get("json")), ("resolved", '{"maximized":false}'), got)
                self.assertFalse(self.desktop.maximized(wid), self.desktop.net_wm_state(wid))
                self.assertEqual(self.desktop.wm_state(wid), "Normal")
                self.assertTrue(self.session.window(wid).viewable)


class WithTrayTest(FramelessTest):
    """A status notifier watcher with a host: the tray takes the window."""

    def setUp(self):
        super().setUp()
        self.bus = TrayBus(self.session)
        self.addCleanup(self.bus.stop)

    def launch(self, settings):
        self.session.write_settings(settings)
        return self.session.launch(env=self.session.environment(**self.bus.environment()))

    def test_close_to_tray_hides_and_start_hidden_shows_nothing(self):
        with self.case("close"):
            shell = self.launch({"serverUrl": " "})
            wid = self.session.wait_main_window(shell).id
            self.session.request_close(wid)
            wait_for(lambda: not self.session.windows(visible_only=True),
                     message=lambda: f"the window hidden; WM_STATE {self.desktop.wm_state(wid)}")
            self.assertNotEqual(self.desktop.wm_state(wid), "Iconic")
            self.assertTrue(shell.running())

        with self.case("start hidden"):
            shell = self.launch({"serverUrl": " ", "startHidden": True})
            # The icon comes after the window: set-up is over once it is at the watcher.
            wait_for(lambda: "':1." in self.bus.watched_items(), STARTUP_TIMEOUT,
                     message=lambda: f"the icon at the watcher: {self.bus.watched_items()}")
            holds_for(lambda: not self.session.windows(visible_only=True) and shell.running(),
                      message="nothing shown at start")

    def test_the_icons_activate_shows_the_hidden_window(self):
        server = self.session.default_server(page=PAINTED)
        shell = self.launch({})
        wid = self.session.wait_main_window(shell).id
        server.wait_for_report("load")
        item = self.bus.item_name()

        self.session.request_close(wid)
        # A look-up that fails for a moment (xwininfo under load) is asked again.
        def shown_as(viewable, state_normal):
            window = self.session.window(wid)
            return (window is not None and window.viewable == viewable
                    and (self.desktop.wm_state(wid) == "Normal") == state_normal)

        wait_for(lambda: shown_as(False, False),
                 message=lambda: f"the window hidden: {self.session.window(wid)}, WM_STATE {self.desktop.wm_state(wid)}")
        hidden = (self.session.window(wid).map_state, self.desktop.wm_state(wid))
        # Withdrawn: a window manager says so in WM_STATE or, as openbox does,
        # takes the property away.
        self.assertIn(hidden, [("IsUnMapped", "Withdrawn"), ("IsUnMapped", None)])
        wait_for(lambda: page_visibility(server) == "hidden", message="the page hidden")

        # A left click on the icon, as a host sends it.
        self.bus.activate(item)
        wait_for(lambda: shown_as(True, True),
                 message=lambda: f"the window shown: {self.session.window(wid)}, WM_STATE {self.desktop.wm_state(wid)}")
        self.assertEqual(self.session.windows(visible_only=True), [wid])
        wait_for(lambda: page_visibility(server) == "visible", message="the page visible")
        shown = (self.session.window(wid).map_state, self.desktop.wm_state(wid))
        print(f"\n[e2e] closed to the tray: {hidden}; after Activate: {shown}, at {self.desktop.geometry(wid)}")
        # The page paints its window again: red, where the window is.
        left, top, width, height = self.desktop.geometry(wid)
        self.wait_colours([(left + width // 2, top + height // 2)], [RED])
        self.session.save_screenshot("shown again by the tray icon")
        self.assertTrue(shell.running())


class UpdaterWindowTest(FramelessTest):
    def open_updater(self):
        self.session.write_settings({"serverUrl": " "})
        shell = self.session.launch(program=updater_probe_path(), stdin=subprocess.PIPE)
        self.session.wait_main_window(shell)
        shell.write_line("updater")
        found = wait_for(lambda: self.session.windows(visible_only=True, title="Updating DRAV"),
                         message="the updater window")
        return shell, found[0]

    def test_the_updater_window_is_centred_fixed_and_never_maximised(self):
        _, wid = self.open_updater()
        width, height = UPDATER_SIZE
        centred = ((SCREEN[0] - width) // 2, (SCREEN[1] - height) // 2, width, height)
        wait_for(lambda: close(self.desktop.geometry(wid), centred, slack=1),
                 message=lambda: f"centred at {centred}: {self.desktop.geometry(wid)}")
        heading = (centred[0] + 40, centred[1] + 150, width - 80, 60)
        wait_for(lambda: bright_in(Screenshot.take(self.session), heading), message="the updater page painted")
        self.session.save_screenshot("updater window")

        # Its whole page is a drag region: a double click there moves
        # nothing and maximises nothing.
        middle = (centred[0] + width // 2, centred[1] + height // 2)
        self.desktop.double_click(middle)
        holds_for(lambda: self.desktop.geometry(wid) == centred and not self.desktop.maximized(wid),
                  message=lambda: f"unchanged after a double click: {self.desktop.geometry(wid)}")

        done = self.session.xtool(["wmctrl", "-i", "-r", hex(wid), "-b", "add,maximized_vert,maximized_horz"])
        self.assertEqual(done.returncode, 0, done.stderr)
        holds_for(lambda: self.desktop.geometry(wid) == centred and not self.desktop.maximized(wid),
                  message=lambda: f"unchanged after the window manager's maximise: {self.desktop.geometry(wid)}")

        # A drag moves it; one at its corner too, which has no resize edge.
        self.desktop.drag(middle, [(20, 10)] * 3)
        self.assertEqual(self.desktop.geometry(wid), (centred[0] + 60, centred[1] + 30, width, height))
        self.desktop.drag((centred[0] + 60 + width - 3, centred[1] + 30 + height - 3), [(-20, -10)] * 3)
        self.assertEqual(self.desktop.geometry(wid), centred)


if __name__ == "__main__":
    import unittest
    unittest.main()
