#!/usr/bin/env python3
"""Start-up benchmark: drav_desktop against a minimal Qt WebEngine program.

Measures, for each program, the time from just before its exec to the load
event of its first page, and the memory of its process tree (the program and
the QtWebEngineProcess children it spawned: zygotes, renderer) a few seconds
after that load.

Both programs load the same page from a loopback HTTP server run here. The
page reports its load event with a request for /loaded; the time this server
receives that request, less the time taken just before the exec, is the
measurement. drav_desktop finds the server through the settings file in a
fresh temporary HOME; the minimal program gets the page's address as its
argument. Runs alternate between the two programs, one program at a time, and
every process of a run is dead before the next run starts. Both programs
turn Chromium's sandbox off themselves when they run as root.

One Xvfb (a display number from --display upward, never below 200 unless
asked) and one private D-Bus session bus serve all runs, as a desktop session
would; with --no-session-bus the programs find no bus.

drav_desktop is single-instance per user (an abstract Unix socket). Abstract
sockets belong to a network namespace, so when it can (as root) this script
moves into a network namespace of its own with only a loopback interface:
then a shell that someone else is running on this machine neither takes over
our launches nor receives theirs. --no-isolate keeps the current namespace
and waits instead for the socket to be free before each run of the shell.

Usage:
  startup_bench.py --shell build/drav_desktop --minimal build/bench/bench_minimal_webengine
                   [--runs 20] [--json results.json] [--markdown results.md]
"""

import argparse
import contextlib
import ctypes
import fcntl
import http.server
import json
import os
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

PAGE_PATH = "/channels/@me"
LOADED_PATH = "/loaded"
SCREEN = "1920x1080x24"

HEAVY_SCRIPT_PATH = "/app.js"
# The page's own background, which neither program's window shows before the page paints: the
# window map watcher waits for it at the window's centre.
PAGE_COLOUR = "1f8a5b"

PAGE_TEMPLATE = """<!doctype html>
<html><head><meta charset="utf-8"><title>start-up benchmark</title>
<style>html, body {{ margin: 0; height: 100%; background: #{colour}; }}</style>{script}</head>
<body><p>start-up benchmark, run {run}</p>
<script>addEventListener('load', () => fetch('{loaded}?run={run}'))</script>
</body></html>
"""


def heavy_script():
    """About 1.9 MB of script, as a chat application's bundle: 5,000 small modules of
    functions and tables, a quarter of them run at start, and a DOM of about 20,800 nodes
    (a list of 1,224 messages of 17 nodes each) built from them."""
    parts = ["(() => {", "const modules = [];"]
    for m in range(5000):
        words = " ".join(f"w{(m * 7 + k) % 997}" for k in range(18))
        parts.append(
            f"modules.push(function m{m}(input) {{ const table = {{ id: {m}, name: 'module {m}', "
            f"text: '{words}', values: [{', '.join(str((m * k) % 251) for k in range(12))}] }}; "
            f"let total = 0; for (const v of table.values) total += v * (input || 1); "
            f"return {{ table, total, label: table.name + ':' + total }}; }});")
    parts.append("""
const results = [];
for (let i = 0; i < modules.length; i += 4) results.push(modules[i](i));
const list = document.createElement('div');
for (let i = 0; i < 1224; ++i) {
  const r = results[i % results.length];
  const message = document.createElement('div');
  message.className = 'message';
  const head = document.createElement('div');
  const author = document.createElement('span');
  author.textContent = 'user ' + (i % 97);
  const time = document.createElement('time');
  time.textContent = '12:' + String(i % 60).padStart(2, '0');
  head.append(author, ' ', time);
  const body = document.createElement('p');
  body.append(r.table.text.slice(0, 40), document.createElement('br'), r.label);
  const bar = document.createElement('div');
  for (const name of ['react', 'reply']) {
    const button = document.createElement('button');
    button.textContent = name;
    bar.append(button);
  }
  message.append(head, body, bar);
  list.append(message);
}
document.body.append(list);
window.__modules = modules;
window.__results = results;
})();
""")
    return "\n".join(parts).encode()


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# --- isolation ---------------------------------------------------------------

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
PR_SET_CHILD_SUBREAPER = 36


