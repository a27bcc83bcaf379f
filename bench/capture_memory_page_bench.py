#!/usr/bin/env python3
"""The shell's resident memory around a very large window: the shell (the end-to-end build,
with its loopback default server) under Xvfb and openbox, its page listing the capture sources
while an 8000x6000 window is open, then capturing that window for a few seconds and stopping,
each twice. Prints the main process's VmRSS before, after each listing, during and after each
session, against the figure before the window opened.

usage: capture_memory_page_bench.py --shell build/tests/e2e/drav_desktop_e2e \
           --xwindow build/tests/e2e/drav_e2e_xwindow [--port 47831]
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--xwindow", required=True)
    parser.add_argument("--port", type=int, default=47831)
    parser.add_argument("--size", default="8000x6000")
    args = parser.parse_args()
    os.environ["DRAV_BIN"] = os.path.abspath(args.shell)
    os.environ["DRAV_XWINDOW"] = os.path.abspath(args.xwindow)
    os.environ["DRAV_DEFAULT_PORT"] = str(args.port)
    import harness
    import test_capture

    session = harness.Session("capture-memory", window_manager=True)
    try:
        server = session.default_server(page=harness.probe_page())
        shell = session.launch()
        session.wait_main_window(shell)
        server.wait_for_report("load")
        server.evaluate(test_capture.CAPTURE_SCRIPT)
        for _ in range(2):  # what any listing keeps: encoders, pool threads
            server.evaluate("window.dravDesktop.capture.sources().then((list) => list.length)")
        time.sleep(1)
        start = resident_mib(shell.pid)
        print(f"resident before the window: {start:.1f} MiB")
        window = harness.Process([harness.xwindow_path(), "--size", args.size, "--title", "large"],
                                 session.tool_environment(), session.logs, "large", stdin=subprocess.DEVNULL)
        wid = int(harness.wait_for(lambda: window.stdout().strip(), message="the window's id").split()[0])
        for listing in (1, 2):
            server.evaluate("window.dravDesktop.capture.sources().then((list) => list.length)")
            time.sleep(1)
            now = resident_mib(shell.pid)
            print(f"after listing {listing}: {now:.1f} MiB ({now - start:+.1f})")
        for number in (1, 2):
            server.evaluate(f'startStream("large{number}", "window:{wid}", {{"audio": false}}, true)')
            time.sleep(3)
            during = resident_mib(shell.pid)
            server.evaluate(f"streams.large{number}.handle.stop()")
            time.sleep(2)
            now = resident_mib(shell.pid)
            print(f"session {number}: {during:.1f} MiB while it ran, {now:.1f} MiB after ({now - start:+.1f})")
        window.stop()
    finally:
        session.close()


if __name__ == "__main__":
    main()
