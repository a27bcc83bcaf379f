"""Screen sharing in a real Wayland session (wayland_session.py): the shell runs
through XWayland, its screen source goes through the desktop's screen-cast
portal and a PipeWire stream, and the page decodes what a native Wayland
client shows. The cases where the desktop grants nothing start nothing.
"""

import json
import os
import signal
import unittest

from harness import QUIET_PERIOD, ShellTest, holds_for, probe_page, program_path, wait_for, xwindow_path
from wayland_session import OUTPUT_SIZE, WaylandDesktop, missing_tools

# Each decoded frame is sampled at nine points spread over the picture (a quarter, half and
# three quarters of each side); an empty message is counted as the end.
CAPTURE_SCRIPT = r"""
window.streams = {};
window.startStream = async (name, source) => {
  const stream = {id: null, frames: 0, ends: 0, decoded: []};
  window.streams[name] = stream;
  let handle = null;
  const onVideo = (buffer) => {
    if (buffer.byteLength === 0) { stream.ends++; return; }
    stream.frames++;
    createImageBitmap(new Blob([buffer], {type: "image/jpeg"})).then((bitmap) => {
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const context = canvas.getContext("2d");
      context.drawImage(bitmap, 0, 0);
      const samples = [];
      for (const fy of [0.25, 0.5, 0.75]) for (const fx of [0.25, 0.5, 0.75]) {
        const [r, g, b] = context.getImageData(Math.floor(bitmap.width * fx), Math.floor(bitmap.height * fy), 1, 1).data;
        samples.push([r, g, b]);
      }
      stream.decoded.push({width: bitmap.width, height: bitmap.height, samples});
      if (handle) handle.ack();
    }, (error) => { stream.decoded.push({error: String(error)}); });
  };
  handle = await window.dravDesktop.capture.start(source, {audio: false}, onVideo, () => {});
  stream.id = handle.id;
  stream.handle = handle;
  return handle.id;
};
window.streamState = (name) => {
  const {handle, ...state} = window.streams[name];
  return state;
};
window.stopStream = (name) => { window.streams[name].handle.stop(); return true; };
true
"""

UNAVAILABLE = "That screen or window isn't available any more."
GREEN, MAGENTA = (0x22, 0xCC, 0x44), (0xCC, 0x22, 0xAA)


def hex_colour(colour):
    return "".join(f"{c:02x}" for c in colour)


def near(colour, want, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, want))


def shows(frame, colour):
    """The sampled picture is of that colour: all nine samples but one at most, which the
    cursor drawn into the picture may cover."""
    return "samples" in frame and sum(near(sample, colour) for sample in frame["samples"]) >= 8


