#!/usr/bin/env python3
"""Command round trips and channel delivery: bench_ipc against its yardsticks.

Runs, in rounds and in an order that turns each round: bench_ipc (the round
trip alone, and with the channel paced and flooded, also on a page whose
content security policy refuses the channel socket); bench_echo_webchannel
(the answer as return value and as signal); bench_websocket_frames (paced
and flooded; read in the socket's handler, after a MessagePort, and after a
MessagePort without the payload's copy). Each run gets fresh HOME and XDG
folders; one Xvfb and one private session bus serve all. Reports the medians
over the rounds of each run's figures, and ratios paired within rounds.

Usage:
  ipc_compare.py --bin build/bench [--rounds 5] [--calls 10000] [--messages 300]
                 [--bytes 307200] [--interval 16.667] [--only NAME ...] [--json FILE] [--markdown FILE]
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_bench  # noqa: E402  (its X server, session bus and environment)


def programs(args):
    ipc = os.path.join(args.bin, "bench_ipc")
    echo = os.path.join(args.bin, "bench_echo_webchannel")
    frames = os.path.join(args.bin, "bench_websocket_frames")
    calls, messages, size, interval = str(args.calls), str(args.messages), str(args.bytes), str(args.interval)
    return {
        "ipc paced": [ipc, calls, messages, size, interval],
        "ipc flooded": [ipc, calls, messages, size, "0"],
        # A page whose policy forbids the channel socket: channels fall back to the web channel.
        "ipc paced csp": [ipc, calls, messages, size, interval, "csp"],
        "ipc flooded csp": [ipc, calls, messages, size, "0", "csp"],
        # The round trip alone: one small message for the channel part.
        "ipc round trip": [ipc, calls, "1", "64", "0"],
        "echo return": [echo, calls, "return"],
        "echo signal": [echo, calls, "signal"],
        "frames paced direct": [frames, messages, size, interval, "direct"],
        "frames paced port": [frames, messages, size, interval, "port"],
        "frames paced whole": [frames, messages, size, interval, "whole"],
        "frames flooded direct": [frames, messages, size, "0", "direct"],
        "frames flooded port": [frames, messages, size, "0", "port"],
        "frames flooded whole": [frames, messages, size, "0", "whole"],
    }


def round_trip_figures(report):
    """The native round trip's percentiles, and the p99 of its two ways (page to native, native to page)."""
    out = {f"rt_{key}": report["round_trip_ms"][key] for key in ("p50", "p90", "p99", "p999")}
    for way, key in (("way_in_ms", "in_p99"), ("way_out_ms", "out_p99")):
        if report.get(way):
            out[key] = report[way]["p99"]
    return out


def figures(name, report):
    """The figures of one run, flat: round trip p50/p99 (native and page), channel latency and rate."""
    out = {}
    if name.startswith("ipc") or name.startswith("echo"):
        out.update(round_trip_figures(report))
        page = report["round_trip_page_ms"] if name.startswith("ipc") else report["round_trip_page"]["page_ms"]
        out["rt_page_p50"], out["rt_page_p99"] = page["p50"], page["p99"]
        if name.startswith("echo") or name == "ipc round trip":
            return out
        channel = report["channel"]
    else:
        channel = report["report"]["channel"]
        out["clock_offset_ms"] = report["report"]["clock_offset_ms"]["offset"]
    out["lat_p50"], out["lat_p99"] = channel["latency_ms"]["p50"], channel["latency_ms"]["p99"]
    out["msg_per_s"], out["mb_per_s"] = channel["messages_per_second"], channel["megabytes_per_second"]
    return out


