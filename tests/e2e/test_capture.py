"""Capture sessions as the chat server's page sees them: a window of a known
colour streamed as JPEG frames that the page decodes, the page's
acknowledgements holding the stream back, the end message when the window
closes, the stop, the ids and the refused starts.
"""

import json
import os
import signal
import subprocess
import time
import unittest

from harness import (QUIET_PERIOD, SOURCE_ROOT, Process, ShellTest, default_port, engine_renderers, holds_for,
                     probe_page, thread_names, wait_for, xwindow_path)

# What the page keeps of each stream, and the stream's handle. A frame is
# decoded as the page would show it; an empty one is counted as the end.
CAPTURE_SCRIPT = r"""
window.streams = {};
window.startStream = async (name, source, options, acknowledge) => {
  const stream = {id: null, frames: 0, ends: 0, decoded: [], afterEnd: 0, pending: 0};
  window.streams[name] = stream;
  let handle = null;
  const ack = () => { if (handle) handle.ack(); else stream.pending++; };
  const onVideo = (buffer) => {
    if (buffer.byteLength === 0) { stream.ends++; return; }
    if (stream.ends) stream.afterEnd++;
    stream.frames++;
    createImageBitmap(new Blob([buffer], {type: "image/jpeg"})).then((bitmap) => {
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const context = canvas.getContext("2d");
      context.drawImage(bitmap, 0, 0);
      const [r, g, b] = context.getImageData(bitmap.width >> 1, bitmap.height >> 1, 1, 1).data;
      stream.decoded.push({width: bitmap.width, height: bitmap.height, colour: [r, g, b]});
      if (acknowledge) ack();
    }, (error) => { stream.decoded.push({error: String(error)}); });
  };
  handle = await window.dravDesktop.capture.start(source, options, onVideo, () => {});
  stream.id = handle.id;
  stream.handle = handle;
  for (; stream.pending > 0; stream.pending--) handle.ack();
  return handle.id;
};
window.streamState = (name) => {
  const {handle, ...state} = window.streams[name];
  return state;
};
true
"""

PAGE_URL = f"http://127.0.0.1:{default_port()}/channels/@me"
BLUE = (0x33, 0x66, 0xCC)
UNAVAILABLE = "That screen or window isn't available any more."
OPTIONS_ERROR = "invalid args `options` for command `capture_start`: "

# What the kernel keeps of the names of a session's threads (15 bytes).
VIDEO_THREAD = "drav-capture-vi"
FRAMES_THREAD = "drav-cap-frames"


def near(colour, want, tolerance=10):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, want))


class CaptureCase(ShellTest):
    """The shell on the probe page (`page`) with the stream script, and the helpers."""
    window_manager = True
    page = probe_page()
    program = None  # the shell itself

    def setUp(self):
        super().setUp()
        self.server = self.session.default_server(page=self.page)
        self.serve_more_pages()
        self.shell = self.session.launch(program=self.program)
        self.session.wait_main_window(self.shell)
        self.server.wait_for_report("load")
        self.assertEqual(self.evaluate(CAPTURE_SCRIPT)["outcome"], "resolved")

    def serve_more_pages(self):
        pass

    def evaluate(self, expr):
        return self.server.evaluate(expr)

    def start(self, name, source, options, acknowledge=True):
        got = self.evaluate(f"startStream({json.dumps(name)}, {json.dumps(source)}, {json.dumps(options)}, "
                            f"{'true' if acknowledge else 'false'})")
        return got

    def state(self, name):
        got = self.evaluate(f"streamState({json.dumps(name)})")
        self.assertEqual(got["outcome"], "resolved", got)
        return json.loads(got["json"])

    def open_window(self, colour="3366cc", size="640x480", *options):
        process = Process([xwindow_path(), "--color", colour, "--size", size, "--title", "captured", *options],
                          self.session.tool_environment(), self.session.logs, f"xwindow-{colour}",
                          stdin=subprocess.DEVNULL)
        self.addCleanup(process.stop)
        line = wait_for(lambda: process.stdout().strip(), message="the test window to print its id")
        return process, int(line.split()[0])

    def count_threads(self, name):
        return self.thread_names().count(name)

    def thread_names(self):
        return thread_names(self.shell.pid)

    def wait_frames(self, name, count, check=None):
        def enough():
            state = self.state(name)
            return state if len(state["decoded"]) >= count and (check is None or check(state)) else None
        return wait_for(enough, message=lambda: f"{count} decoded frames of {name}: {self.state(name)}")