def enter_private_network():
    """Moves this process into a new network namespace with loopback up.

    Must run before any thread starts. Returns an error text, or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return os.strerror(ctypes.get_errno())
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            request = struct.pack("16sh", b"lo", 0)
            flags = struct.unpack("16sh", fcntl.ioctl(probe, SIOCGIFFLAGS, request))[1]
            fcntl.ioctl(probe, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | IFF_UP))
    except OSError as error:
        raise SystemExit(f"cannot bring up loopback in the private network namespace: {error}") from error
    return None


def become_subreaper():
    """Chromium's processes outlive their parent for a moment when the tree is
    killed; as the subreaper we get them and can reap them, so no zombie is
    left for an init that may not reap."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def instance_socket_bound(app_id):
    wanted = f"@{app_id}.single-instance.{os.getuid()}"
    with open("/proc/net/unix") as table:
        next(table)
        return any(len(f) >= 8 and f[7] == wanted for f in (line.split() for line in table))


# --- the page server ---------------------------------------------------------

class PageServer:
    """Serves the page and records, per run, when the page and /loaded were asked for."""

    def __init__(self, heavy=False):
        self.heavy = heavy_script() if heavy else b""
        self.run = 0
        self.times = {}  # (run, "page" | "loaded") -> monotonic ns at receipt
        self.changed = threading.Condition()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                at = time.monotonic_ns()
                split = urllib.parse.urlsplit(self.path)
                path = urllib.parse.unquote(split.path)
                if path == PAGE_PATH:
                    run = server.note("page", None, at)
                    script = f'<script defer src="{HEAVY_SCRIPT_PATH}"></script>' if server.heavy else ""
                    body = PAGE_TEMPLATE.format(run=run, loaded=LOADED_PATH, colour=PAGE_COLOUR,
                                                script=script).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                    self.send_header("Cache-Control", "no-store")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                elif path == HEAVY_SCRIPT_PATH and server.heavy:
                    # As a bundle with a hashed name is served: kept by the disk cache.
                    self.send_response(200)
                    self.send_header("Content-Type", "text/javascript")
                    self.send_header("Cache-Control", "public, max-age=31536000, immutable")
                    self.send_header("Content-Length", str(len(server.heavy)))
                    self.end_headers()
                    self.wfile.write(server.heavy)
                elif path == LOADED_PATH:
                    query = urllib.parse.parse_qs(split.query)
                    with contextlib.suppress(KeyError, ValueError, IndexError):
                        server.note("loaded", int(query["run"][0]), at)
                    self.send_response(204)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                else:
                    self.send_error(404)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def note(self, what, run, at):
        with self.changed:
            run = self.run if run is None else run
            self.times.setdefault((run, what), at)
            self.changed.notify_all()
            return run

    def start_run(self, run):
        with self.changed:
            self.run = run

    def wait_loaded(self, run, deadline_ns, alive):
        """The receipt time of /loaded for run; None when the deadline passes or alive() turns false."""
        with self.changed:
            while (run, "loaded") not in self.times:
                left = (deadline_ns - time.monotonic_ns()) / 1e9
                if left <= 0 or not alive():
                    return None
                self.changed.wait(min(left, 0.05))
            return self.times[(run, "loaded")]

    def page_time(self, run):
        with self.changed:
            return self.times.get((run, "page"))

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# --- the X server --------------------------------------------------------------