@unittest.skipIf(missing_tools(), f"the Wayland session needs {missing_tools()}")
class WaylandCaptureTest(ShellTest):
    def setUp(self):
        super().setUp()
        self.desktop = WaylandDesktop(self.session)
        self.addCleanup(self.desktop.stop)
        self.desktop.start()
        self.server = self.session.default_server(page=probe_page())

    def launch_shell(self, **env):
        environment = self.desktop.environment(
            TMPDIR=self.session.root, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
            LIBGL_ALWAYS_SOFTWARE="1", QTWEBENGINE_DISABLE_SANDBOX="1", **env)
        shell = self.desktop.start_process("drav", [program_path()], environment)
        self.server.wait_for_report("load", timeout=60)
        got = self.server.evaluate(CAPTURE_SCRIPT)
        self.assertEqual(got["outcome"], "resolved", got)
        return shell

    def evaluate(self, expr, timeout=None):
        got = self.server.evaluate(expr, timeout=timeout) if timeout else self.server.evaluate(expr)
        return got

    def state(self, name):
        got = self.evaluate(f"streamState({json.dumps(name)})")
        self.assertEqual(got["outcome"], "resolved", got)
        return json.loads(got["json"])

    def start(self, name, source):
        return self.evaluate(f"startStream({json.dumps(name)}, {json.dumps(source)})", timeout=60)

    def wait_for_colour(self, name, colour):
        def seen():
            state = self.state(name)
            return state["decoded"] and shows(state["decoded"][-1], colour)
        wait_for(seen, message=lambda: f"frames of {name} showing {colour}: {self.state(name)['decoded'][-3:]}")
        return len(self.state(name)["decoded"])

    def test_the_screen_streams_a_native_client_until_the_page_stops(self):
        client = self.desktop.launch_client(hex_colour(GREEN), hex_colour(MAGENTA))
        self.launch_shell()

        listed = self.evaluate("window.dravDesktop.capture.sources()")
        self.assertEqual(listed["outcome"], "resolved", listed)
        screens = [s for s in json.loads(listed["json"]) if s["kind"] == "screen"]
        self.assertEqual([(s["id"], s["thumb"], s["width"], s["height"]) for s in screens],
                         [("screen:0", None, *OUTPUT_SIZE)])

        started = self.start("screen", "screen:0")
        self.assertEqual(started["outcome"], "resolved", started)
        self.wait_for_colour("screen", GREEN)
        width, height = self.state("screen")["decoded"][-1]["width"], self.state("screen")["decoded"][-1]["height"]
        self.assertEqual((width, height), OUTPUT_SIZE)

        # The client changes, and frames keep coming with each new picture.
        for colour in (MAGENTA, GREEN, MAGENTA):
            os.kill(client.pid, signal.SIGUSR1)  # setpriv ran the client in its own process
            self.wait_for_colour("screen", colour)
        self.assertEqual(self.state("screen")["ends"], 0)

        self.assertTrue(self.desktop.video_sources(), "the portal's stream while sharing")
        self.assertEqual(self.evaluate("stopStream('screen')")["outcome"], "resolved")
        wait_for(lambda: not self.desktop.video_sources(), message="the portal session to end with the stop")
        frames = self.state("screen")["frames"]
        holds_for(lambda: self.state("screen")["frames"] == frames, QUIET_PERIOD,
                  message="no frame after the stop")
        self.assertEqual(self.state("screen")["ends"], 0, "no end message after the page's own stop")

    def test_the_end_of_the_desktops_stream_gives_the_end_message(self):
        self.desktop.launch_client(hex_colour(GREEN))
        self.launch_shell()
        self.assertEqual(self.start("screen", "screen:0")["outcome"], "resolved")
        self.wait_for_colour("screen", GREEN)
        # The desktop stops sharing: its stream goes away.
        self.desktop.stop_portal_backend()
        wait_for(lambda: self.state("screen")["ends"] == 1, message=lambda: f"the end message: {self.state('screen')}")
        holds_for(lambda: self.state("screen")["ends"] == 1, QUIET_PERIOD, message="one end message only")

    def test_an_xwayland_window_is_listed_and_streamed_as_on_x11(self):
        window = self.desktop.start_process("xwindow", [xwindow_path(), "--color", hex_colour(MAGENTA),
                                                        "--size", "400x300", "--title", "captured"])
        handle = int(wait_for(lambda: window.stdout().strip(), message="the X window's id").split()[0])
        self.launch_shell()
        listed = self.evaluate("window.dravDesktop.capture.sources()")
        self.assertEqual(listed["outcome"], "resolved", listed)
        windows = [s for s in json.loads(listed["json"]) if s["kind"] == "window" and s["name"] == "captured"]
        self.assertEqual(len(windows), 1, listed["json"][:500])
        self.assertEqual(windows[0]["id"], f"window:{handle}")
        self.assertTrue(windows[0]["thumb"], "an XWayland window's thumbnail")
        self.assertEqual(self.start("window", windows[0]["id"])["outcome"], "resolved")
        self.wait_for_colour("window", MAGENTA)
        self.assertEqual(self.desktop.video_sources(), [], "no portal for an XWayland window")

    def test_a_desktop_that_grants_nothing_starts_nothing(self):
        cases = [
            ("the user cancels the chooser", "cancel"),
            ("no portal on the session bus", "no portal"),
        ]
        for label, case in cases:
            with self.case(label, stop=False):
                env = {}
                if case == "cancel":
                    self.desktop.start_portal_backend("cancel")
                else:
                    env["DBUS_SESSION_BUS_ADDRESS"] = self.desktop.empty_bus()
                shell = self.launch_shell(**env)
                got = self.start(case, "screen:0")
                self.assertEqual((got["outcome"], got.get("error")), ("rejected", UNAVAILABLE))
                self.assertEqual(self.desktop.video_sources(), [])
                # Nothing was started: the next session still gets the first id.
                self.desktop.start_portal_backend("share")
                if case == "cancel":
                    got = self.start("after", "screen:0")
                    self.assertEqual((got["outcome"], got.get("json")), ("resolved", "1"), got)
                shell.stop()
                self.server.reset()


if __name__ == "__main__":
    unittest.main()