class CaptureTest(CaptureCase):
    def test_refused_starts_take_no_id_and_ids_count_from_one(self):
        _, window = self.open_window()
        refused = [
            # source, options, error (exact) or its start
            ("screen:-0", {}, UNAVAILABLE),
            ("screen:", {}, UNAVAILABLE),
            ("screen: 0", {}, UNAVAILABLE),
            ("Screen:0", {}, UNAVAILABLE),
            ("screen:0:1", {}, UNAVAILABLE),
            ("screen:1", {}, UNAVAILABLE),  # one monitor: index 1 is the monitor count
            ("window:1", {}, UNAVAILABLE),
            ("screen:0", 5, OPTIONS_ERROR + "invalid type: number, expected struct StartOptions"),
            ("screen:0", [30, 1080, 88], OPTIONS_ERROR + "invalid length 3, expected struct StartOptions with 4 elements"),
            ("screen:0", [30, 1080, 88, True, 1], OPTIONS_ERROR),
            ("screen:0", {"quality": 256}, OPTIONS_ERROR),
            ("screen:0", {"fps": -1}, OPTIONS_ERROR),
            ("screen:0", {"audio": "no"}, OPTIONS_ERROR),
        ]
        for source, options, error in refused:
            with self.subTest(source=source, options=options):
                got = self.start("refused", source, options)
                self.assertEqual(got["outcome"], "rejected", got)
                self.assertTrue(got["error"].startswith(error), got["error"])
        with self.subTest("options null, past the bridge (which sends {} for it)"):
            got = self.evaluate('window.__dravIpc.invoke("capture_start", {source: "screen:0", options: null, '
                                'video: "__drav_channel__:1", audio: "__drav_channel__:2"})')
            self.assertEqual(got["outcome"], "rejected", got)
            self.assertTrue(got["error"].startswith(OPTIONS_ERROR + "invalid type: null"), got["error"])
        for command in ("capture_ack", "capture_stop"):
            with self.subTest(command):
                for args, answer in [({"id": 77}, None), ({"id": 77}, None), ({"id": 9007199254740991}, None),
                                     ({"id": -1}, f"invalid args `id` for command `{command}`: "),
                                     ({"id": "1"}, f"invalid args `id` for command `{command}`: "),
                                     ({}, f"invalid args `id` for command `{command}`: ")]:
                    got = self.evaluate(f"window.__dravIpc.invoke({json.dumps(command)}, {json.dumps(args)})")
                    if answer is None:
                        self.assertEqual((got["outcome"], got.get("json")), ("resolved", "null"), (args, got))
                    else:
                        self.assertEqual(got["outcome"], "rejected", (args, got))
                        self.assertTrue(got["error"].startswith(answer), got["error"])
        ids = []
        for name, source, options in [("plus", "screen:+0", {"audio": False}),
                                      ("window", f"window:+{window}", [None, None, None, False]),
                                      ("fps", "screen:0", {"fps": 0, "maxHeight": 5000, "quality": 0, "FPS": 99})]:
            got = self.start(name, source, options)
            self.assertEqual(got["outcome"], "resolved", got)
            ids.append(int(got["json"]))
        self.assertEqual(ids, [1, 2, 3])
        for name in ("plus", "window", "fps"):
            self.wait_frames(name, 1)

    def test_a_window_streams_until_the_page_stops_or_the_window_closes(self):
        process, window = self.open_window(size="640x480")
        with self.subTest("frames decode to the window's colour within the height limit"):
            got = self.start("acked", f"window:{window}", {"maxHeight": 240, "audio": False})
            self.assertEqual((got["outcome"], got.get("json")), ("resolved", "1"), got)
            state = self.wait_frames("acked", 3, lambda s: near(s["decoded"][-1].get("colour", ()), BLUE))
            self.assertEqual({(f["width"], f["height"]) for f in state["decoded"]}, {(320, 240)}, state)
            self.assertIn(VIDEO_THREAD, self.thread_names())
            self.assertIn(FRAMES_THREAD, self.thread_names())
        with self.subTest("the page's stop ends the threads without an end message"):
            self.evaluate("streams.acked.handle.stop()")
            wait_for(lambda: not {VIDEO_THREAD, FRAMES_THREAD} & set(self.thread_names()),
                     message=lambda: f"the capture threads to end: {self.thread_names()}")
            self.assertEqual(self.state("acked")["ends"], 0)
            self.assertEqual(self.evaluate("streams.acked.handle.ack()")["outcome"], "resolved")
            self.assertEqual(self.evaluate("streams.acked.handle.stop()")["outcome"], "resolved")
        with self.subTest("without acknowledgements no more than two frames arrive"):
            got = self.start("unacked", f"window:{window}", {"audio": False, "fps": 60}, acknowledge=False)
            self.assertEqual((got["outcome"], got.get("json")), ("resolved", "2"), got)
            self.wait_frames("unacked", 2)
            # Longer than the repeat of a still picture, which two frames out hold back too.
            holds_for(lambda: self.state("unacked")["frames"] == 2, 2.5,
                      message=lambda: f"two frames at most: {self.state('unacked')}")
        with self.subTest("closing the window sends the end message, then nothing"):
            process.stop()
            wait_for(lambda: self.state("unacked")["ends"] == 1, message=lambda: f"the end: {self.state('unacked')}")
            wait_for(lambda: not {VIDEO_THREAD, FRAMES_THREAD} & set(self.thread_names()),
                     message=lambda: f"the capture threads to end: {self.thread_names()}")
            time.sleep(QUIET_PERIOD)
            state = self.state("unacked")
            self.assertEqual((state["ends"], state["afterEnd"]), (1, 0), state)

    def test_a_still_screen_repeats_its_last_frame(self):
        got = self.start("screen", "screen:0", {"audio": False, "maxHeight": 540})
        self.assertEqual(got["outcome"], "resolved", got)
        first = self.wait_frames("screen", 1)["decoded"][0]
        self.assertEqual((first["width"], first["height"]), (960, 540))
        # The page's window shows nothing new: the repeats come about once a second.
        time.sleep(3.5)
        frames = self.state("screen")["frames"]
        self.assertGreaterEqual(frames, 3)
        self.assertLessEqual(frames, 8)


