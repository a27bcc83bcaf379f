#!/usr/bin/env python3
"""Capture sessions into a real page: the shell (the end-to-end build, with its loopback
default server) under Xvfb at 1920x1080 (--screen for another size), its page capturing the screen and acknowledging
each frame as it arrives; it decodes every Nth frame (--decode-every) to read the bar.

- moving: `video_stream_bench paint` repaints the screen at 60 Hz with the wall clock's
  milliseconds in a bar at the top left; the page reads the bar of the frames it decodes and
  reports frames a second and paint-to-page latency (p50, p90), from the paint to the
  frame's arrival in the page's callback. Paint-to-page holds the
  grab-to-page time and, before the grab, the wait for the frame's turn (up to one interval).
- still: nothing changes on the screen; the shell's CPU time (all its threads) over a stretch
  with a capture running, against the same stretch with none.

usage: video_page_bench.py --shell build/tests/e2e/drav_desktop_e2e \
           --bench build/bench/video_stream_bench [--seconds 10] [--fps 60] [--max-height 1080] \
           [--port 47831]
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

PAGE_SCRIPT = r"""
window.bench = {arrived: [], latencies: [], failed: 0};
window.startBench = async (fps, maxHeight, decodeEvery) => {
  const mask = (1 << 24) - 1;
  let handle = null;
  const onVideo = (buffer) => {
    if (buffer.byteLength === 0) return;
    bench.arrived.push(performance.now());
    const arrivedAt = Date.now();  // the latency ends here, before the page's own decoding
    if (handle) handle.ack();
    if (!decodeEvery || bench.arrived.length % decodeEvery) return;
    // Only the bar: a crop keeps the canvas work small.
    const scale = Math.min(1, maxHeight / screen.height, Math.floor(maxHeight * 32 / 9) / screen.width);
    const barWidth = Math.ceil(24 * 32 * scale), barHeight = Math.ceil(32 * scale);
    createImageBitmap(new Blob([buffer], {type: "image/jpeg"}), 0, 0, barWidth, barHeight).then((bitmap) => {
      const canvas = new OffscreenCanvas(barWidth, barHeight);
      const context = canvas.getContext("2d", {willReadFrequently: true});
      context.drawImage(bitmap, 0, 0);
      const row = context.getImageData(0, Math.floor(16 * scale), barWidth, 1).data;
      let painted = 0;
      for (let bit = 0; bit < 24; ++bit) {
        const x = Math.floor((bit * 32 + 16) * scale);
        if (row[x * 4] > 128) painted |= 1 << bit;
      }
      bench.latencies.push(((arrivedAt & mask) - painted + (1 << 24)) & mask);
    }, () => { bench.failed++; });
  };
  handle = await window.dravDesktop.capture.start("screen:0", {fps, maxHeight, audio: false}, onVideo);
  window.benchHandle = handle;
  return handle.id;
};
true
"""


def quantile(values, q):
    values = sorted(values)
    return values[int(q * (len(values) - 1))] if values else float("nan")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def still(server, shell, args):
    """The shell's CPU with no capture, then with one of the still screen."""
    time.sleep(2)
    stretch = args.seconds
    before = cpu_seconds(shell.pid)
    time.sleep(stretch)
    idle = cpu_seconds(shell.pid) - before
    got = server.evaluate(f"startBench({args.fps}, {args.max_height}, {args.decode_every})")
    assert got["outcome"] == "resolved", got
    time.sleep(2)
    frames_before = json.loads(server.evaluate("bench.arrived.length")["json"])
    before = cpu_seconds(shell.pid)
    time.sleep(stretch)
    capturing = cpu_seconds(shell.pid) - before
    frames_still = json.loads(server.evaluate("bench.arrived.length")["json"]) - frames_before
    print(f"still screen, {stretch:.0f} s: shell CPU {100 * idle / stretch:.2f}% of a core without a capture, "
          f"{100 * capturing / stretch:.2f}% with one ({frames_still} frames, the repeats)")
    server.evaluate("benchHandle.stop()")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--fps", type=int, default=60)
    parser.add_argument("--max-height", type=int, default=1080)
    parser.add_argument("--decode-every", type=int, default=4,
                        help="read the bar of every Nth frame (0: none); the page's JPEG decoding, in "
                             "software here, would otherwise hold the renderer back")
    parser.add_argument("--port", type=int, default=int(os.environ.get("DRAV_DEFAULT_PORT", "47831")),
                        help="the shell's built-in default port (DRAV_E2E_DEFAULT_PORT of its build)")
    parser.add_argument("--screen", default="1920x1080", help="the X screen's size, WIDTHxHEIGHT")
    parser.add_argument("--no-still", action="store_true", help="leave out the still screen's CPU figures")
    args = parser.parse_args()
    os.environ["DRAV_BIN"] = os.path.abspath(args.shell)
    os.environ["DRAV_DEFAULT_PORT"] = str(args.port)
    import harness
    # The harness starts its X server at 1920x1080; this one at the size asked for.
    harness.Xvfb.__init__.__defaults__ = (f"{args.screen}x24",)

    session = harness.Session("video page bench")
    try:
        server = session.default_server(page=harness.probe_page())
        shell = session.launch()
        session.wait_main_window(shell)
        server.wait_for_report("load")
        assert server.evaluate(PAGE_SCRIPT)["outcome"] == "resolved"

        if not args.no_still:
            still(server, shell, args)

        # Moving: the painter, and a new capture.
        server.evaluate("bench.arrived = []; bench.latencies = []; true")
        painter = subprocess.Popen([args.bench, "paint", str(args.seconds + 4)],
                                   env=session.tool_environment())
        time.sleep(1)
        got = server.evaluate(f"startBench({args.fps}, {args.max_height}, {args.decode_every})")
        assert got["outcome"] == "resolved", got
        time.sleep(1)
        server.evaluate("bench.arrived = []; bench.latencies = []; true")
        time.sleep(args.seconds)
        state = json.loads(server.evaluate("JSON.stringify(bench)")["json"])
        state = json.loads(state) if isinstance(state, str) else state
        server.evaluate("benchHandle.stop()")
        painter.wait(timeout=30)
        arrived = state["arrived"]
        rate = (len(arrived) - 1) / ((arrived[-1] - arrived[0]) / 1000) if len(arrived) > 1 else 0
        latencies = state["latencies"]
        print(f"moving {args.screen} screen, fps {args.fps}, max height {args.max_height}: {rate:.1f} frames/s reach "
              f"the page, paint-to-page p50 {quantile(latencies, 0.5):.0f} ms, p90 {quantile(latencies, 0.9):.0f} ms "
              f"({len(latencies)} frames read, {state['failed']} undecodable)")
    finally:
        session.close()


if __name__ == "__main__":
    main()
