"""The sound of a capture as the server's page receives it: blocks of 20 ms
carrying what another program plays, but not what the page itself plays; a
window's capture carrying its own process tree's sound alone; and a session whose stop ends both its threads, with a PulseAudio daemon of
the test's own as the sound server.
"""

import json
import math
import os
import re
import struct
import subprocess
import threading
import time
import unittest

from harness import (PipeWire, Process, PulseAudio, ShellTest, _tool, descendants, probe_page, thread_names,
                     wait_for, xwindow_path)

TONE_RATE = 48000
PAGE_HZ = 440
OTHER_HZ = 1000
AMPLITUDE = 0.3

# Plays a 440 Hz tone from the page (the web engine's own sound output).
PAGE_TONE = """(async () => {
  const context = new AudioContext();
  const tone = context.createOscillator();
  const level = context.createGain();
  tone.frequency.value = 440;
  level.gain.value = 0.3;
  tone.connect(level).connect(context.destination);
  tone.start();
  await context.resume();
  window.pageTone = context;
  return context.state;
})()"""

# Captures a source for four seconds; answers the block sizes, their count
# and the amplitudes of both tones (440 and 1000 Hz) in the left channel of
# the blocks from the first that sounds on (Goertzel, median over 80 ms
# windows).
# The amplitude of one frequency in a run of samples at 48 kHz (Goertzel), for the page scripts.
AMPLITUDE_IN = """(samples, hz) => {
    const k = 2 * Math.cos(2 * Math.PI * hz / 48000);
    let previous = 0, before = 0;
    for (const s of samples) { const now = s + k * previous - before; before = previous; previous = now; }
    const power = previous * previous + before * before - k * previous * before;
    return 2 * Math.sqrt(Math.max(power, 0)) / samples.length;
  }"""

CAPTURE = """(async (source) => {
  const sizes = new Set();
  const left = [];
  let blocks = 0;
  let sounding = false;
  const handle = await window.dravDesktop.capture.start(source, {fps: 1}, () => {}, (block) => {
    blocks += 1;
    sizes.add(block.byteLength);
    const samples = new Float32Array(block);
    if (!sounding) sounding = samples.some((s) => s !== 0);
    if (sounding) for (let i = 0; i < samples.length; i += 2) left.push(samples[i]);
  });
  await new Promise((done) => setTimeout(done, 4000));
  handle.stop();
  const amplitudeIn = """ + AMPLITUDE_IN + """;
  // The median over windows of 80 ms: a player that falls behind now and
  // then leaves gaps and phase jumps that spoil a measure over the whole.
  const amplitude = (hz) => {
    const each = [];
    for (let at = 0; at + 3840 <= left.length; at += 3840) each.push(amplitudeIn(left.slice(at, at + 3840), hz));
    each.sort((a, b) => a - b);
    return each.length ? each[Math.floor(each.length / 2)] : 0;
  };
  return {blocks, sizes: [...sizes], heard: left.length, hz440: amplitude(440), hz1000: amplitude(1000)};
})"""


# Captures the first screen, counting the audio blocks and those that sound.
COUNTING_CAPTURE = """(async () => {
  window.counted = {all: 0, sounding: 0};
  window.countingCapture = await window.dravDesktop.capture.start("screen:0", {fps: 1}, () => {}, (block) => {
    window.counted.all += 1;
    if (new Float32Array(block).some((s) => s !== 0)) window.counted.sounding += 1;
  });
  return "started";
})()"""


# Starts a capture of a window with its sound, counting the audio blocks.
WINDOW_CAPTURE = """(async (source) => {
  window.audioBlocks = 0;
  window.windowCapture = await window.dravDesktop.capture.start(source, {fps: 5}, () => {},
                                                                () => { window.audioBlocks += 1; });
  return "started";
})"""

# What the kernel keeps of the session threads' names (15 bytes).
SESSION_THREADS = {"drav-capture-vi", "drav-capture-au"}


