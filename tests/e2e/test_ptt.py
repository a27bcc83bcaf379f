"""Push-to-talk as a user has it: a key or side button bound by the page,
pressed while another program's window has the keyboard focus.

drav_e2e_xfocus is that other program: it takes the focus and logs the keys
it gets, so a test also sees that no key is taken from it. Keys and buttons
come from xdotool (XTest), as from a real keyboard and mouse.
"""

import contextlib
import ctypes
import ctypes.util
import json
import os
import re
import time
import unittest

from harness import (QUIET_PERIOD, SOURCE_ROOT, Process, ShellTest, WaitTimeout, holds_for, probe_page,
                     thread_names, wait_for)

# Each "ptt" event the page hears is reported with its number of arrival.
PTT_PAGE = probe_page(body="""<script>
"use strict";
let heard = 0;
window.dravDesktop.onPushToTalk((down) => {
  report("ptt", {seq: String(++heard), json: JSON.stringify(down), type: typeof down});
});
</script>""")

# Binds the key that shows the hooks are in place, before the keys under test.
ARMING_CODE, ARMING_KEY = "F9", "F9"
REASON_TAIL = " can't be used as a global key. Try a letter, F-key, mouse button 4/5 or a modifier."


def helper(variable, name):
    return os.environ.get(variable) or os.path.join(SOURCE_ROOT, "build", "tests", "e2e", name)