class PageEndCaptureTest(CaptureCase):
    """Sessions end with the document that started them, however many frames it left unacknowledged."""

    OTHER_URL = f"http://127.0.0.1:{default_port()}/channels/other"

    def serve_more_pages(self):
        self.server.page("/channels/other", self.page)

    def capture_threads(self):
        return [name for name in self.thread_names() if name in (VIDEO_THREAD, FRAMES_THREAD)]

    def end_the_page(self, how):
        if how == "reload":
            self.server.send("evaluate", expr="location.reload()")
        elif how == "navigation":
            self.server.send("navigate", url=self.OTHER_URL)
        else:  # the renderer ends
            for pid in engine_renderers(self.shell):
                os.kill(pid, signal.SIGKILL)

    def test_a_reload_a_navigation_or_a_renderer_end_ends_every_session_of_the_page(self):
        _, window = self.open_window(size="320x240")
        loads = 1
        for how, acknowledge in [("reload", False), ("reload", True), ("navigation", False),
                                 ("navigation", True), ("renderer", False)]:
            with self.subTest(how=how, acknowledge=acknowledge):
                for name, source in [("screen", "screen:0"), ("window", f"window:{window}")]:
                    got = self.start(name, source, {"audio": False}, acknowledge=acknowledge)
                    self.assertEqual(got["outcome"], "resolved", got)
                for name in ("screen", "window"):
                    self.wait_frames(name, 2)
                self.assertEqual(len(self.capture_threads()), 4, self.thread_names())
                self.end_the_page(how)
                loads += 1
                wait_for(lambda: len(self.server.reports("load")) >= loads,
                         message=lambda: f"the page to load again: {self.server.reports('load')}")
                wait_for(lambda: not self.capture_threads(), timeout=1.0,
                         message=lambda: f"the capture threads to end within a second: {self.thread_names()}")
                self.assertEqual(self.evaluate(CAPTURE_SCRIPT)["outcome"], "resolved")


