"""The channel socket under a flood from another local user: thousands of
idle connections to it while the page captures a window. The page's calls
stay quick, frames keep coming, and the shell keeps its descriptors and
stays up.
"""

import json
import os
import pwd
import secrets
import shutil
import subprocess
import sys
import time
import unittest

from harness import HERE, Process, listening_ports, wait_for, xwindow_path
from test_capture import CaptureCase

CONNECTIONS = 3000
FLOOD_SECONDS = 12.0
# The calls the page times while the flood runs, one after another.
TIMED_CALLS = """(async () => {
  const times = [];
  const end = performance.now() + SECONDS * 1000;
  while (performance.now() < end) {
    const start = performance.now();
    await window.dravDesktop.getSettings();
    times.push(performance.now() - start);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return times;
})()"""


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class FloodUser:
    """A local user of its own, made for the test and removed after it."""

    def __init__(self):
        self.name = "drav-flood-" + secrets.token_hex(4)
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", self.name],
                       check=True, capture_output=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def remove(self):
        subprocess.run(["userdel", self.name], capture_output=True)


class ChannelFloodTest(CaptureCase):
    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("useradd"):
            raise unittest.SkipTest("making another local user needs root and useradd")
        super().setUp()
        self.user = FloodUser()
        self.addCleanup(self.user.remove)

    def flood(self, port):
        # The script's text itself: the other user may not read the source tree.
        with open(os.path.join(HERE, "channel_flood.py")) as script:
            source = script.read()
        args = [sys.executable, "-c", source, str(port), str(CONNECTIONS), str(FLOOD_SECONDS)]
        process = Process(["setpriv", f"--reuid={self.user.uid}", f"--regid={self.user.gid}", "--clear-groups",
                           *args], {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, self.session.logs,
                          "flood")
        self.addCleanup(process.stop)
        return process

    def flashing_window(self):
        """A window whose every capture is a new picture: frames come at the stream's rate."""
        process = Process([xwindow_path(), "--color", "3366cc", "--size", "320x240", "--flash", "20"],
                          self.session.tool_environment(), self.session.logs, "xwindow-flashing")
        self.addCleanup(process.stop)
        line = wait_for(lambda: process.stdout().strip(), message="the test window to print its id")
        return int(line.split()[0])

    def frames(self):
        return self.state("flooded")["frames"]

    def test_the_page_keeps_its_channel_and_calls_under_a_flood_of_idle_connections(self):
        window = self.flashing_window()
        got = self.start("flooded", f"window:{window}", {"maxHeight": 240, "audio": False, "fps": 30})
        self.assertEqual(got["outcome"], "resolved", got)
        self.wait_frames("flooded", 3)
        port = wait_for(lambda: listening_ports(self.shell), message="the channel socket to listen")[0]
        quiet_start, quiet_frames = time.monotonic(), self.frames()
        quiet_timed = self.server.evaluate(TIMED_CALLS.replace("SECONDS", "3"), timeout=60)
        quiet_times = json.loads(quiet_timed["json"])
        quiet_rate = (self.frames() - quiet_frames) / (time.monotonic() - quiet_start)
        descriptors_before = descriptors(self.shell.pid)

        flood = self.flood(port)
        time.sleep(2)  # the flood at full strength
        self.assertTrue(flood.running(), flood.stderr())
        flood_start, flood_frames = time.monotonic(), self.frames()
        most_descriptors = descriptors(self.shell.pid)
        timed = self.server.evaluate(TIMED_CALLS.replace("SECONDS", "6"), timeout=60)
        most_descriptors = max(most_descriptors, descriptors(self.shell.pid))
        flood_rate = (self.frames() - flood_frames) / (time.monotonic() - flood_start)
        self.assertEqual(timed["outcome"], "resolved", timed)
        times = json.loads(timed["json"])

        self.assertEqual(flood.wait_exit(timeout=FLOOD_SECONDS + 30), 0, flood.stderr())
        made = json.loads(flood.stdout().strip().splitlines()[-1])
        print(f"\n[flood] {made}; calls p50 {median(times):.1f} ms of {len(times)}, max {max(times):.1f} ms "
              f"(quiet: p50 {median(quiet_times):.1f} ms of {len(quiet_times)}); "
              f"frames {quiet_rate:.1f}/s quiet, {flood_rate:.1f}/s flooded; descriptors {descriptors_before} "
              f"before, {most_descriptors} at most", file=sys.stderr)
        self.assertGreater(made["connects"], CONNECTIONS, f"the flood did not get going: {made}")
        self.assertLess(median(times), 50.0, times)
        self.assertGreaterEqual(flood_rate, quiet_rate / 2, "frames stopped coming under the flood")
        self.assertLessEqual(most_descriptors, descriptors_before + 32, "the flood took the shell's descriptors")
        self.assertTrue(self.shell.running(), self.shell.stderr()[-2000:])
        # The page's own channel still delivers whole frames.
        decoded = self.wait_frames("flooded", len(self.state("flooded")["decoded"]) + 3)["decoded"]
        self.assertEqual([frame for frame in decoded if "error" in frame], [])


if __name__ == "__main__":
    unittest.main()