class PushToTalkCase(ShellTest):
    window_manager = True  # gives the focus to the other program's window
    program = None
    environment = {}  # beside the session's own

    def setUp(self):
        super().setUp()
        self.server = self.session.default_server(page=PTT_PAGE)
        self.serve_more_pages()
        self.session.write_settings({"closeToTray": False})
        self.shell = self.session.launch(env=self.session.environment(**self.environment), program=self.program)
        self.session.wait_main_window(self.shell)
        self.server.wait_for_report("load")
        self.focus_elsewhere()

    def serve_more_pages(self):
        pass

    def focus_elsewhere(self):
        self.other = Process([helper("DRAV_XFOCUS", "drav_e2e_xfocus")], self.session.tool_environment(),
                             self.session.logs, "xfocus")
        self.addCleanup(self.other.stop)
        found = wait_for(lambda: re.search(r"^window (0x[0-9a-f]+)$", self.other.stdout(), re.MULTILINE),
                         message=lambda: f"xfocus to start: {self.other.stderr()}")
        self.other_window = int(found.group(1), 16)
        wait_for(lambda: self.focused_window() == self.other_window,
                 message=lambda: f"xfocus to hold the focus; it has {self.focused_window()}")

    def focused_window(self):
        done = self.session.xtool(["xdotool", "getwindowfocus"])
        return int(done.stdout.strip()) if done.returncode == 0 and done.stdout.strip() else None

    # The page and its answers.
    def set_ptt(self, code):
        got = self.server.evaluate(f"window.dravDesktop.setPushToTalk({json.dumps(code)})")
        self.assertEqual(got["outcome"], "resolved", got)
        return json.loads(got["json"])

    def heard(self):
        """What the page heard so far, in order: True and False."""
        events = sorted(self.server.reports("ptt"), key=lambda event: int(event["seq"]))
        for event in events:
            self.assertEqual(event["type"], "boolean", event)
        return [json.loads(event["json"]) for event in events]

    def wait_heard(self, expected):
        wait_for(lambda: self.heard() == expected, message=lambda: f"the page to hear {expected}; it heard {self.heard()}")

    def hears_nothing_more(self):
        before = self.heard()
        holds_for(lambda: self.heard() == before, QUIET_PERIOD,
                  message=lambda: f"nothing more than {before}; the page heard {self.heard()}")

    # Input.
    def xdotool(self, *args):
        done = self.session.xtool(["xdotool", *args])
        if done.returncode != 0:
            raise AssertionError(f"xdotool {args} failed: {done.stderr.strip()}")

    def arm(self):
        """Binds the arming key and presses it until the page hears it: the
        hook thread then runs and sees every later key. Gives what the page
        heard of it, once nothing more is on its way."""
        self.assertEqual(self.set_ptt(ARMING_CODE), {"ok": True})

        def press_and_listen():
            self.xdotool("key", "--delay", "0", ARMING_KEY)
            with contextlib.suppress(WaitTimeout):
                return wait_for(self.heard, timeout=1.0)
        wait_for(press_and_listen, interval=0.0,
                 message=lambda: f"the arming key to be heard; the page heard {self.heard()}")
        # Presses made while the first report was on its way may follow.
        heard = wait_for(self.settled, message="the page's reports to settle")
        self.assertEqual(heard, [True, False] * (len(heard) // 2))
        return heard

    def settled(self):
        """What the page heard, once a quiet period passed without more."""
        before = self.heard()
        time.sleep(QUIET_PERIOD)
        return before if self.heard() == before and before[-1:] == [False] else None

    def keys_seen_elsewhere(self, name):
        """The presses and releases of key name that the focused program got."""
        return re.findall(rf"^(press|release) {re.escape(name)}$", self.other.stdout(), re.MULTILINE)

    def ptt_threads(self):
        return thread_names(self.shell.pid).count("drav-ptt")


class FakeKeys:
    """Key events by keycode through XTest, for keys whose keysym changes."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise AssertionError(f"cannot open {display}")

    def keycode(self, name):
        return self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name.encode()))

    def key(self, keycode, down):
        self.xtst.XTestFakeKeyEvent(self.display, keycode, 1 if down else 0, 0)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)


class PushToTalkTest(PushToTalkCase):
    def test_a_held_key_is_one_press_and_one_release_and_still_types(self):
        armed = self.arm()
        self.assertEqual(self.set_ptt("KeyA"), {"ok": True})
        # Held past the server's repeat delay, then pressed again on top.
        self.xdotool("keydown", "a", "sleep", "1.5", "keydown", "a", "keyup", "a")
        self.wait_heard(armed + [True, False])
        self.hears_nothing_more()
        wait_for(lambda: self.keys_seen_elsewhere("a")[-1:] == ["release"],
                 message=lambda: f"the focused program to get the key: {self.other.stdout()[-500:]}")
        self.assertGreater(self.keys_seen_elsewhere("a").count("press"), 2, "the held key was not repeated")

        with self.subTest("another key says nothing and still types"):
            self.xdotool("key", "b", "key", "space", "key", "Return")
            wait_for(lambda: self.keys_seen_elsewhere("Return")[-1:] == ["release"],
                     message=lambda: f"the focused program to get the keys: {self.other.stdout()[-500:]}")
            self.assertEqual(self.keys_seen_elsewhere("b"), ["press", "release"])
            self.hears_nothing_more()
            self.assertEqual(self.focused_window(), self.other_window)

    def test_mouse5_is_the_second_side_button(self):
        armed = self.arm()
        self.assertEqual(self.set_ptt("Mouse5"), {"ok": True})
        self.xdotool("mousemove", "1300", "200", "mousedown", "8", "mouseup", "8", "key", "a")
        self.hears_nothing_more()
        self.xdotool("mousedown", "9")
        self.wait_heard(armed + [True])
        self.xdotool("mouseup", "9")
        self.wait_heard(armed + [True, False])
        self.hears_nothing_more()

    def test_turning_off_while_held_releases_at_once(self):
        armed = self.arm()
        self.assertEqual(self.set_ptt("KeyA"), {"ok": True})
        self.xdotool("keydown", "a")
        self.wait_heard(armed + [True])
        self.assertEqual(self.set_ptt(None), {"ok": True})
        self.wait_heard(armed + [True, False])
        self.xdotool("keyup", "a", "key", "a")
        self.hears_nothing_more()

    def test_switching_keys_while_one_is_held_releases_at_once(self):
        armed = self.arm()
        self.assertEqual(self.set_ptt("KeyA"), {"ok": True})
        self.xdotool("keydown", "a")
        self.wait_heard(armed + [True])
        # A's release is no longer watched: the microphone must not stay open.
        self.assertEqual(self.set_ptt("KeyB"), {"ok": True})
        self.wait_heard(armed + [True, False])
        self.xdotool("keyup", "a")
        self.hears_nothing_more()
        self.xdotool("keydown", "b")
        self.wait_heard(armed + [True, False, True])
        self.xdotool("keyup", "b")
        self.wait_heard(armed + [True, False, True, False])
        self.hears_nothing_more()

    def test_digits_are_the_number_row_and_letters_follow_the_layout(self):
        done = self.session.xtool(["setxkbmap", "fr"])
        self.assertEqual(done.returncode, 0, done.stderr)
        keys = FakeKeys(self.session.display)
        self.addCleanup(keys.close)
        # Under a French layout the number row's first keysyms are symbols
        # (the 1 is shifted), and a is where a US layout has q.
        number_one, french_a = keys.keycode("ampersand"), keys.keycode("a")
        self.assertEqual(number_one, keys.keycode("1"), "the 1 is not on the ampersand key")
        time.sleep(QUIET_PERIOD)  # for the hooks to read the new layout
        armed = self.arm()
        heard = armed
        for code, keycode in (("Digit1", number_one), ("KeyA", french_a)):
            with self.subTest(code):
                self.assertEqual(self.set_ptt(code), {"ok": True})
                keys.key(keycode, True)
                keys.key(keycode, False)
                heard = heard + [True, False]
                self.wait_heard(heard)
        self.hears_nothing_more()

    def test_a_key_held_across_a_layout_change_is_still_released(self):
        keys = FakeKeys(self.session.display)
        self.addCleanup(keys.close)
        keycode = keys.keycode("a")
        armed = self.arm()
        self.assertEqual(self.set_ptt("KeyA"), {"ok": True})
        keys.key(keycode, True)
        self.wait_heard(armed + [True])
        # The key that typed a now types b: its release is still A's.
        done = self.session.xtool(["xmodmap", "-e", f"keycode {keycode} = b B"])
        self.assertEqual(done.returncode, 0, done.stderr)
        wait_for(lambda: re.search(rf"^keycode +{keycode} = b B", self.session.xtool(["xmodmap", "-pke"]).stdout,
                                   re.MULTILINE), message="the new layout")
        time.sleep(QUIET_PERIOD)  # for the hooks to read it too
        keys.key(keycode, False)
        self.wait_heard(armed + [True, False])
        # And the key is b from now on.
        keys.key(keycode, True)
        keys.key(keycode, False)
        self.hears_nothing_more()

    def test_one_hook_thread_whatever_is_bound_after(self):
        self.assertEqual(self.ptt_threads(), 0)
        self.assertEqual(self.set_ptt("Keya"), {"ok": False, "reason": "Keya" + REASON_TAIL})
        self.assertEqual(self.set_ptt("F" + "1" * 32), {"ok": False, "reason": "Invalid key."})
        self.assertEqual(self.ptt_threads(), 0, "an unknown code started the thread")
        armed = self.arm()
        for code in ("KeyA", "Mouse4", None, "F2", "KeyC"):
            self.assertEqual(self.set_ptt(code), {"ok": True}, code)
        self.assertEqual(self.ptt_threads(), 1)
        self.xdotool("key", "c")
        self.wait_heard(armed + [True, False])

    def test_materials_are_refused_and_arguments_of_another_type_rejected(self):
        before = self.session.read_settings()
        for material in ("mica", "acrylic", "none", "Mica"):
            got = self.server.evaluate(f"window.dravDesktop.setWindowMaterial({json.dumps(material)})")
            self.assertEqual((got["outcome"], got.get("json")), ("resolved", '{"ok":false}'), material)
        self.assertEqual(self.session.read_settings(), before)
        for command, key in (("set_ptt", "code"), ("set_material", "material")):
            got = self.server.evaluate(f"window.__dravIpc.invoke({json.dumps(command)}, {{{key}: 5}})")
            self.assertEqual(got["outcome"], "rejected", got)
            self.assertTrue(got["error"].startswith(f"invalid args `{key}` for command `{command}`: "), got)
        self.assertEqual(self.ptt_threads(), 0)


class WaylandVariableTest(PushToTalkCase):
    # What a Wayland session tells Qt programs; no Wayland server runs here,
    # so a shell that followed it would not start at all.
    environment = {"QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": "wayland-drav-e2e-none"}

    def test_the_shell_stays_an_x_client_and_hears_the_key(self):
        armed = self.arm()
        self.assertEqual(self.set_ptt("KeyA"), {"ok": True})
        self.xdotool("key", "a")
        self.wait_heard(armed + [True, False])


# A page in a window other than the main one, whose calls are admitted: it
# binds when the test serves /elsewhere-go, and reports the answer.
ELSEWHERE_PAGE = """<!doctype html><meta charset="utf-8"><title>elsewhere</title><script>
"use strict";
async function wait_for_go() {
  for (;;) {
    const go = await fetch("/elsewhere-go", {cache: "no-store"}).catch(() => null);
    if (go && go.ok) return;
    await new Promise((done) => setTimeout(done, 100));
  }
}
wait_for_go().then(() => window.dravDesktop.setPushToTalk("KeyB")).then(
  (answer) => fetch("/report?kind=elsewhere&json=" + encodeURIComponent(JSON.stringify(answer))),
  (error) => fetch("/report?kind=elsewhere&error=" + encodeURIComponent(String(error))));
</script>"""


class AnotherWindowTest(PushToTalkCase):
    program = helper("DRAV_SECOND_WINDOW", "drav_e2e_second_window")

    def serve_more_pages(self):
        self.server.page("/elsewhere", ELSEWHERE_PAGE)

    def test_a_call_from_another_window_is_refused_and_keeps_the_binding(self):
        armed = self.arm()
        self.assertEqual(self.set_ptt("KeyA"), {"ok": True})
        self.server.page("/elsewhere-go", "go")
        answer = self.server.wait_for_report("elsewhere")
        self.assertEqual(answer.get("json"), '{"ok":false}', answer)
        self.xdotool("key", "b")
        self.hears_nothing_more()
        self.xdotool("key", "a")
        self.wait_heard(armed + [True, False])


if __name__ == "__main__":
    unittest.main()