class Xvfb:
    """An X server of our own on the first free display from first upward."""

    def __init__(self, log_path, first):
        binary = shutil.which("Xvfb")
        if not binary:
            raise SystemExit("Xvfb is not installed")
        self.log = open(log_path, "wb")
        self.proc = None
        for number in range(first, first + 100):
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            if self._start(binary, number):
                self.display = f":{number}"
                return
        self.log.close()
        raise SystemExit(f"no Xvfb display could be started from :{first} on (see {log_path})")

    def _start(self, binary, number):
        """Starts Xvfb on :number; False when it gave up (another server took the number first)."""
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            [binary, f":{number}", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-noreset",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        os.close(write_end)
        said = b""
        deadline = time.monotonic() + 15
        while not said.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                break
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            said += chunk
        os.close(read_end)
        if said.strip() == str(number).encode():
            return True
        self.close_server()
        return False

    def close_server(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self.close_server()
        self.log.close()


class SessionBus:
    """A private D-Bus session bus, shared by all runs like a desktop session's.

    Services it starts on demand (the accessibility bus, say) are its
    children, not a program's: the warm-up runs pay for their start."""

    def __init__(self, folder, log_path):
        binary = shutil.which("dbus-daemon")
        if not binary:
            raise SystemExit("dbus-daemon is not installed (or pass --no-session-bus)")
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            [binary, "--session", "--nofork", "--nopidfile", "--print-address=1",
             f"--address=unix:path={os.path.join(folder, 'bus')}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log, start_new_session=True)
        ready = select.select([self.proc.stdout], [], [], 15)[0]
        self.address = self.proc.stdout.readline().decode().strip() if ready else ""
        if not self.address:
            self.close()
            raise SystemExit(f"dbus-daemon did not start (see {log_path})")

    def close(self):
        # The bus and whatever it started, which stays in its session.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            members = process_tree(self.proc.pid)
            if not members:
                break
            for pid in members:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, sig)
            deadline = time.monotonic() + 5
            while process_tree(self.proc.pid) and time.monotonic() < deadline:
                self.proc.poll()
                reap_orphans()
                time.sleep(0.02)
        self.proc.wait()
        reap_orphans()
        self.proc.stdout.close()
        self.log.close()


# --- processes -----------------------------------------------------------------

def read_stat(pid):
    """(name, state, ppid, session) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return name, fields[0], int(fields[1]), int(fields[3])


def all_processes():
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read_stat(int(entry))
            if stat:
                found[int(entry)] = stat
    return found


def process_tree(root):
    """Live processes descending from root, plus any left in root's session (root called setsid)."""
    table = all_processes()
    children = {}
    for pid, (_, _, ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    tree, todo = set(), [root]
    while todo:
        pid = todo.pop()
        if pid in table and pid not in tree:
            tree.add(pid)
            todo.extend(children.get(pid, []))
    tree |= {pid for pid, (_, _, _, sid) in table.items() if sid == root}
    return {pid: table[pid] for pid in tree if table[pid][1] != "Z"}


def exe_name(pid, fallback):
    """The executable's name; for Chromium's helper processes with their kind (QtWebEngineProcess:renderer)."""
    try:
        name = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return fallback
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            # Chromium rewrites a forked child's command line as one blank-separated string.
            argv = f.read().replace(b"\0", b" ").split()
    except OSError:
        return name
    for arg in argv[1:]:
        if arg.startswith(b"--type="):
            kind = arg[7:].decode(errors="replace")
            if kind == "zygote" and b"--no-zygote-sandbox" in argv:
                kind = "zygote-unsandboxed"
            return f"{name}:{kind}"
    return name


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def tree_cpu_ms(root):
    """User and system CPU time used so far by the live processes of the tree (threads that ended included)."""
    total = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total * 1000 / CLOCK_TICKS


def tree_memory(root):
    """Sums of Pss, Rss and Anonymous (bytes) over the tree, and a per-executable breakdown.

    Pss divides each shared page among every process that maps it, other
    Qt WebEngine processes on the machine included, so it moves with what else runs
    (and so does a count of private pages: a library page is private only
    while no other process maps it). Rss and Anonymous (heap, stacks, JIT:
    what the program itself allocated) do not."""
    total_pss = total_rss = total_anon = 0
    by_exe = {}
    for pid, (name, _, _, _) in process_tree(root).items():
        fields = {}
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    parts = rest.split()
                    if len(parts) == 2 and parts[1] == "kB":
                        fields[key] = int(parts[0]) * 1024
        except OSError:
            continue  # gone in between
        pss, rss = fields.get("Pss", 0), fields.get("Rss", 0)
        anon = fields.get("Anonymous", 0)
        total_pss += pss
        total_rss += rss
        total_anon += anon
        exe = exe_name(pid, name)
        entry = by_exe.setdefault(exe, {"count": 0, "pss": 0, "rss": 0, "anon": 0, "pss_anon": 0, "pss_file": 0,
                                        "pss_shmem": 0})
        entry["count"] += 1
        entry["pss"] += pss
        entry["rss"] += rss
        entry["anon"] += anon
        # Where the Pss lies: anonymous, file-backed and shared-memory pages.
        for key, field in (("pss_anon", "Pss_Anon"), ("pss_file", "Pss_File"), ("pss_shmem", "Pss_Shmem")):
            entry[key] += fields.get(field, 0)
    return total_pss, total_rss, total_anon, by_exe


def reap_orphans():
    """Reaps our children that are zombies (Chromium's processes reparented to us)."""
    me = os.getpid()
    for pid, (_, state, ppid, _) in all_processes().items():
        if ppid == me and state == "Z":
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, os.WNOHANG)


def kill_tree(proc, grace=3.0):
    """SIGTERM to the program's process group, SIGKILL to whatever is left after grace seconds."""
    root = proc.pid
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 10.0)):
        members = process_tree(root)
        if not members:
            break
        with contextlib.suppress(ProcessLookupError):
            os.killpg(root, sig)
        for pid in members:  # in case one left the group
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, sig)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            proc.poll()
            reap_orphans()
            if not process_tree(root):
                break
            time.sleep(0.01)
    proc.wait()
    reap_orphans()
    left = process_tree(root)
    if left:
        raise SystemExit(f"processes of run with pid {root} survived SIGKILL: {sorted(left)}")