def thread_set(pid):
    return set(thread_names(pid))


def tone_file(folder, hz, seconds, amplitude=AMPLITUDE):
    path = os.path.join(folder, f"tone-{hz}.raw")
    with open(path, "wb") as out:
        for i in range(int(seconds * TONE_RATE)):
            value = struct.pack("<f", amplitude * math.sin(2 * math.pi * hz * i / TONE_RATE))
            out.write(value + value)
    return path


# Captures the first screen for 10.3 s while a player joins every 2.5 s (the
# first plays already);
# answers the blocks that came in the first 10 s and, for each stretch of
# one to four players, the amplitudes of the tones playing (left channel,
# median over 80 ms windows, from 0.5 s after a player's start to 0.1 s
# before the next one's).
MIXED_CAPTURE = """(async (tones) => {
  const left = [];
  const arrivals = [];
  const handle = await window.dravDesktop.capture.start("screen:0", {fps: 1}, () => {}, (block) => {
    arrivals.push(performance.now());
    const samples = new Float32Array(block);
    for (let i = 0; i < samples.length; i += 2) left.push(samples[i]);
  });
  await new Promise((done) => setTimeout(done, 10300));
  handle.stop();
  const amplitudeIn = """ + AMPLITUDE_IN + """;
  const amplitude = (samples, hz) => {
    const each = [];
    for (let at = 0; at + 3840 <= samples.length; at += 3840) each.push(amplitudeIn(samples.slice(at, at + 3840), hz));
    each.sort((a, b) => a - b);
    return each.length ? each[Math.floor(each.length / 2)] : 0;
  };
  const stretches = [];
  for (let playing = 1; playing <= tones.length; playing += 1) {
    const part = left.slice((playing - 1) * 120000 + 24000, playing * 120000 - 4800);
    stretches.push(tones.slice(0, playing).map((hz) => amplitude(part, hz)));
  }
  const inTen = arrivals.filter((t) => t < arrivals[0] + 10000).length;
  return {inTen, stretches};
})"""

MIXED_TONES = [440, 620, 830, 1130]
MIXED_AMPLITUDE = 0.2  # four together stay below full scale


class MixedPlayersAtThePage:
    """One to four players at once, a new one every 2.5 s, on the sound server of the
    subclass: 50 blocks a second at the page, and every tone at its own level."""

    server_class = None

    def setUp(self):
        super().setUp()
        self.sound = self.server_class(self.session)
        self.addCleanup(self.sound.stop)
        self.server = self.session.default_server(page=probe_page())
        self.shell = self.session.launch(env=self.session.environment(**self.sound.environment()))
        self.session.wait_main_window(self.shell)
        self.server.wait_for_report("load")

    def test_one_to_four_players_are_summed_at_fifty_blocks_a_second(self):
        files = [tone_file(self.session.root, hz, 13, MIXED_AMPLITUDE) for hz in MIXED_TONES]
        reply = {}
        capture = threading.Thread(
            target=lambda: reply.update(self.server.evaluate(f"{MIXED_CAPTURE}({json.dumps(MIXED_TONES)})", timeout=40)))
        # The first player already plays when the capture starts.
        for i, path in enumerate(files):
            if i == 1:
                capture.start()
                start = time.monotonic() + 0.2  # the capture's start, about
            if i >= 1:
                time.sleep(max(0, start + 2.5 * i - time.monotonic()))
            player = Process([_tool("paplay"), "--raw", "--format=float32le", f"--rate={TONE_RATE}", "--channels=2",
                              "--latency-msec=20", path], {**self.sound._env, **self.sound.environment()},
                             self.session.logs, f"paplay-{i}")
            self.addCleanup(player.stop)
            if i == 0:
                wait_for(lambda: self.sound.pactl("list", "short", "sink-inputs").stdout.strip(),
                         message="the first player at the server")
        capture.join(60)
        self.assertEqual(reply.get("outcome"), "resolved", reply)
        heard = json.loads(reply["json"])
        print(f"\n[e2e] {self.sound.__class__.__name__}, mixed players at the page: {heard}")
        self.assertTrue(490 <= heard["inTen"] <= 510, heard)
        for playing, levels in enumerate(heard["stretches"], start=1):
            for hz, level in zip(MIXED_TONES, levels):
                self.assertLessEqual(abs(20 * math.log10(max(level, 1e-9) / MIXED_AMPLITUDE)), 1.0,
                                     f"{hz} Hz with {playing} playing: {heard}")
        self.assertNotIn("[capture audio]", self.shell.stderr())


