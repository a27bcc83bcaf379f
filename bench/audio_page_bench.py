#!/usr/bin/env python3
"""Audio capture at the page: the shell (the end-to-end build, with its loopback default
server) under Xvfb with a PulseAudio daemon of its own, its page capturing the screen with
sound and noting, with the wall clock, when each audio block arrives in its callback.

- connected player: `audio_tone_tool play` keeps one stream open and plays silence, then a
  tone, round after round; from the moment it hands the server a tone's first samples to
  the first block at the page that sounds after silence.
- new player: `audio_tone_tool once` started afresh each round, playing the tone at once;
  timed from just before its exec, and from the server's "new" event for its sink input
  (`pactl subscribe`).
- yardstick, in the same runs: `audio_tone_tool listen` records the sink's monitor with a
  small fragment and notes when the sound comes out of the server.
- rate: the blocks at the page over a stretch (60 s), while nothing plays and while a
  player plays, against the 20 ms steps of the wall clock since the first one.

usage: audio_page_bench.py --shell build/tests/e2e/drav_desktop_e2e \
           --tool build/bench/audio_tone_tool [--rounds 20] [--rate-seconds 60] [--port 47831]
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

PAGE_SCRIPT = r"""
window.bench = {onsets: [], arrivals: [], silent: 1000, counting: false};
window.startBench = async () => {
  const wall = () => performance.timeOrigin + performance.now();
  const onAudio = (block) => {
    const at = wall();
    if (bench.counting) bench.arrivals.push(at);
    const sounds = new Uint32Array(block).some((word) => word !== 0);
    if (!sounds) { bench.silent += 1; return; }
    if (bench.silent >= 5) bench.onsets.push(at);
    bench.silent = 0;
  };
  window.benchHandle = await window.dravDesktop.capture.start("screen:0", {fps: 1}, () => {}, onAudio);
  return window.benchHandle.id;
};
true
"""

SILENCE_MS = 400
TONE_MS = 200


def quantile(values, q):
    values = sorted(values)
    return values[int(q * (len(values) - 1))] if values else float("nan")


def summary(values):
    if not values:
        return "never heard"
    return (f"median {quantile(values, 0.5):.1f} ms, p90 {quantile(values, 0.9):.1f} ms "
            f"(min {min(values):.1f}, max {max(values):.1f}, {len(values)} rounds)")


def uptime():
    with open("/proc/loadavg") as load:
        return "load average " + " ".join(load.read().split()[:3])


class Lines:
    """The lines a process writes, each with the wall-clock time it was read at (ms)."""

    def __init__(self, args, env, name):
        self.process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, bufsize=1)
        self.lines = []
        self._thread = threading.Thread(target=self._read, name=name, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append((time.time() * 1000, line.split()))

    def events(self, kind):
        """The times the process itself printed for events of `kind` (ms)."""
        return [int(words[1]) / 1000 for _, words in self.lines if words and words[0] == kind]

    def read_at(self, text):
        """The times lines holding `text` were read (ms)."""
        return [at for at, words in self.lines if text in " ".join(words)]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)


def sounds(yardstick):
    return yardstick.events("sound") if yardstick else []


def first_after(times, start, within=1000):
    later = [t for t in times if start <= t < start + within]
    return min(later) if later else None


def page_state(server, expr):
    got = server.evaluate(expr)
    assert got["outcome"] == "resolved", got
    value = json.loads(got["json"])
    return json.loads(value) if isinstance(value, str) else value


def pulse_daemon(harness, session, rewinds):
    """The end-to-end tests' daemon (a null sink "speakers"); by default its sink keeps no
    rewind buffer, as audio_bench's (see tests/capture/pulse_daemon.hpp)."""

    class BenchPulse(harness.PulseAudio):
        def __init__(self):
            self.socket_path = os.path.join(session.runtime_dir, "pulse", "native")
            os.makedirs(os.path.dirname(self.socket_path), mode=0o700, exist_ok=True)
            self.server = "unix:" + self.socket_path
            self._env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": session.home,
                         "LANG": "C.UTF-8", "XDG_RUNTIME_DIR": session.runtime_dir,
                         "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(session.runtime_dir, "no-bus")}
            sink = "sink_name=speakers" + ("" if rewinds else " norewinds=1")
            self.process = harness.Process(
                [harness._tool("pulseaudio"), "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
                 "--log-target=stderr", f"--load=module-null-sink {sink}",
                 f"--load=module-native-protocol-unix socket={self.socket_path} auth-anonymous=1"],
                self._env, session.logs, "pulseaudio")
            harness.wait_for(self._ready, harness.STARTUP_TIMEOUT, interval=0.1, message="pulseaudio to answer")

    return BenchPulse()


def connected_player(args, env, server, yardstick):
    player = Lines([args.tool, "play", str(args.rounds), str(SILENCE_MS), str(TONE_MS)], env, "player")
    player.process.wait(timeout=args.rounds * (SILENCE_MS + TONE_MS) / 1000 + 30)
    time.sleep(0.5)
    onsets = page_state(server, "JSON.stringify(bench.onsets)")
    page, bare = [], []
    for tone in player.events("tone"):
        heard, seen = first_after(onsets, tone), first_after(sounds(yardstick), tone)
        if heard is not None:
            page.append(heard - tone)
        if seen is not None:
            bare.append(seen - tone)
    print(f"connected player, tone written to the first sounding block at the page: {summary(page)}")
    print(f"  yardstick, tone written to its sound out of the server: {summary(bare)}")


