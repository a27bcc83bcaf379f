"""Screen sharing through the screen-cast portal beside the X11 path, in turn, ROUNDS times.

Wayland: the end-to-end tests' Wayland session (tests/e2e/wayland_session.py: sway headless at
1920x1080, pipewire, xdg-desktop-portal-wlr) with its native client filling the screen and
changing colour every 16 ms; screen_cast_bench streams the portal's screen at 60 frames a second
into the box of 1080 for SECONDS. X11: an Xvfb of 1920x1080 whose full-screen window is
repainted at 60 Hz (video_stream_bench moving), and the CPU time per 1920x1080 frame grabbed,
scaled and encoded back to back (video_stream_bench frames). Run as root:

  /usr/bin/python3 bench/screen_cast_bench.py --build build [--rounds 3] [--seconds 10]
"""

import argparse
import os
import resource
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from harness import Session  # noqa: E402
from wayland_session import WaylandDesktop  # noqa: E402


def cpu_of(args, env):
    """Runs args; its output and the user + system seconds it took."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=300)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise RuntimeError(f"{args} failed: {done.stderr[-2000:]}")
    return done.stdout.strip(), (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def x11_round(build, session, seconds, frames=300):
    bench = os.path.join(build, "bench", "video_stream_bench")
    env = dict(os.environ, DISPLAY=session.display)
    moving, _ = cpu_of([bench, "moving", str(seconds), "60", "1080"], env)
    _, cpu = cpu_of([bench, "frames", str(frames)], env)
    return f"X11:     {moving}; {1000 * cpu / frames:.2f} ms CPU a frame back to back"


def wayland_round(build, desktop, seconds):
    bench = os.path.join(build, "bench", "screen_cast_bench")
    done = desktop.run_as_user([bench, str(seconds), "60"], capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"screen_cast_bench failed: {done.stderr[-2000:]}")
    return f"Wayland: {done.stdout.strip()}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    os.environ.setdefault("DRAV_WLCOLOUR", os.path.join(build, "tests", "e2e", "drav_e2e_wlcolour"))
    os.environ.setdefault("DRAV_XDPW_FORMATS", os.path.join(build, "tests", "e2e", "libdrav_e2e_xdpw_formats.so"))
    session = Session("screen_cast_bench")
    desktop = WaylandDesktop(session, output_size=(1920, 1080))
    try:
        desktop.start()
        desktop.launch_client("2266cc", "cc6622", flash_ms=16)
        print(f"load average before: {os.getloadavg()[0]:.1f}")
        for round_number in range(1, options.rounds + 1):
            print(f"round {round_number}")
            print("  " + wayland_round(build, desktop, options.seconds), flush=True)
            print("  " + x11_round(build, session, options.seconds), flush=True)
        print(f"load average after: {os.getloadavg()[0]:.1f}")
    finally:
        desktop.stop()
        session.close()


if __name__ == "__main__":
    main()