class MixedPlayersOnPulseAudioTest(MixedPlayersAtThePage, ShellTest):
    server_class = PulseAudio


class MixedPlayersOnPipeWireTest(MixedPlayersAtThePage, ShellTest):
    server_class = PipeWire


class ScreenCaptureAudioTest(ShellTest):
    def setUp(self):
        super().setUp()
        self.pulse = PulseAudio(self.session)
        self.addCleanup(self.pulse.stop)
        self.server = self.session.default_server(page=probe_page())
        self.shell = self.session.launch(env=self.session.environment(**self.pulse.environment()))
        self.session.wait_main_window(self.shell)
        self.server.wait_for_report("load")

    def play(self, hz, seconds):
        """Another program, outside the shell's and the window's trees, playing a tone."""
        player = Process([_tool("paplay"), "--raw", "--format=float32le", f"--rate={TONE_RATE}", "--channels=2",
                          "--latency-msec=20", tone_file(self.session.root, hz, seconds)],
                         {**self.pulse._env, **self.pulse.environment()}, self.session.logs, "paplay")
        self.addCleanup(player.stop)
        return player

    def playing_pids(self):
        """The process ids of the daemon's sink inputs."""
        listing = self.pulse.pactl("list", "sink-inputs").stdout
        return {int(pid) for pid in re.findall(r'application\.process\.id = "(\d+)"', listing)}

    def test_a_screen_capture_hears_another_program_but_not_the_page(self):
        started = self.server.evaluate(PAGE_TONE)
        self.assertEqual((started["outcome"], started.get("json")), ("resolved", '"running"'), started)
        shell_tree = lambda: {self.shell.pid, *(pid for pid, _ in descendants(self.shell.pid))}
        # The page's tone reaches the daemon: leaving it out is the capture's doing.
        wait_for(lambda: self.playing_pids() & shell_tree(),
                 message=lambda: f"the page's tone at the daemon; sink inputs of {self.playing_pids()}")

        other = self.play(OTHER_HZ, 15)
        wait_for(lambda: other.pid in self.playing_pids(), message="the other program's tone at the daemon")

        got = self.server.evaluate(f"{CAPTURE}('screen:0')", timeout=30)
        if got["outcome"] == "rejected" and "not found" in got.get("error", ""):
            self.skipTest(f"this build has no capture sessions: {got['error']}")
        self.assertEqual(got["outcome"], "resolved", got)
        heard = json.loads(got["json"])
        self.assertEqual(heard["sizes"], [7680], heard)
        self.assertGreater(heard["blocks"], 150, heard)
        self.assertGreater(heard["heard"], TONE_RATE, heard)
        self.assertAlmostEqual(heard["hz1000"], AMPLITUDE, delta=0.08, msg=heard)
        self.assertLess(heard["hz440"], 0.02, heard)
        self.assertNotIn("[capture audio]", self.shell.stderr())

    def test_a_window_capture_hears_the_window_s_process_tree_alone(self):
        sound = {**self.session.tool_environment(), **self.pulse.environment()}
        # The window's child process plays 440 Hz; another program 1 kHz.
        window = Process([xwindow_path(), "--title", "player", "--size", "320x240", "--tone"],
                         sound, self.session.logs, "xwindow", stdin=subprocess.DEVNULL)
        self.addCleanup(window.stop)
        window_id = int(wait_for(lambda: window.stdout().strip(), message="the test window's id").split()[0])
        other = self.play(OTHER_HZ, 15)
        window_tree = lambda: {pid for pid, _ in descendants(window.pid)}
        wait_for(lambda: self.playing_pids() & window_tree() and other.pid in self.playing_pids(),
                 message=lambda: f"both tones at the daemon; sink inputs of {self.playing_pids()}")

        got = self.server.evaluate(f"{CAPTURE}({json.dumps(f'window:{window_id}')})", timeout=30)
        self.assertEqual(got["outcome"], "resolved", got)
        heard = json.loads(got["json"])
        print(f"\n[e2e] window capture: {heard}")
        self.assertEqual(heard["sizes"], [7680], heard)
        self.assertTrue(160 <= heard["blocks"] <= 240, heard)  # about 50 a second over 4 s
        self.assertAlmostEqual(heard["hz440"], AMPLITUDE, delta=0.08, msg=heard)
        self.assertLess(heard["hz1000"], 0.02, heard)
        self.assertNotIn("[capture audio]", self.shell.stderr())

    def test_blocks_go_on_at_the_page_after_a_sound_ends(self):
        got = self.server.evaluate(COUNTING_CAPTURE)
        self.assertEqual(got["outcome"], "resolved", got)
        blocks = lambda: json.loads(self.server.evaluate("window.counted")["json"])
        tone = tone_file(self.session.root, OTHER_HZ, 0.11)
        for _ in range(3):
            # A short sound that ends within a block, then silence: the rest of
            # its block and the silence after it still reach the page.
            player = Process([_tool("paplay"), "--raw", "--format=float32le", f"--rate={TONE_RATE}",
                              "--channels=2", "--latency-msec=20", tone],
                             {**self.pulse._env, **self.pulse.environment()}, self.session.logs, "paplay")
            self.addCleanup(player.stop)
            player.wait_exit()
            wait_for(lambda: not self.playing_pids(), message="the player's stream to end")
            before = blocks()["all"]
            wait_for(lambda: blocks()["all"] >= before + 25,
                     message=lambda: f"blocks after the sound ended: {blocks()['all'] - before}")
        wait_for(lambda: blocks()["sounding"] > 0, message=lambda: f"the tones at the page: {blocks()}")
        self.assertNotIn("[capture audio]", self.shell.stderr())

    def test_the_page_s_stop_ends_the_video_and_the_audio_thread(self):
        window = Process([xwindow_path(), "--title", "player", "--size", "320x240"],
                         self.session.tool_environment(), self.session.logs, "xwindow", stdin=subprocess.DEVNULL)
        self.addCleanup(window.stop)
        window_id = int(wait_for(lambda: window.stdout().strip(), message="the test window's id").split()[0])

        got = self.server.evaluate(f"{WINDOW_CAPTURE}({json.dumps(f'window:{window_id}')})")
        self.assertEqual(got["outcome"], "resolved", got)
        wait_for(lambda: SESSION_THREADS <= thread_set(self.shell.pid),
                 message=lambda: f"both session threads: {thread_set(self.shell.pid)}")
        blocks = lambda: int(self.server.evaluate("window.audioBlocks")["json"])
        wait_for(lambda: blocks() >= 10, message=lambda: f"audio blocks at the page: {blocks()}")

        self.assertEqual(self.server.evaluate("window.windowCapture.stop()")["outcome"], "resolved")
        wait_for(lambda: not SESSION_THREADS & thread_set(self.shell.pid),
                 message=lambda: f"the session threads to end: {thread_set(self.shell.pid)}")
        self.assertNotIn("[capture audio]", self.shell.stderr())


if __name__ == "__main__":
    unittest.main()
