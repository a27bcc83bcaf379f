"""capture_sources as the server's page sees it under a window manager: the screen, then
the other programs' windows it may share, each with a thumbnail; left out are tool windows,
transient dialogs, minimised windows, windows on another desktop, windows under 64 x 48 and
the shell's own windows."""

import base64
import json
import os
import re
import unittest

from harness import Process, Screenshot, ShellTest, probe_page, wait_for, xwindow_path

JPEG_URL = "data:image/jpeg;base64,"
RED = (255, 0, 0)


def argument_error(key, command):
    return f"invalid args `{key}` for command `{command}`: "


class CaptureSourcesTest(ShellTest):
    window_manager = True

    def setUp(self):
        super().setUp()
        self.server = self.session.default_server(page=probe_page())
        self.shell = self.session.launch()
        self.main_window = self.session.wait_main_window(self.shell)
        self.server.wait_for_report("load")

    def open_window(self, name, *options):
        """Starts an xwindow with the options and waits for its id."""
        process = Process([xwindow_path(), "--title", name, *options], self.session.tool_environment(),
                          self.session.logs, f"xwindow {name}")
        self.addCleanup(process.stop)
        def printed_id():
            if not process.running():
                raise AssertionError(f"xwindow {name} ended ({process.returncode}): {process.stderr()}")
            return process.stdout().strip() or None
        line = wait_for(printed_id, message=lambda: f"the id of xwindow {name}; stderr: {process.stderr()}")
        return int(line)

    def xprop(self, wid, name):
        return self.session.xtool(["xprop", "-id", str(wid), name]).stdout

    def sources(self, argument=""):
        got = self.server.evaluate(f"window.dravDesktop.capture.sources({argument})")
        self.assertEqual(got["outcome"], "resolved", got)
        return got

    def thumbnail(self, url, label):
        """The thumbnail decoded: a Screenshot of the JPEG."""
        self.assertTrue(url.startswith(JPEG_URL), url[:64])
        path = os.path.join(self.session.root, re.sub(r"\W", "_", label) + ".jpg")
        with open(path, "wb") as out:
            out.write(base64.b64decode(url[len(JPEG_URL):], validate=True))
        return Screenshot(path)

    def assert_near(self, colour, expected, what):
        self.assertTrue(all(abs(a - b) <= 24 for a, b in zip(colour, expected)), f"{what}: {colour}")

    def test_lists_the_screen_then_the_windows_that_pass_the_tests(self):
        listed = self.open_window("Listed red", "--color", "ff0000", "--size", "320x240")
        smallest = self.open_window("Smallest", "--size", "64x48")
        left_out = {
            "tool": self.open_window("Tool", "--type", "tool"),
            "transient dialog": self.open_window("Dialog", "--transient-for", str(listed)),
            "minimised": self.open_window("Minimised", "--iconic"),
            "other desktop": self.open_window("Elsewhere", "--desktop", "1"),
            "63 x 48": self.open_window("Too narrow", "--size", "63x48"),
        }
        # The window manager has carried out what the windows asked for.
        wait_for(lambda: "= 1" in self.xprop(left_out["other desktop"], "_NET_WM_DESKTOP"),
                 message="the window manager to move a window to desktop 1")
        wait_for(lambda: "Iconic" in self.xprop(left_out["minimised"], "WM_STATE"),
                 message="the window manager to minimise a window")

        got = self.sources()
        # The page's JSON.stringify writes the answer back with the keys in the order the
        # shell wrote them.
        self.assertTrue(got["json"].startswith('[{"id":"screen:0","kind":"screen","name":"Screen 1","app":"",'
                                               '"thumb":"data:image/jpeg;base64,'), got["json"][:200])
        entries = json.loads(got["json"])
        screen = entries[0]
        # Plain Xvfb names no primary output: the monitor at the origin is the primary one.
        self.assertEqual((screen["width"], screen["height"], screen["primary"]), (1920, 1080, True))
        shot = self.thumbnail(screen["thumb"], "screen")
        self.assertEqual((shot.width, shot.height), (320, 180))
        self.assertEqual([e["kind"] for e in entries].count("screen"), 1, entries)

        windows = {e["id"]: e for e in entries if e["kind"] == "window"}
        red = windows.get(f"window:{listed}")
        self.assertIsNotNone(red, f"the red window among {list(windows.values())}")
        self.assertEqual((red["name"], red["app"], red["width"], red["height"], red["primary"]),
                         ("Listed red", "drav_e2e_xwindow", 320, 240, False))
        picture = self.thumbnail(red["thumb"], "red window")
        self.assertEqual((picture.width, picture.height), (320, 240))
        for x, y in ((5, 5), (160, 120), (314, 234)):
            self.assert_near(picture.at(x, y), RED, f"thumbnail pixel {x},{y}")

        small = windows.get(f"window:{smallest}")
        self.assertIsNotNone(small, f"the 64 x 48 window among {list(windows.values())}")
        self.assertEqual((small["width"], small["height"]), (64, 48))
        self.assertIsNotNone(small["thumb"])

        for label, wid in left_out.items():
            self.assertNotIn(f"window:{wid}", windows, label)
        own = set(self.session.windows_of(self.shell, visible_only=False)) | {self.main_window.id}
        self.assertFalse({f"window:{wid}" for wid in own} & windows.keys(), "the shell's own windows")
        self.assertEqual([e for e in windows.values() if e["app"] == "drav_desktop_e2e"], [])

    def test_thumbnails_fit_the_box_asked_for(self):
        listed = self.open_window("Boxed", "--color", "ff0000", "--size", "320x240")
        for argument, size in (("100", (100, 74)), ("1", (80, 60)), ("", (320, 240)), ("5000", (320, 240))):
            with self.subTest(thumbWidth=argument):
                entries = json.loads(self.sources(argument)["json"])
                window = next(e for e in entries if e["id"] == f"window:{listed}")
                picture = self.thumbnail(window["thumb"], f"box {argument}")
                self.assertEqual((picture.width, picture.height), size)
                self.assertEqual((window["width"], window["height"]), (320, 240))

    def test_a_thumb_width_that_is_no_32_bit_whole_number_is_refused(self):
        for argument in ("-1", "1.5", "'320'", "4294967296"):
            with self.subTest(thumbWidth=argument):
                got = self.server.evaluate(f"window.dravDesktop.capture.sources({argument})")
                self.assertEqual(got["outcome"], "rejected", got)
                self.assertTrue(got["error"].startswith(argument_error("thumbWidth", "capture_sources")), got)


if __name__ == "__main__":
    unittest.main()