def run_one(argv, display, bus, timeout):
    folder = tempfile.mkdtemp(prefix="drav-ipc-bench-")
    try:
        env, dirs = startup_bench.run_environment(folder, display, bus, {})
        proc = subprocess.Popen(argv, env=env, cwd=dirs["home"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            return None, err.decode(errors="replace")[-3000:]
        finally:
            # Chromium's helpers of this run, if any outlived it.
            for pid in startup_bench.process_tree(proc.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            startup_bench.reap_orphans()
        if proc.returncode != 0:
            return None, err.decode(errors="replace")[-3000:]
        return json.loads(out), None
    except ValueError as error:
        return None, f"unreadable report: {error}"
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def median_of(runs, key):
    values = [r[key] for r in runs if key in r]
    return statistics.median(values) if values else None


def paired_ratio(results, a, b, key):
    """The median over the rounds of a's figure over b's in the same round, and the number of pairs."""
    by_round = {r["round"]: r[key] for r in results.get(b, []) if r.get(key)}
    ratios = [r[key] / by_round[r["round"]] for r in results.get(a, []) if r["round"] in by_round]
    return (statistics.median(ratios), len(ratios)) if ratios else (None, 0)


def markdown(results, args):
    def cell(name, key, digits=2):
        value = median_of(results.get(name, []), key)
        return "-" if value is None else f"{value:.{digits}f}"

    lines = [f"{args.rounds} rounds, medians over the rounds; {args.calls} calls, {args.messages} messages of "
             f"{args.bytes} bytes, paced at one per {args.interval:g} ms.", "",
             "Round trip, ms (native: between arrivals; page: around each await):", "",
             "| program | runs | native p50 | native p90 | native p99 | native p99.9 | way in p99 | way out p99 "
             "| page p50 | page p99 |", "|---|---|---|---|---|---|---|---|---|---|"]
    for name in ("ipc round trip", "ipc paced", "ipc flooded", "ipc paced csp", "ipc flooded csp",
                 "echo return", "echo signal"):
        if not results.get(name):
            continue
        native = " | ".join(cell(name, key, 3) for key in ("rt_p50", "rt_p90", "rt_p99", "rt_p999", "in_p99", "out_p99"))
        lines.append(f"| {name} | {len(results.get(name, []))} | {native} "
                     f"| {cell(name, 'rt_page_p50', 1)} | {cell(name, 'rt_page_p99', 1)} |")
    lines += ["", "Ratios, each the median over the rounds of the two runs' figures in the same round:", ""]
    for a in ("ipc round trip", "ipc paced", "ipc flooded"):
        for b in ("echo return", "echo signal"):
            p50, n = paired_ratio(results, a, b, "rt_p50")
            p90, _ = paired_ratio(results, a, b, "rt_p90")
            p99, _ = paired_ratio(results, a, b, "rt_p99")
            if p50:
                lines.append(f"- round trip {a} / {b}: p50 {p50:.2f}x, p90 {p90:.2f}x, p99 {p99:.2f}x ({n} pairs)")
    lines += ["", "Channel, 300 KB-class messages:", "",
              "| program | runs | latency p50 ms | latency p99 ms | messages/s | MB/s |", "|---|---|---|---|---|---|"]
    for name in ("ipc paced", "ipc paced csp", "frames paced direct", "frames paced port", "frames paced whole",
                 "ipc flooded", "ipc flooded csp", "frames flooded direct", "frames flooded port",
                 "frames flooded whole"):
        if not results.get(name):
            continue
        lines.append(f"| {name} | {len(results.get(name, []))} | {cell(name, 'lat_p50')} | {cell(name, 'lat_p99')} "
                     f"| {cell(name, 'msg_per_s', 0)} | {cell(name, 'mb_per_s', 1)} |")
    offsets = [r["clock_offset_ms"] for name, runs in results.items() for r in runs if "clock_offset_ms" in r]
    if offsets:
        lines += ["", f"Page clock minus native clock (from pings): median {statistics.median(offsets):+.3f} ms, "
                      f"largest {max(offsets, key=abs):+.3f} ms."]
    pairs = [("ipc paced", "frames paced direct", "lat_p50", "paced latency p50"),
             ("ipc paced", "frames paced port", "lat_p50", "paced latency p50"),
             ("ipc flooded", "frames flooded direct", "msg_per_s", "flooded messages/s"),
             ("frames paced whole", "frames paced port", "lat_p50", "paced latency p50"),
             ("ipc flooded", "frames flooded port", "msg_per_s", "flooded messages/s"),
             ("frames flooded whole", "frames flooded port", "msg_per_s", "flooded messages/s")]
    lines.append("")
    for a, b, key, what in pairs:
        ratio, n = paired_ratio(results, a, b, key)
        if ratio:
            lines.append(f"- {what}: {a} / {b} {ratio:.2f}x ({n} pairs)")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the folder with bench_ipc and the yardsticks (build/bench)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--messages", type=int, default=300)
    parser.add_argument("--bytes", type=int, default=300 * 1024)
    parser.add_argument("--interval", type=float, default=1000 / 60, help="ms between paced messages (60 a second)")
    parser.add_argument("--only", action="append", help="run only these programs (repeatable: 'ipc paced', ...)")
    parser.add_argument("--timeout", type=float, default=180.0, help="seconds one run may take")
    parser.add_argument("--display", type=int, default=250, metavar="N",
                        help="run Xvfb on the first free display from :N on (default 250)")
    parser.add_argument("--json", help="write every run's figures to this file")
    parser.add_argument("--markdown", help="write the tables to this file")
    args = parser.parse_args()
    table = programs(args)
    # A time limit's SIGTERM still stops the X server, the bus and the programs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    names = [n for n in table if not args.only or n in args.only]

    startup_bench.become_subreaper()
    scratch = tempfile.mkdtemp(prefix="drav-ipc-bench-")
    load_before = os.getloadavg()
    xvfb = startup_bench.Xvfb(os.path.join(scratch, "xvfb.log"), args.display)
    results = {name: [] for name in names}
    failed = 0
    try:
        bus = startup_bench.SessionBus(scratch, os.path.join(scratch, "dbus.log"))
        try:
            startup_bench.log(f"Xvfb on {xvfb.display}")
            for round_index in range(args.rounds):
                shift = round_index % len(names)
                for name in names[shift:] + names[:shift]:
                    report, error = run_one(table[name], xvfb.display, bus.address, args.timeout)
                    if report is None:
                        failed += 1
                        startup_bench.log(f"round {round_index + 1} {name}: failed\n{error}")
                        continue
                    flat = figures(name, report)
                    flat["round"] = round_index
                    flat["load"] = os.getloadavg()[0]  # the 1-minute load average as the run ended
                    results[name].append(flat)
                    startup_bench.log(f"round {round_index + 1} {name}: " +
                                      ", ".join(f"{k} {v:.3f}" for k, v in flat.items() if k != "round"))
        finally:
            bus.close()
    finally:
        xvfb.close()
        shutil.rmtree(scratch, ignore_errors=True)
    text = markdown(results, args)
    text += (f"\nLoad average (1 min) before and after: {load_before[0]:.1f}, {os.getloadavg()[0]:.1f} "
             f"on {os.cpu_count()} CPUs.\n")
    print(text, end="")
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