# --- one run -------------------------------------------------------------------

def run_environment(folder, display, bus, extra):
    dirs = {name: os.path.join(folder, name) for name in ("home", "config", "data", "cache", "runtime")}
    for path in dirs.values():
        os.makedirs(path, mode=0o700)
    os.chmod(dirs["runtime"], 0o700)
    env = {
        "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "HOME": dirs["home"],
        "XDG_CONFIG_HOME": dirs["config"],
        "XDG_DATA_HOME": dirs["data"],
        "XDG_CACHE_HOME": dirs["cache"],
        "XDG_RUNTIME_DIR": dirs["runtime"],
        "DISPLAY": display,
        "NO_AT_BRIDGE": "1",
        "QT_QPA_PLATFORM": "xcb",
    }
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
    env.update(extra)
    return env, dirs


class MapWatcher:
    """bench_map_watch on the display: when the first big window was mapped, and when the
    page's colour showed at its centre."""

    def __init__(self, binary, display):
        self.proc = subprocess.Popen([binary, PAGE_COLOUR], env={**os.environ, "DISPLAY": display}, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not self._line(5.0).startswith(b"ready"):
            self.close()
            raise SystemExit(f"{binary} did not start on {display}")

    def _line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline() if ready else b""

    def mapped_ns(self):
        """The time of the map, or None when none came within a second."""
        line = self._line(1.0).strip()
        return int(line) if line.isdigit() else None

    def visible_ns(self, timeout=10.0):
        """The time the page's colour first showed, or None."""
        line = self._line(timeout).strip()
        return int(line) if line.isdigit() else None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def one_run(kind, binary, run, args, server, display, bus):
    folder = tempfile.mkdtemp(prefix=f"drav-bench-{kind}-")
    try:
        env, dirs = run_environment(folder, display, bus, args.env)
        url = f"http://127.0.0.1:{server.port}{PAGE_PATH}"
        if kind == "shell":
            settings = os.path.join(dirs["config"], args.app_id)
            os.makedirs(settings)
            with open(os.path.join(settings, "config.json"), "w") as f:
                json.dump({**args.shell_config, "serverUrl": f"http://127.0.0.1:{server.port}"}, f)
            argv = [binary]
        else:
            argv = [binary, url] + (["--persistent"] if kind == "persistent" else [])
        argv = args.wrap + argv
        if args.warm:
            # The first start in these folders, unmeasured: the measured one finds its profile,
            # disk cache and the page's script where the first left them.
            launch(kind, argv, env, dirs, -run, args, server, display, measure=False)
        return launch(kind, argv, env, dirs, run, args, server, display, measure=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def launch(kind, argv, env, dirs, run, args, server, display, measure):
    if kind == "shell":
        deadline = time.monotonic() + 30
        while instance_socket_bound(args.app_id):
            if time.monotonic() > deadline:
                raise SystemExit("another drav_desktop holds the single-instance socket; stop it first")
            time.sleep(0.1)
    folder = dirs["home"]
    server.start_run(run)
    output = open(os.path.join(folder, "output.log"), "wb")
    watcher = MapWatcher(args.map_watch, display) if args.map_watch and measure else None
    start = time.monotonic_ns()
    proc = subprocess.Popen(argv, env=env, cwd=dirs["home"], stdin=subprocess.DEVNULL, stdout=output,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        loaded = server.wait_loaded(run, start + int(args.timeout * 1e9), lambda: proc.poll() is None)
        result = {"kind": kind, "run": run, "ok": loaded is not None}
        if loaded is not None and not measure:
            time.sleep(args.settle)  # what the first start writes after its load
        elif loaded is not None:
            page = server.page_time(run)
            result["load_ms"] = (loaded - start) / 1e6
            result["page_request_ms"] = (page - start) / 1e6 if page else None
            result["cpu_ms"] = tree_cpu_ms(proc.pid)
            mapped = watcher.mapped_ns() if watcher else None
            result["map_ms"] = (mapped - start) / 1e6 if mapped else None
            visible = watcher.visible_ns() if mapped else None
            result["visible_ms"] = (visible - start) / 1e6 if visible else None
            result["load_average"] = os.getloadavg()[0]
            time.sleep(max(0.0, args.settle - (time.monotonic_ns() - loaded) / 1e9))
            pss, rss, anon, by_exe = tree_memory(proc.pid)
            result.update(pss=pss, rss=rss, anon=anon, processes=by_exe)
        else:
            result["exit"] = proc.poll()
    finally:
        kill_tree(proc)
        output.close()
        if watcher:
            watcher.close()
    if kind == "shell":
        deadline = time.monotonic() + 10
        while instance_socket_bound(args.app_id) and time.monotonic() < deadline:
            time.sleep(0.01)
    if not result["ok"]:
        with open(os.path.join(folder, "output.log"), "rb") as f:
            result["output"] = f.read()[-4000:].decode(errors="replace")
    return result


# --- summary -------------------------------------------------------------------

def p90(values):
    if len(values) < 2:
        return values[0]
    return statistics.quantiles(values, n=10, method="inclusive")[-1]


def median_or_none(values):
    known = [v for v in values if v is not None]
    return statistics.median(known) if known else None


def summarise(results, kinds):
    summary = {}
    for kind in kinds:
        ok = [r for r in results if r["kind"] == kind and r["ok"]]
        if not ok:
            continue
        load = [r["load_ms"] for r in ok]
        page = [r["page_request_ms"] for r in ok if r["page_request_ms"] is not None]
        pss = [r["pss"] for r in ok]
        rss = [r["rss"] for r in ok]
        anon = [r["anon"] for r in ok]
        exes = {}
        for r in ok:
            for exe, entry in r["processes"].items():
                exes.setdefault(exe, {"count": [], "pss": [], "rss": [], "anon": [], "pss_anon": [], "pss_file": [],
                                      "pss_shmem": []})
                for key in exes[exe]:
                    exes[exe][key].append(entry.get(key, 0))
        summary[kind] = {
            "runs": len(ok),
            "failed": sum(1 for r in results if r["kind"] == kind and not r["ok"]),
            "load_median_ms": statistics.median(load),
            "load_p90_ms": p90(load),
            "load_min_ms": min(load),
            "page_request_median_ms": statistics.median(page) if page else None,
            "cpu_median_ms": statistics.median(r["cpu_ms"] for r in ok),
            "map_median_ms": median_or_none([r.get("map_ms") for r in ok]),
            "visible_median_ms": median_or_none([r.get("visible_ms") for r in ok]),
            "visible_p90_ms": p90([r["visible_ms"] for r in ok if r.get("visible_ms")] or [None]),
            "pss_median": statistics.median(pss),
            "rss_median": statistics.median(rss),
            "anon_median": statistics.median(anon),
            "processes": {exe: {"count": max(v["count"]), "pss_median": statistics.median(v["pss"]),
                                "rss_median": statistics.median(v["rss"]),
                                "anon_median": statistics.median(v["anon"]),
                                "pss_anon_median": statistics.median(v["pss_anon"]),
                                "pss_file_median": statistics.median(v["pss_file"]),
                                "pss_shmem_median": statistics.median(v["pss_shmem"])}
                          for exe, v in sorted(exes.items())},
        }
    return summary


def mib(value):
    return f"{value / 2**20:.1f}"


# The goals: the shell starts its page at least 5% sooner than the yardstick
# and its process tree holds no more memory.
LOAD_GOAL = 0.95
PSS_GOAL = 1.00
# What the user sees: exec to the page's own colour on screen.
VISIBLE_GOAL = 0.90


def verdict(shell, yardstick, name):
    load = shell["load_median_ms"] / yardstick["load_median_ms"]
    pss = shell["pss_median"] / yardstick["pss_median"]
    met = lambda ratio, goal: "met" if ratio <= goal else "NOT met"
    return (f"Shell / {name}: load median {load:.2f}x (goal at most {LOAD_GOAL:.2f}x: {met(load, LOAD_GOAL)}), "
            f"p90 {shell['load_p90_ms'] / yardstick['load_p90_ms']:.2f}x, "
            f"CPU {shell['cpu_median_ms'] / yardstick['cpu_median_ms']:.2f}x, "
            f"PSS {pss:.2f}x (goal at most {PSS_GOAL:.2f}x: {met(pss, PSS_GOAL)}), "
            f"RSS {shell['rss_median'] / yardstick['rss_median']:.2f}x, "
            f"Anon {shell['anon_median'] / yardstick['anon_median']:.2f}x{window_map(shell, yardstick)}.")


def window_map(shell, yardstick):
    if shell["map_median_ms"] is None or yardstick["map_median_ms"] is None:
        return ""
    text = f", window map {shell['map_median_ms'] / yardstick['map_median_ms']:.2f}x"
    if shell["visible_median_ms"] and yardstick["visible_median_ms"]:
        visible = shell["visible_median_ms"] / yardstick["visible_median_ms"]
        text += (f", page visible {visible:.2f}x (goal at most {VISIBLE_GOAL:.2f}x: "
                 f"{'met' if visible <= VISIBLE_GOAL else 'NOT met'}), visible p90 "
                 f"{shell['visible_p90_ms'] / yardstick['visible_p90_ms']:.2f}x")
    return text


def markdown(summary, names, args):
    lines = [
        f"{args.runs} runs of each, interleaved, "
        f"{args.warmup} warm-up run(s) of each not counted; memory {args.settle:g} s after the load event; "
        f"{'the heavy page' if args.heavy else 'the light page'}; "
        f"{'warm: each measured start is the second in its folders' if args.warm else 'cold: fresh folders'}.",
        "",
        "| program | runs | load median ms | load p90 ms | load min ms | page request median ms "
        "| window map median ms | page visible median ms | visible p90 ms | CPU to load median ms "
        "| PSS median MiB | RSS median MiB | Anon median MiB |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for kind, s in summary.items():
        page = f"{s['page_request_median_ms']:.0f}" if s["page_request_median_ms"] is not None else "-"
        mapped = f"{s['map_median_ms']:.0f}" if s["map_median_ms"] is not None else "-"
        visible = f"{s['visible_median_ms']:.0f} | {s['visible_p90_ms']:.0f}" if s["visible_median_ms"] else "- | -"
        failed = f" ({s['failed']} failed)" if s["failed"] else ""
        lines.append(f"| {names[kind]} | {s['runs']}{failed} | {s['load_median_ms']:.0f} | {s['load_p90_ms']:.0f} "
                     f"| {s['load_min_ms']:.0f} | {page} | {mapped} | {visible} | {s['cpu_median_ms']:.0f} | {mib(s['pss_median'])} "
                     f"| {mib(s['rss_median'])} | {mib(s['anon_median'])} |")
    lines += ["", "By process, median PSS / RSS / Anon in MiB (PSS of anonymous + file + shared-memory pages):", ""]
    for kind, s in summary.items():
        parts = [f"{exe} x{v['count']} {mib(v['pss_median'])} / {mib(v['rss_median'])} / {mib(v['anon_median'])} "
                 f"({mib(v['pss_anon_median'])} + {mib(v['pss_file_median'])} + {mib(v['pss_shmem_median'])})"
                 for exe, v in s["processes"].items()]
        lines.append(f"- {names[kind]}: " + ", ".join(parts))
    for yardstick in ("minimal", "persistent"):
        if "shell" in summary and yardstick in summary:
            lines += ["", verdict(summary["shell"], summary[yardstick], names[yardstick])]
    return "\n".join(lines) + "\n"


# --- main ----------------------------------------------------------------------

def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shell", required=True, help="the drav_desktop binary")
    parser.add_argument("--minimal", required=True, help="the bench_minimal_webengine binary")
    parser.add_argument("--runs", type=int, default=20, help="measured runs of each program (default 20)")
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured runs of each first (default 1)")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds between the load event and the "
                        "memory reading (default 3)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds a run may take to load")
    parser.add_argument("--only", choices=("shell", "minimal", "persistent"), help="run one program only")
    parser.add_argument("--persistent", action="store_true",
                        help="also run the minimal program with a persistent profile, as the shell's is "
                        "(its default profile is off the record)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment for both programs (repeatable)")
    parser.add_argument("--wrap", default="", help="command put before both programs, split on blanks "
                        "(e.g. 'strace -f -tt -o /tmp/trace'), for investigation only")
    parser.add_argument("--shell-config", default="{}", metavar="JSON",
                        help="more settings for the shell's config.json, e.g. '{\"hardwareAcceleration\": false}'")
    parser.add_argument("--app-id", default="chat.drav.desktop", help="the shell's application identifier")
    parser.add_argument("--no-isolate", action="store_true", help="stay in the current network namespace")
    parser.add_argument("--display", type=int, default=240, metavar="N",
                        help="run Xvfb on the first free display from :N on (default 240)")
    parser.add_argument("--no-session-bus", action="store_true",
                        help="start no D-Bus session bus (the programs then find none)")
    parser.add_argument("--map-watch", metavar="BIN",
                        help="bench_map_watch: also time the window's mapping, exec to the X server's MapNotify")
    parser.add_argument("--warm", action="store_true",
                        help="measure second starts: each run's program starts once before in the same folders")
    parser.add_argument("--heavy", action="store_true",
                        help="the heavy page: about 1.9 MB of script and 20,800 nodes")
    parser.add_argument("--json", help="write every run and the summary to this file")
    parser.add_argument("--markdown", help="write the summary table to this file")
    args = parser.parse_args()
    env = {}
    for item in args.env:
        name, sep, value = item.partition("=")
        if not sep or not name:
            parser.error(f"--env wants NAME=VALUE, got {item!r}")
        env[name] = value
    args.env = env
    try:
        args.shell_config = json.loads(args.shell_config)
    except ValueError as error:
        parser.error(f"--shell-config: {error}")
    if not isinstance(args.shell_config, dict):
        parser.error("--shell-config wants a JSON object")
    args.wrap = args.wrap.split()
    for path in (args.shell, args.minimal):
        if not os.access(path, os.X_OK):
            parser.error(f"not an executable: {path}")
    args.shell, args.minimal = os.path.abspath(args.shell), os.path.abspath(args.minimal)
    if args.map_watch:
        if not os.access(args.map_watch, os.X_OK):
            parser.error(f"not an executable: {args.map_watch}")
        args.map_watch = os.path.abspath(args.map_watch)
    return args


def main():
    args = parse_arguments()
    # A time limit's SIGTERM still stops the X server, the bus and the programs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if not args.no_isolate:
        error = enter_private_network()
        if error:
            log(f"cannot make a private network namespace ({error}); staying in this one")
    become_subreaper()
    kinds = [args.only] if args.only else ["shell", "minimal"] + (["persistent"] if args.persistent else [])
    binaries = {"shell": args.shell, "minimal": args.minimal, "persistent": args.minimal}
    names = {"shell": "drav_desktop", "minimal": "minimal Qt WebEngine",
             "persistent": "minimal Qt WebEngine, persistent profile"}

    scratch = tempfile.mkdtemp(prefix="drav-bench-")
    # Snapshots of both binaries: a rebuild during the runs would swap one under us.
    for kind, path in binaries.items():
        binaries[kind] = os.path.join(scratch, os.path.basename(path))
        if not os.path.exists(binaries[kind]):
            shutil.copy2(path, binaries[kind])
    load_before = os.getloadavg()
    xvfb = Xvfb(os.path.join(scratch, "xvfb.log"), args.display)
    try:
        bus = None if args.no_session_bus else SessionBus(scratch, os.path.join(scratch, "dbus.log"))
    except BaseException:
        xvfb.close()
        raise
    log(f"Xvfb on {xvfb.display}, session bus {bus.address if bus else 'none'}")
    server = PageServer(heavy=args.heavy)
    results = []
    run = 0
    try:
        for round_index in range(-args.warmup, args.runs):
            # Each program in each place of the order in turn.
            shift = round_index % len(kinds)
            order = kinds[shift:] + kinds[:shift]
            for kind in order:
                run += 1
                result = one_run(kind, binaries[kind], run, args, server, xvfb.display, bus.address if bus else None)
                result["warmup"] = round_index < 0
                if result["ok"]:
                    log(f"{'warm-up' if result['warmup'] else f'round {round_index + 1:2d}'} {kind:10s} "
                        f"load {result['load_ms']:7.1f} ms  page request {result['page_request_ms'] or 0:7.1f} ms"
                        f"  window map {result.get('map_ms') or 0:6.1f} ms"
                        f"  visible {result.get('visible_ms') or 0:6.1f} ms"
                        f"  CPU {result['cpu_ms']:6.0f} ms  PSS {mib(result['pss']):>6s} MiB"
                        f"  RSS {mib(result['rss']):>6s} MiB  Anon {mib(result['anon']):>6s} MiB"
                        f"  load average {result['load_average']:.1f}")
                else:
                    log(f"{kind}: run {run} did not load within {args.timeout:g} s (exit {result.get('exit')})")
                    log(result.get("output", ""))
                results.append(result)
    finally:
        server.close()
        if bus:
            bus.close()
        xvfb.close()
        shutil.rmtree(scratch, ignore_errors=True)

    measured = [r for r in results if not r["warmup"]]
    summary = summarise(measured, kinds)
    text = markdown(summary, names, args)
    text += (f"\nLoad average (1 min) before and after: {load_before[0]:.1f}, {os.getloadavg()[0]:.1f} "
             f"on {os.cpu_count()} CPUs.\n")
    print(text, end="")
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"summary": summary, "runs": results}, f, indent=1)
    return 1 if any(not r["ok"] for r in measured) else 0


if __name__ == "__main__":
    sys.exit(main())