def new_player(args, env, server, yardstick, watch):
    execs = []
    for _ in range(args.rounds):
        time.sleep(SILENCE_MS / 1000)
        execs.append(time.time() * 1000)
        player = Lines([args.tool, "once", str(TONE_MS)], env, "new player")
        player.process.wait(timeout=30)
        execs[-1] = (execs[-1], player.events("ready"))
    time.sleep(0.5)
    onsets = page_state(server, "JSON.stringify(bench.onsets)")
    news = watch.read_at("'new' on sink-input")
    from_exec, from_new, bare_exec, bare_new, appear = [], [], [], [], []
    for start, _ in execs:
        heard, seen = first_after(onsets, start, 2000), first_after(sounds(yardstick), start, 2000)
        new = first_after(news, start, 2000)
        if new is not None:
            appear.append(new - start)
        if heard is not None:
            from_exec.append(heard - start)
            if new is not None:
                from_new.append(heard - new)
        if seen is not None:
            bare_exec.append(seen - start)
            if new is not None:
                bare_new.append(seen - new)
    print(f"new player, exec to the first sounding block at the page: {summary(from_exec)}")
    print(f"  exec to its sink input's 'new' event: {summary(appear)}")
    print(f"  'new' event to the first sounding block at the page: {summary(from_new)}")
    print(f"  yardstick, exec to sound out of the server: {summary(bare_exec)}")
    print(f"  yardstick, 'new' event to sound out of the server: {summary(bare_new)}")


def rate_run(name, server, seconds):
    page_state(server, "bench.arrivals = []; bench.counting = true; 1")
    time.sleep(seconds + 1)
    arrivals = page_state(server, "bench.counting = false; JSON.stringify(bench.arrivals)")
    if len(arrivals) < 2:
        print(f"rate, {name}: {len(arrivals)} blocks")
        return
    first = arrivals[0]
    inside = [t for t in arrivals if t - first <= seconds * 1000]
    offsets = [i - (t - first) / 20 for i, t in enumerate(inside)]
    print(f"rate at the page, {name}: {len(inside) - 1} blocks after the first in {seconds} s; against the "
          f"wall clock {len(inside) - 1 - seconds * 50:+d} at the end, "
          f"{min(offsets):+.1f} to {max(offsets):+.1f} over the run")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--rate-seconds", type=int, default=60, help="0: no rate runs")
    parser.add_argument("--yardstick-fragsize", type=int, default=384,
                        help="bytes of the yardstick's record fragments (384: 1 ms; 0: no yardstick)")
    parser.add_argument("--rewinds", action="store_true", help="a null sink with its rewind buffer")
    parser.add_argument("--port", type=int, default=int(os.environ.get("DRAV_DEFAULT_PORT", "47831")),
                        help="the shell's built-in default port (DRAV_E2E_DEFAULT_PORT of its build)")
    args = parser.parse_args()
    args.tool = os.path.abspath(args.tool)
    os.environ["DRAV_BIN"] = os.path.abspath(args.shell)
    os.environ["DRAV_DEFAULT_PORT"] = str(args.port)
    import harness

    print(f"start: {uptime()}")
    session = harness.Session("audio page bench")
    helpers = []
    try:
        pulse = pulse_daemon(harness, session, args.rewinds)
        env = {**pulse._env, **pulse.environment()}
        server = session.default_server(page=harness.probe_page())
        shell = session.launch(env=session.environment(**pulse.environment()))
        session.wait_main_window(shell)
        server.wait_for_report("load")
        assert server.evaluate(PAGE_SCRIPT)["outcome"] == "resolved"
        got = server.evaluate("startBench()")
        assert got["outcome"] == "resolved", got
        watch = Lines([harness._tool("pactl"), "--server", pulse.server, "subscribe"], env, "pactl subscribe")
        helpers.append(watch)
        yardstick = None
        if args.yardstick_fragsize:
            yardstick = Lines([args.tool, "listen", "speakers.monitor", str(args.yardstick_fragsize)], env,
                              "yardstick")
            helpers.append(yardstick)
        time.sleep(1)

        connected_player(args, env, server, yardstick)
        new_player(args, env, server, yardstick, watch)
        if args.rate_seconds:
            rate_run("nothing plays", server, args.rate_seconds)
            player = Lines([args.tool, "play", str(args.rate_seconds * 2), str(SILENCE_MS), str(TONE_MS)], env,
                           "player")
            helpers.append(player)
            time.sleep(1)
            rate_run("a player plays", server, args.rate_seconds)
        if "[capture audio]" in shell.stderr():
            print("the capture reported an error:", shell.stderr()[-500:])
        print(f"end: {uptime()}")
    finally:
        for helper in helpers:
            helper.stop()
        session.close()


if __name__ == "__main__":
    main()