class MonitorsCaptureTest(CaptureCase):
    """A screen split into two RandR monitors, one of which changes all the time."""

    def split_the_screen(self):
        for monitor in ("left 960/254x1080/286+0+0 screen", "right 960/254x1080/286+960+0 none"):
            done = self.session.xtool(["xrandr", "--setmonitor", *monitor.split()])
            self.assertEqual(done.returncode, 0, done.stderr)

    def frames_over(self, name, seconds):
        before = self.state(name)["frames"]
        time.sleep(seconds)
        return self.state(name)["frames"] - before

    def test_a_still_monitor_gets_only_its_repeats_while_the_other_one_changes(self):
        self.split_the_screen()
        got = self.evaluate("window.dravDesktop.capture.sources()")
        screens = [(s["id"], s["width"], s["height"]) for s in json.loads(got["json"]) if s["kind"] == "screen"]
        self.assertEqual(screens, [("screen:0", 960, 1080), ("screen:1", 960, 1080)], got)
        _, window = self.open_window("3366cc", "320x240", "--flash", "25")
        self.session.xtool(["xdotool", "windowmove", "--sync", str(window), "100", "100"])
        for name, source in [("busy", "screen:0"), ("still", "screen:1")]:
            got = self.start(name, source, {"audio": False})
            self.assertEqual(got["outcome"], "resolved", got)
            self.wait_frames(name, 1)
        with self.subTest("the changing monitor streams at the frame rate"):
            self.assertGreaterEqual(self.frames_over("busy", 2), 20)
        with self.subTest("the still one gets about a frame a second"):
            self.assertLessEqual(self.frames_over("still", 4), 8)


# What the page's policy refused, as the page saw it.
POLICY_WATCH = """<script>
window.refused = [];
document.addEventListener("securitypolicyviolation", (e) => refused.push(e.blockedURI));
</script>"""


class StrictPageCaptureTest(CaptureCase):
    """A page whose policy allows connections to its own origin only, as a server's page may."""
    page = probe_page(body=POLICY_WATCH).replace(
        '<meta charset="utf-8">',
        '<meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="connect-src \'self\'">')

    def test_frames_come_as_text_when_the_page_forbids_the_channel_socket(self):
        _, window = self.open_window(size="320x240")
        got = self.start("strict", f"window:{window}", {"audio": False})
        self.assertEqual(got["outcome"], "resolved", got)
        state = self.wait_frames("strict", 3, lambda s: near(s["decoded"][-1].get("colour", ()), BLUE))
        self.assertEqual({(f["width"], f["height"]) for f in state["decoded"]}, {(320, 240)}, state)
        refused = json.loads(self.evaluate("refused")["json"])
        self.assertTrue(any(uri.startswith("ws://127.0.0.1:") for uri in refused), refused)


