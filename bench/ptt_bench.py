#!/usr/bin/python3
"""Push-to-talk latency: a key press injected with XTest to the page's
onPushToTalk callback, in the real shell under Xvfb with openbox, while
another window (drav_e2e_xfocus) holds the focus.

For each press and each release it takes the wall-clock time just before
XTestFakeKeyEvent and XFlush, and reads two figures:
  callback  the page's own clock (performance.timeOrigin + performance.now())
            when its onPushToTalk callback ran
  report    the loopback server's receipt of the page's report of it (the
            callback plus one fetch: an upper bound taken on our own clock)

usage: /usr/bin/python3 bench/ptt_bench.py [--presses 200] [--json FILE]
with DRAV_BIN, DRAV_DEFAULT_PORT and DRAV_XFOCUS set as for the end-to-end tests.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness import Process, Session, probe_page, wait_for  # noqa: E402

PAGE = probe_page(body="""<script>
"use strict";
let heard = 0;
window.dravDesktop.onPushToTalk((down) => {
  const at = performance.timeOrigin + performance.now();
  report("ptt", {seq: String(++heard), down: String(down), at: String(at)});
});
</script>""")


class XTest:
    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open {display}")

    def keycode(self, name):
        return self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name.encode()))

    def key(self, keycode, down):
        """Sends the key event; returns the wall-clock ms and monotonic s just before."""
        wall, mono = time.time_ns() / 1e6, time.monotonic()
        self.xtst.XTestFakeKeyEvent(self.display, keycode, 1 if down else 0, 0)
        self.x11.XFlush(self.display)
        return wall, mono


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def summary(values):
    return {"n": len(values), "p50": statistics.median(values), "p90": percentile(values, 90),
            "p99": percentile(values, 99), "min": min(values), "max": max(values)}


def measure(presses):
    session = Session("bench_ptt", window_manager=True)
    try:
        server = session.default_server(page=PAGE)
        session.write_settings({"closeToTray": False})
        shell = session.launch()
        session.wait_main_window(shell)
        server.wait_for_report("load")
        xfocus = Process([os.environ["DRAV_XFOCUS"]], session.tool_environment(), session.logs, "xfocus")
        try:
            wait_for(lambda: "focus in" in xfocus.stdout(), message="xfocus to take the focus")
            answer = server.evaluate('window.dravDesktop.setPushToTalk("KeyA")')
            assert answer.get("json") == '{"ok":true}', answer
            xtest = XTest(session.display)
            keycode = xtest.keycode("a")
            callback, report, seq = [], [], 0

            def wait_seq(n):
                return wait_for(lambda: next((r for r in server.seen() if r.path == "/report"
                                              and r.query.get("kind") == "ptt" and r.query.get("seq") == str(n)),
                                             None), interval=0.001, message=f"ptt event {n}")

            # Until the hook thread is up, presses go unheard: warm up first.
            wait_for(lambda: (xtest.key(keycode, True), xtest.key(keycode, False),
                              time.sleep(0.05), server.reports("ptt"))[-1], interval=0.1,
                     message="the first ptt event")
            seq = len(server.reports("ptt"))
            if seq % 2:
                seq += 1
                wait_seq(seq)
            for _ in range(presses):
                for down in (True, False):
                    wall, mono = xtest.key(keycode, down)
                    seq += 1
                    got = wait_seq(seq)
                    assert got.query["down"] == ("true" if down else "false"), got.query
                    callback.append(float(got.query["at"]) - wall)
                    report.append((got.at - mono) * 1000)
                    time.sleep(0.02)
            return {"callback_ms": summary(callback), "report_ms": summary(report)}
        finally:
            xfocus.stop()
    finally:
        session.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--presses", type=int, default=200)
    parser.add_argument("--json")
    args = parser.parse_args()
    results = measure(args.presses)
    for name, figures in results.items():
        print(f"{name}: " + ", ".join(f"{key} {value:.2f}" if isinstance(value, float) else f"{key} {value}"
                                      for key, value in figures.items()))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)


if __name__ == "__main__":
    main()