# The page of a window other than the main one, whose calls are admitted: at
# each step the test serves (/elsewhere-start, /elsewhere-stop, each giving a
# session id) it makes that step's calls and reports their answers.
ELSEWHERE_PAGE = """<!doctype html><meta charset="utf-8"><title>elsewhere</title><script>
"use strict";
const settle = (promise) => promise.then((value) => ({outcome: "resolved", json: JSON.stringify(value)}),
                                         (error) => ({outcome: "rejected", error: String(error)}));
async function step(name) {
  for (;;) {
    const go = await fetch("/elsewhere-" + name, {cache: "no-store"}).catch(() => null);
    if (go && go.ok) return (await go.json()).id;
    await new Promise((done) => setTimeout(done, 100));
  }
}
const report = (kind, answers) => fetch("/report?kind=" + kind + "&json=" + encodeURIComponent(JSON.stringify(answers)));
(async () => {
  const frames = [];
  let id = await step("start");
  const start = await settle(window.dravDesktop.capture.start("screen:0", {audio: false}, (b) => frames.push(b)));
  const ack = await settle(window.__dravIpc.invoke("capture_ack", {id}));
  await report("elsewhere-start", {start, ack, frames: frames.length});
  id = await step("stop");
  await report("elsewhere-stop", {stop: await settle(window.__dravIpc.invoke("capture_stop", {id}))});
})();
</script>"""


class AnotherWindowCaptureTest(CaptureCase):
    """The capture commands called from a second window ("elsewhere") with the page bridge."""
    program = os.environ.get("DRAV_SECOND_WINDOW") or os.path.join(SOURCE_ROOT, "build", "tests", "e2e",
                                                                   "drav_e2e_second_window")

    def serve_more_pages(self):
        self.server.page("/elsewhere", ELSEWHERE_PAGE)

    def elsewhere(self, step, session_id):
        self.server.page(f"/elsewhere-{step}", json.dumps({"id": session_id}), "application/json")
        return json.loads(self.server.wait_for_report(f"elsewhere-{step}")["json"])

    def test_calls_from_another_window_start_and_change_no_session(self):
        _, window = self.open_window()
        # The main window's stream, never acknowledged: two frames out hold it back.
        got = self.start("main", f"window:{window}", {"audio": False}, acknowledge=False)
        self.assertEqual((got["outcome"], got.get("json")), ("resolved", "1"), got)
        self.wait_frames("main", 2)
        with self.subTest("capture_start is not allowed, capture_ack answers null and frees no frame"):
            answers = self.elsewhere("start", 1)
            self.assertEqual(answers["start"], {"outcome": "rejected", "error": "not allowed"}, answers)
            self.assertEqual(answers["ack"], {"outcome": "resolved", "json": "null"}, answers)
            self.assertEqual(answers["frames"], 0, answers)
            self.assertEqual(self.count_threads(VIDEO_THREAD), 1, self.thread_names())
            # Longer than the repeat of a still picture, which a freed frame would let through.
            holds_for(lambda: self.state("main")["frames"] == 2, 2.5,
                      message=lambda: f"still two frames: {self.state('main')}")
        with self.subTest("capture_stop answers null and the session runs on"):
            answers = self.elsewhere("stop", 1)
            self.assertEqual(answers["stop"], {"outcome": "resolved", "json": "null"}, answers)
            self.assertEqual(self.evaluate("streams.main.handle.ack()")["outcome"], "resolved")
            wait_for(lambda: self.state("main")["frames"] == 3,
                     message=lambda: f"the repeat after the main window's acknowledgement: {self.state('main')}")
            self.assertEqual(self.count_threads(VIDEO_THREAD), 1, self.thread_names())
        with self.subTest("the refused start took no id"):
            got = self.start("next", "screen:0", {"audio": False})
            self.assertEqual((got["outcome"], got.get("json")), ("resolved", "2"), got)


if __name__ == "__main__":
    unittest.main()
