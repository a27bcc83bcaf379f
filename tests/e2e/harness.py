"""Fixtures for the end-to-end tests of drav_desktop.

Every test gets a Session: a private temporary folder that stands in for the
user's HOME and XDG folders, its own Xvfb display (and openbox when asked),
loopback HTTP servers that record what the program asks for, and a stand-in
for xdg-open that records what the program hands to the desktop. The program
runs with a clean environment that points only at these.

Set by CTest (see CMakeLists.txt), or by hand:
  DRAV_BIN            the drav_desktop_e2e binary
  DRAV_DEFAULT_PORT   the port of its built-in default server (127.0.0.1)
  DRAV_XCLOSE         the drav_e2e_xclose helper (WM_DELETE_WINDOW sender)
  DRAV_XWINDOW        the drav_e2e_xwindow helper (a plain client window; see xwindow.c)
  DRAV_PAGE_EVENTS    the drav_e2e_page_events program (page events fed on stdin)
  DRAV_E2E_ARTIFACTS  where screenshots and logs of failed tests go

Run them with `ctest --test-dir build -R e2e`, or by hand from this folder:
  DRAV_BIN=../../build/tests/e2e/drav_desktop_e2e \
  DRAV_XCLOSE=../../build/tests/e2e/drav_e2e_xclose \
  /usr/bin/python3 -m unittest -v test_main_window test_navigation test_lifecycle
(both default to those paths). Only one may run at a time on a machine: the
program's single-instance name is per user, and the default port is fixed.
"""

import contextlib
import ctypes
import fcntl
import http.server
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
APP_ID = os.environ.get("DRAV_APP_ID", "chat.drav.desktop")
BACKGROUND = (14, 18, 32)
WINDOW_TITLE = "DRAV"

# Waits for conditions are generous: a loaded machine may be slow, and a
# passing test never waits for the whole of one.
STARTUP_TIMEOUT = 30.0
WAIT_TIMEOUT = 15.0
# How long a "nothing happens" check watches, after a sync point has shown
# that the program got as far as it would have to for the thing to happen.
QUIET_PERIOD = 1.0
TOOL_TIMEOUT = 15.0


def _from_build_tree(*parts):
    return os.path.join(SOURCE_ROOT, "build", "tests", "e2e", *parts)


def program_path():
    return os.environ.get("DRAV_BIN") or _from_build_tree("drav_desktop_e2e")


def xclose_path():
    return os.environ.get("DRAV_XCLOSE") or _from_build_tree("drav_e2e_xclose")


def xwindow_path():
    return os.environ.get("DRAV_XWINDOW") or _from_build_tree("drav_e2e_xwindow")


def default_port():
    return int(os.environ.get("DRAV_DEFAULT_PORT", "47831"))


def artifacts_folder():
    folder = os.environ.get("DRAV_E2E_ARTIFACTS")
    if not folder:
        folder = os.path.join(os.path.dirname(os.path.abspath(program_path())), "artifacts")
    return folder


def _tool(name, preferred=None):
    if preferred and os.access(preferred, os.X_OK):
        return preferred
    found = shutil.which(name)
    if not found:
        raise RuntimeError(f"{name} is needed by the end-to-end tests but is not installed")
    return found


_libc = ctypes.CDLL(None, use_errno=True)

# ImageMagick by its own paths: /usr/local may hold wrappers of it.
IMPORT = "/usr/bin/import"
CONVERT = "/usr/bin/convert"


class WaitTimeout(AssertionError):
    pass


def wait_for(predicate, timeout=WAIT_TIMEOUT, interval=0.05, message=None):
    """Polls predicate until it returns something true and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            what = message() if callable(message) else message
            raise WaitTimeout(f"timed out after {timeout:.0f} s waiting for {what or predicate}")
        time.sleep(interval)


def holds_for(predicate, duration=QUIET_PERIOD, interval=0.05, message=None):
    """Checks that predicate stays true for duration seconds."""
    deadline = time.monotonic() + duration
    while True:
        if not predicate():
            what = message() if callable(message) else message
            raise AssertionError(f"no longer holds: {what or predicate}")
        if time.monotonic() >= deadline:
            return
        time.sleep(interval)


def click_until_seen(session, window, x, y, server, report="press"):
    """Clicks (x, y) in the window until the page of server reports the press.

    A frame draws in a renderer of its own. For a moment after it has
    painted, the engine passes it pointer moves but drops a press; a press
    the page never saw did nothing, so it is safe to press again."""
    def pressed():
        seen = len(server.reports(report))
        session.click(window, x, y)
        try:
            return wait_for(lambda: len(server.reports(report)) > seen, timeout=2.0)
        except WaitTimeout:
            return False
    wait_for(pressed, message="the frame to see a press of the mouse button")


def run_tool(args, env=None, timeout=TOOL_TIMEOUT, check=False):
    """Runs an external command, bounded in time; returns the CompletedProcess."""
    try:
        done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(f"{args[0]} did not finish within {timeout} s: {args}") from expired
    if check and done.returncode != 0:
        raise AssertionError(f"{args} failed ({done.returncode}): {done.stderr.strip()}")
    return done


def instance_socket_name(runtime_dir=None):
    """The address the program's instance listens on, with XDG_RUNTIME_DIR set to runtime_dir.

    A socket file in the runtime folder when that is a folder of this user's
    with mode 0700; the abstract name ("@" first) otherwise. (A path too long
    for a socket address the program binds through /proc/self/fd instead:
    keep the session's folders short.)
    """
    import stat

    if runtime_dir and os.path.isabs(runtime_dir):
        with contextlib.suppress(OSError):
            info = os.lstat(runtime_dir)
            if stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid() and info.st_mode & 0o777 == 0o700:
                return os.path.join(os.path.normpath(runtime_dir), APP_ID, "single-instance")
    return f"@{APP_ID}.single-instance.{os.getuid()}"


def instance_socket_bound(runtime_dir=None):
    """Whether some process listens where a launch with XDG_RUNTIME_DIR=runtime_dir looks for the instance."""
    wanted = instance_socket_name(runtime_dir)
    with open("/proc/net/unix") as table:
        next(table)
        for line in table:
            # The path, the last field, may hold blanks.
            fields = line.rstrip("\n").split(None, 7)
            if len(fields) >= 8 and fields[7] == wanted:
                return True
    return False


# --- a network of the tests' own ----------------------------------------------

_CLONE_NEWNET = 0x40000000
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1


def _enter_private_network():
    """Moves this process (and so all it starts) into a network namespace of its own.

    The single-instance name is an abstract Unix socket, and abstract sockets
    and loopback ports belong to a network namespace: in one of their own the
    tests neither hand their launches to a copy of the program that runs
    beside them (a benchmark, a developer's) nor meet its ports. Falls back to
    the shared network where namespaces cannot be had, or when
    DRAV_E2E_SHARED_NETWORK=1.
    """
    if os.environ.get("DRAV_E2E_SHARED_NETWORK") == "1":
        return False
    if threading.active_count() != 1 or _libc.unshare(_CLONE_NEWNET) != 0:
        return False
    # A new namespace's loopback interface starts down.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sH22s", b"lo", 0, b"")
        flags = struct.unpack("16sH22s", fcntl.ioctl(probe, _SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(probe, _SIOCSIFFLAGS, struct.pack("16sH22s", b"lo", flags | _IFF_UP, b""))
    return True


PRIVATE_NETWORK = _enter_private_network()


# --- the loopback chat server ------------------------------------------------

class Request:
    def __init__(self, method, target, headers):
        self.method = method
        self.target = target  # path and query as sent
        split = urllib.parse.urlsplit(target)
        self.path = urllib.parse.unquote(split.path)
        # Blank values are kept: a page may report an empty text.
        self.query = {key: values[-1]
                      for key, values in urllib.parse.parse_qs(split.query, keep_blank_values=True).items()}
        self.headers = headers
        self.at = time.monotonic()

    def __repr__(self):
        return f"{self.method} {self.target}"


class LoopbackServer:
    """A threaded HTTP server on a loopback address that records every request.

    Pages are served from `pages` (path -> (content type, body)); the probe
    page talks back through /report (recorded) and /command?after=N (long
    polling for the first command queued with send() whose id is above N).
    A page asks again with the same N when an answer was lost (a navigation
    that starts cancels the page's fetches), so no command gets lost.
    """

    def __init__(self, host="127.0.0.1", port=0, name="server"):
        self.name = name
        self.pages = {}
        self.delays = {}  # path -> seconds to hold its answer back
        self.requests = []
        self._commands = []
        self._floor = 0  # ids up to this one were dropped by reset()
        self._changed = threading.Condition()
        self._closing = False
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server._handle(self)

            def do_POST(self):
                server._handle(self)

            def do_HEAD(self):
                server._handle(self)

            def log_message(self, *args):
                pass

        try:
            self.httpd = http.server.ThreadingHTTPServer((host, port), Handler)
        except OSError as error:
            raise RuntimeError(f"{name}: cannot listen on {host}:{port}: {error}") from error
        self.httpd.daemon_threads = True
        self.host = host
        self.port = self.httpd.server_address[1]
        self.origin = f"http://{host}:{self.port}"
        self._thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=f"{name}:{self.port}", daemon=True)
        self._thread.start()

    def url(self, path):
        return self.origin + path

    def page(self, path, html, content_type="text/html; charset=utf-8", delay=0.0):
        self.pages[path] = (content_type, html.encode() if isinstance(html, str) else html)
        self.delays[path] = delay

    def _handle(self, handler):
        length = int(handler.headers.get("Content-Length") or 0)
        if length:
            handler.rfile.read(length)
        request = Request(handler.command, handler.path, dict(handler.headers))
        with self._changed:
            self.requests.append(request)
            self._changed.notify_all()
        if request.path == "/report":
            return self._reply(handler, 204)
        if request.path == "/command":
            command = self._command_after(int(request.query.get("after") or 0), timeout=2.0)
            if command is None:
                return self._reply(handler, 204)
            return self._reply(handler, 200, "application/json", json.dumps(command).encode())
        found = self.pages.get(request.path)
        if found is None:
            return self._reply(handler, 404, "text/plain", b"not found\n")
        if self.delays.get(request.path):
            with self._changed:
                self._changed.wait_for(lambda: self._closing, self.delays[request.path])
        return self._reply(handler, 200, *found)

    @staticmethod
    def _reply(handler, status, content_type=None, body=b""):
        try:
            handler.send_response(status)
            if content_type:
                handler.send_header("Content-Type", content_type)
            handler.send_header("Content-Length", str(len(body)))
            handler.send_header("Cache-Control", "no-store")
            handler.end_headers()
            if handler.command != "HEAD":
                handler.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _command_after(self, after, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            first = max(after, self._floor)  # ids count from 1: the one after `after` is at index `after`
            while first >= len(self._commands) and not self._closing:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)
            if self._closing:
                return None
            return self._commands[first]

    def send(self, action, **fields):
        """Queues a command for the probe page; returns its id."""
        with self._changed:
            command = {"id": len(self._commands) + 1, "do": action, **fields}
            self._commands.append(command)
            self._changed.notify_all()
            return command["id"]

    def evaluate(self, expr, timeout=WAIT_TIMEOUT):
        """Has the probe page evaluate expr; returns its answer report (outcome, json or error)."""
        return self.wait_for_report("answer", timeout, id=self.send("evaluate", expr=expr))

    def reset(self):
        """Forgets what was asked for so far and drops commands not yet taken."""
        with self._changed:
            self.requests.clear()
            self._floor = len(self._commands)

    # What was asked for.

    def seen(self, include_probe=True):
        with self._changed:
            requests = list(self.requests)
        if include_probe:
            return requests
        return [r for r in requests if r.path not in ("/report", "/command")]

    def reports(self, kind=None):
        return [r.query for r in self.seen() if r.path == "/report" and (kind is None or r.query.get("kind") == kind)]

    def wait_for_report(self, kind, timeout=WAIT_TIMEOUT, **match):
        def found():
            for report in self.reports(kind):
                if all(report.get(key) == str(value) for key, value in match.items()):
                    return report
            return None
        return wait_for(found, timeout, message=lambda: f"a {kind!r} report {match or ''} at {self.name}; "
                        f"requests: {self.seen(False)}; reports: {self.reports()[-5:]}")

    def describe(self):
        return f"{self.name} {self.origin}: {self.seen(False)}; reports: {self.reports()}"

    def close(self):
        with self._changed:
            self._closing = True
            self._changed.notify_all()
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(timeout=5)


# A page that reports to the server it came from. At load it reports
# kind=load with a token of its own (so a reload shows as a new token), then
# long-polls /command and carries out what the test sends:
#   navigate url          location.href = url
#   link url [target]     a link covering the whole page, to be clicked
#   open url              a button covering the page that calls window.open(url)
#   assign url            a button covering the page that sets location.href = url
#   ping                  reports kind=pong
#   evaluate expr         evaluates the script expression expr in the page, waits
#                         for it when it gives a promise, and reports kind=answer
#                         with outcome resolved (json: JSON.stringify of the value,
#                         "undefined" for none), rejected or threw (error: the
#                         error made a text); the report outlives a navigation
#                         that the expression starts
#   anything else         window.probeActions[do](command, report), when the page
#                         defines it
# link, open and assign report kind=ready once painted. The id of the last
# command taken is kept in the tab's session storage, so a reloaded page does
# not carry out the commands of its predecessor again.
PROBE_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<style>html, body { margin: 0; height: 100%; } /*STYLE*/</style></head>
<body><!--BODY--><script>
"use strict";
const token = Math.random().toString(36).slice(2);
function report(kind, extra, keepalive) {
  const query = new URLSearchParams(Object.assign({kind, token, href: location.href}, extra || {}));
  return fetch("/report?" + query, {cache: "no-store", keepalive: !!keepalive}).catch(() => {});
}
function settle(id, run) {
  const answer = (fields) => report("answer", Object.assign({id}, fields), true);
  let result;
  try {
    result = run();
  } catch (error) {
    return answer({outcome: "threw", error: String(error)});
  }
  Promise.resolve(result).then(
    (value) => answer({outcome: "resolved", json: value === undefined ? "undefined" : JSON.stringify(value)}),
    (error) => answer({outcome: "rejected", error: String(error)}));
}
function painted(then) { requestAnimationFrame(() => requestAnimationFrame(then)); }
function cover(element, id) {
  const old = document.getElementById("cover");
  if (old) old.remove();
  element.id = "cover";
  element.style.cssText = "position:fixed;left:0;top:0;width:100%;height:100%;margin:0;padding:0;" +
                          "border:0;display:block;background:rgb(200,0,50);color:#fff;font-size:40px";
  document.body.append(element);
  painted(() => report("ready", {id}));
}
function carry_out(command) {
  switch (command.do) {
    case "navigate":
      location.href = command.url;
      break;
    case "link": {
      const link = document.createElement("a");
      link.href = command.url;
      if (command.target) link.target = command.target;
      link.textContent = command.url;
      cover(link, command.id);
      break;
    }
    case "open": {
      const button = document.createElement("button");
      button.textContent = "open " + command.url;
      button.onclick = () => { window.open(command.url); };
      cover(button, command.id);
      break;
    }
    case "assign": {
      const button = document.createElement("button");
      button.textContent = "go to " + command.url;
      button.onclick = () => { location.href = command.url; };
      cover(button, command.id);
      break;
    }
    case "ping":
      report("pong", {id: command.id});
      break;
    case "evaluate":
      settle(command.id, () => (0, eval)(command.expr));
      break;
    default:
      if (window.probeActions && typeof window.probeActions[command.do] === "function")
        window.probeActions[command.do](command, report);
  }
}
const DONE_KEY = "drav-e2e-probe-done";
function stored_done() {
  try { return Number(sessionStorage.getItem(DONE_KEY)) || 0; } catch (error) { return 0; }
}
let done = stored_done();  // the id of the last command carried out
async function listen() {
  for (;;) {
    try {
      const answer = await fetch("/command?token=" + token + "&after=" + done, {cache: "no-store"});
      if (answer.status === 200) {
        const command = await answer.json();
        if (command.id > done) {
          done = command.id;
          try { sessionStorage.setItem(DONE_KEY, String(done)); } catch (error) {}
          carry_out(command);
        }
      }
    } catch (error) {
      await new Promise(done => setTimeout(done, 200));
    }
  }
}
report("load");
listen();
</script></body></html>
"""


def probe_page(style="", body=""):
    return PROBE_PAGE.replace("/*STYLE*/", style).replace("<!--BODY-->", body)


RED = (200, 0, 50)  # what the probe page paints; the covers of link and open too

# Paints its left half red and leaves the right half to the web view's own
# background.
HALF_PAINTED = probe_page(
    style="#half { position: fixed; left: 0; top: 0; width: 50%; height: 100%; background: rgb(200, 0, 50); }",
    body='<div id="half"></div>')
# Paints all of the window red.
PAINTED = probe_page(style="body { background: rgb(200, 0, 50); }")


# --- processes -----------------------------------------------------------------

class Process:
    """A program started in a process group of its own, output kept in files."""

    def __init__(self, args, env, folder, name, stdin=subprocess.DEVNULL):
        self.name = name
        self.args = args
        self.stdout_path = os.path.join(folder, f"{name}.stdout")
        self.stderr_path = os.path.join(folder, f"{name}.stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.popen = subprocess.Popen(args, env=env, stdin=stdin, stdout=out, stderr=err,
                                          start_new_session=True, preexec_fn=_no_core_dumps)
        self.pid = self.popen.pid

    def write_line(self, line):
        """Writes a line to the standard input (a process started with stdin=subprocess.PIPE)."""
        self.popen.stdin.write(line.encode() + b"\n")
        self.popen.stdin.flush()

    def stdout(self):
        with open(self.stdout_path, errors="replace") as out:
            return out.read()

    def running(self):
        return self.popen.poll() is None

    @property
    def returncode(self):
        return self.popen.poll()

    def wait_exit(self, timeout=WAIT_TIMEOUT):
        """Waits for the process to end; returns its return code."""
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise WaitTimeout(f"{self.name} still runs after {timeout:.0f} s; stderr: {self.stderr()[-2000:]}")

    def stderr(self):
        with open(self.stderr_path, errors="replace") as err:
            return err.read()

    def stop(self, timeout=5.0):
        """Ends the process and whatever else runs in its group (WebKit's helpers)."""
        for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, timeout)):
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(self.pid, sig)
            try:
                self.popen.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue
        # The leader may be gone while helpers of its group live on.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(self.pid, signal.SIGKILL)
        if self.popen.stdin:
            with contextlib.suppress(OSError):
                self.popen.stdin.close()


_PR_SET_PDEATHSIG = 1


def _end_with_the_harness():
    # Should the harness itself be killed (a CTest time-out), nothing that it
    # started lives on.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _no_core_dumps():
    _end_with_the_harness()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Xvfb:
    def __init__(self, folder, screen="1920x1080x24"):
        read_end, write_end = os.pipe()
        self.log_path = os.path.join(folder, "xvfb.log")
        with open(self.log_path, "wb") as log:
            self.popen = subprocess.Popen(
                [_tool("Xvfb"), "-displayfd", str(write_end), "-screen", "0", screen, "-noreset",
                 "-nolisten", "tcp"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True, preexec_fn=_end_with_the_harness)
        os.close(write_end)
        try:
            number = self._read_display(read_end)
        finally:
            os.close(read_end)
        self.display = f":{number}"

    def _read_display(self, read_end, timeout=20.0):
        deadline = time.monotonic() + timeout
        data = b""
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.popen.poll() is not None:
                self.stop()
                with open(self.log_path, errors="replace") as log:
                    raise RuntimeError(f"Xvfb did not start: {log.read()[-2000:]}")
            ready, _, _ = select.select([read_end], [], [], min(left, 0.2))
            if ready:
                chunk = os.read(read_end, 64)
                if not chunk and self.popen.poll() is not None:
                    continue
                data += chunk
        return int(data.strip())

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(timeout=5)


# --- the session ---------------------------------------------------------------

class Window:
    """What xwininfo says about one X window."""

    def __init__(self, wid, text):
        self.id = wid
        self.text = text

        def field(name):
            found = re.search(rf"^\s*{re.escape(name)}:\s*(.+)$", text, re.MULTILINE)
            return found.group(1).strip() if found else None

        self.x = int(field("Absolute upper-left X") or 0)
        self.y = int(field("Absolute upper-left Y") or 0)
        self.width = int(field("Width") or 0)
        self.height = int(field("Height") or 0)
        self.map_state = field("Map State")

    @property
    def viewable(self):
        return self.map_state == "IsViewable"

    def __repr__(self):
        return f"<window 0x{self.id:x} {self.width}x{self.height}+{self.x}+{self.y} {self.map_state}>"


class Session:
    """One test's world: folders, display, servers, and the program's launches."""

    def __init__(self, test_name="e2e", window_manager=False):
        self.test_name = test_name
        self._launches = []
        self._servers = []
        self._openbox = None
        self._artifacts_ready = False
        self.xvfb = None
        self.root = tempfile.mkdtemp(prefix="drav-e2e-")
        try:
            self._make_folders()
            self.xvfb = Xvfb(self.root)
            self.display = self.xvfb.display
            if window_manager:
                self.start_window_manager()
        except BaseException:
            self.close()
            raise

    def _make_folders(self):
        self.home = os.path.join(self.root, "home")
        self.config_home = os.path.join(self.home, ".config")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.cache_home = os.path.join(self.home, ".cache")
        self.runtime_dir = os.path.join(self.root, "runtime")
        self.bin_dir = os.path.join(self.root, "bin")
        self.logs = os.path.join(self.root, "logs")
        for folder in (self.home, self.config_home, self.data_home, self.cache_home, self.bin_dir, self.logs):
            os.makedirs(folder, exist_ok=True)
        os.makedirs(self.runtime_dir, mode=0o700)
        os.chmod(self.runtime_dir, 0o700)
        self.opened_log = os.path.join(self.root, "xdg-open.log")
        stand_in = os.path.join(self.bin_dir, "xdg-open")
        # One line per call: the arguments, separated by tabs.
        with open(stand_in, "w") as script:
            script.write("#!/bin/sh\n"
                         "{ first=1; for arg in \"$@\"; do\n"
                         "    if [ $first = 1 ]; then first=0; else printf '\\t'; fi; printf '%s' \"$arg\"\n"
                         f"  done; printf '\\n'; }} >> '{self.opened_log}'\n")
        os.chmod(stand_in, 0o755)

    # The environment of the program: nothing of the real user's.
    def environment(self, **extra):
        env = {
            "PATH": self.bin_dir + os.pathsep + os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": self.home,
            "USER": os.environ.get("USER", "root"),
            "LANG": "C.UTF-8",
            "DISPLAY": self.display,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CACHE_HOME": self.cache_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "TMPDIR": self.root,
            # No session bus: nothing gets started on one behind our back.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.runtime_dir, "no-bus"),
            "GSETTINGS_BACKEND": "memory",
            "GIO_USE_VFS": "local",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        }
        for name, value in os.environ.items():
            if name.startswith(("ASAN_", "UBSAN_", "LSAN_")) or name in ("G_MESSAGES_DEBUG", "WEBKIT_DEBUG"):
                env[name] = value
        env.update(extra)
        return env

    def tool_environment(self):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.display, "HOME": self.home,
                "LANG": "C.UTF-8"}

    def start_window_manager(self):
        env = self.tool_environment()
        env.update(XDG_CONFIG_HOME=self.config_home, XDG_CACHE_HOME=self.cache_home,
                   XDG_DATA_HOME=self.data_home, XDG_RUNTIME_DIR=self.runtime_dir)
        self._openbox = Process([_tool("openbox"), "--sm-disable"], env, self.logs, "openbox")
        wait_for(self._window_manager_ready, STARTUP_TIMEOUT, interval=0.1,
                 message=lambda: f"openbox to manage the screen; stderr: {self._openbox.stderr()[-1000:]}")

    def _window_manager_ready(self):
        if not self._openbox.running():
            raise AssertionError(f"openbox ended: {self._openbox.stderr()[-1000:]}")
        done = self.xtool(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])
        return "window id #" in done.stdout

    # Servers.
    def server(self, host="127.0.0.1", port=0, name=None):
        server = LoopbackServer(host, port, name or f"server {host}")
        self._servers.append(server)
        return server

    def default_server(self, page=None):
        """The server at the program's built-in default address."""
        server = self.server(port=default_port(), name="default server")
        if page is not None:
            server.page("/channels/@me", page)
        return server

    # Settings.
    @property
    def settings_path(self):
        return os.path.join(self.config_home, APP_ID, "config.json")

    def write_settings(self, settings):
        os.makedirs(os.path.dirname(self.settings_path), exist_ok=True)
        with open(self.settings_path, "w") as out:
            out.write(settings if isinstance(settings, str) else json.dumps(settings))

    def read_settings(self):
        """The settings file's text, or None when there is none."""
        try:
            with open(self.settings_path, encoding="utf-8") as settings:
                return settings.read()
        except FileNotFoundError:
            return None

    # The program.
    def launch(self, env=None, name=None, require_free_instance=True, program=None, stdin=subprocess.DEVNULL):
        """Starts the program (or another one built on the shell, given by path)."""
        path = program or program_path()
        if not os.access(path, os.X_OK):
            raise RuntimeError(f"no program at {path}: build it or set its variable (DRAV_BIN)")
        env = env or self.environment()
        runtime_dir = env.get("XDG_RUNTIME_DIR")
        if require_free_instance and instance_socket_bound(runtime_dir):
            address = instance_socket_name(runtime_dir)
            beside = "" if PRIVATE_NETWORK or not address.startswith("@") else \
                " (the tests share the network: it may be a copy running beside them)"
            raise AssertionError(f"another instance holds {address}{beside}: it would take this launch over")
        process = Process([path], env, self.logs, name or f"drav{len(self._launches) + 1}",
                          stdin=stdin)
        self._launches.append(process)
        return process

    # xdg-open stand-in.
    def opened(self):
        """The argument lists that xdg-open was called with, in order."""
        try:
            with open(self.opened_log) as log:
                return [line.rstrip("\n").split("\t") for line in log if line.strip()]
        except FileNotFoundError:
            return []

    def clear_opened(self):
        with contextlib.suppress(FileNotFoundError):
            os.truncate(self.opened_log, 0)

    def wait_opened(self, url, timeout=WAIT_TIMEOUT):
        return wait_for(lambda: [url] in self.opened(), timeout,
                        message=lambda: f"xdg-open {url}; calls so far: {self.opened()}")

    # X.
    def xtool(self, args, timeout=TOOL_TIMEOUT):
        return run_tool([_tool("timeout"), "-k", "2", str(int(timeout)), _tool(args[0]), *args[1:]],
                        env=self.tool_environment(), timeout=timeout + 5)

    def windows(self, visible_only=False, title=WINDOW_TITLE):
        """Top-level windows with the title, leaving out a toolkit's client
        leader and the tray icon.

        A toolkit may name its hidden client-leader window after the
        application, so it may carry the title too; so may the tray icon's
        window, an XEmbed plug. Neither is a window of the program's own.
        """
        args = ["xdotool", "search"]
        if visible_only:
            args.append("--onlyvisible")
        args += ["--name", f"^{re.escape(title)}$"]
        done = self.xtool(args)
        return [wid for wid in map(int, done.stdout.split())
                if not self.is_client_leader(wid) and not self.is_tray_icon(wid)]

    def is_tray_icon(self, wid):
        """An XEmbed plug of icon size. Qt puts _XEMBED_INFO on every top-level
        window, so the size tells the tray icon apart."""
        done = self.xtool(["xprop", "-id", str(wid), "_XEMBED_INFO"])
        if "_XEMBED_INFO(" not in done.stdout:
            return False
        info = self.window(wid)
        return info is not None and info.width <= 64 and info.height <= 64

    def is_client_leader(self, wid):
        done = self.xtool(["xprop", "-id", str(wid), "WM_CLIENT_LEADER"])
        found = re.search(r"window id # (0x[0-9a-fA-F]+)", done.stdout)
        return bool(found) and int(found.group(1), 16) == wid

    def windows_of(self, process, visible_only=True):
        """Top-level windows that name the process as theirs (_NET_WM_PID)."""
        args = ["xdotool", "search"]
        if visible_only:
            args.append("--onlyvisible")
        args += ["--pid", str(process.pid)]
        done = self.xtool(args)
        return [wid for wid in map(int, done.stdout.split()) if not self.is_tray_icon(wid)]

    def window(self, wid):
        done = self.xtool(["xwininfo", "-id", str(wid)])
        if done.returncode != 0:
            return None
        return Window(wid, done.stdout)

    def wait_main_window(self, process=None, viewable=True, timeout=STARTUP_TIMEOUT):
        """Waits for the one window titled DRAV (viewable, unless told) and returns its info."""
        def ready():
            if process is not None and not process.running():
                raise AssertionError(f"{process.name} ended ({process.returncode}); "
                                     f"stderr: {process.stderr()[-2000:]}")
            found = [self.window(wid) for wid in self.windows()]
            found = [w for w in found if w and (w.viewable or not viewable)]
            return found[0] if len(found) == 1 else None
        return wait_for(ready, timeout, interval=0.1,
                        message=lambda: f"one {'viewable ' if viewable else ''}window titled {WINDOW_TITLE}; "
                        f"there are: {[self.window(w) for w in self.windows()]}")

    def property_values(self, wid, name):
        """The values of a 32-bit cardinal property, or None where it is not set."""
        done = self.xtool(["xprop", "-id", str(wid), name])
        found = re.search(r"=\s*(.+)$", done.stdout.strip())
        if done.returncode != 0 or not found:
            return None
        return [int(value.strip(), 0) for value in found.group(1).split(",")]

    def request_close(self, wid):
        """Sends WM_DELETE_WINDOW, as a window manager's close button does."""
        done = run_tool([xclose_path(), str(wid)], env=self.tool_environment())
        if done.returncode != 0:
            raise AssertionError(f"drav_e2e_xclose {wid} failed ({done.returncode}): {done.stderr.strip()}")

    def click(self, wid, x, y):
        done = self.xtool(["xdotool", "mousemove", "--window", str(wid), str(x), str(y), "click", "1"])
        if done.returncode != 0:
            raise AssertionError(f"xdotool click failed: {done.stderr.strip()}")

    def capture(self, path):
        done = run_tool([_tool("import", IMPORT), "-display", self.display, "-window", "root", "-silent", path],
                        env=self.tool_environment())
        if done.returncode != 0:
            raise AssertionError(f"import failed: {done.stderr.strip()}")
        return path

    def pixels(self, points):
        """The colours (r, g, b) of the screen at the given absolute points, from one capture."""
        shot = self.capture(os.path.join(self.root, "capture.png"))
        colours = []
        for x, y in points:
            try:
                done = subprocess.run([_tool("convert", CONVERT), shot, "-crop", f"1x1+{x}+{y}", "+repage", "-depth", "8", "rgb:-"],
                                      capture_output=True, timeout=TOOL_TIMEOUT, stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired as expired:
                raise AssertionError(f"convert did not finish within {TOOL_TIMEOUT} s") from expired
            if done.returncode != 0 or len(done.stdout) < 3:
                raise AssertionError(f"convert failed: {done.stderr.decode(errors='replace').strip()}")
            colours.append(tuple(done.stdout[:3]))
        return colours

    def artifacts(self):
        """This test's folder of failure artifacts, emptied on first use."""
        folder = os.path.join(artifacts_folder(), re.sub(r"[^\w.-]+", "_", self.test_name))
        if not self._artifacts_ready:
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder, exist_ok=True)
            self._artifacts_ready = True
        return folder

    def save_screenshot(self, label):
        path = os.path.join(self.artifacts(), re.sub(r"[^\w.-]+", "_", label) + ".png")
        with contextlib.suppress(AssertionError):
            return self.capture(path)
        return None

    def save_failure_artifacts(self):
        """Keeps a screenshot and the logs of a failed test; returns the folder."""
        folder = self.artifacts()
        notes = []
        if self.xvfb and self.xvfb.popen.poll() is None:
            try:
                self.capture(os.path.join(folder, "screen.png"))
            except AssertionError as error:
                notes.append(f"no screenshot: {error}")
        for name in os.listdir(self.logs):
            shutil.copy(os.path.join(self.logs, name), folder)
        with open(os.path.join(folder, "session.txt"), "w") as out:
            out.write("\n".join(notes) + "\n")
            out.write(f"xdg-open calls: {self.opened()}\n")
            for server in self._servers:
                out.write(server.describe() + "\n")
            for process in self._launches:
                out.write(f"{process.name}: pid {process.pid}, return code {process.returncode}\n")
        return folder

    def stop_launches(self):
        """Ends every launch of the program and waits until its single-instance name is free again."""
        for process in reversed(self._launches):
            process.stop()
        # The next launch must not hand itself over to a dying instance.
        wait_for(lambda: not instance_socket_bound(self.runtime_dir), timeout=10,
                 message=f"{instance_socket_name(self.runtime_dir)} to be released")

    def close(self):
        with contextlib.suppress(WaitTimeout):
            self.stop_launches()
        if self._openbox:
            self._openbox.stop()
        for server in self._servers:
            server.close()
        if self.xvfb:
            self.xvfb.stop()
        shutil.rmtree(self.root, ignore_errors=True)


class ShellTest(unittest.TestCase):
    """Base of the end-to-end tests: a fresh Session per test, kept on failure."""

    window_manager = False

    def setUp(self):
        self.session = Session(self.id(), window_manager=self.window_manager)
        # A cleanup rather than tearDown: it runs when setUp of a subclass fails too.
        self.addCleanup(self._finish_session)

    def _has_failed(self):
        # unittest's own success flag reads true again inside cleanups: ask
        # the result what it recorded against this test and its subtests.
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return False
        return any(test is self or getattr(test, "test_case", None) is self
                   for test, _ in list(result.failures) + list(result.errors))

    def _finish_session(self):
        if self._has_failed():
            folder = self.session.save_failure_artifacts()
            print(f"\n[e2e] failure artifacts of {self.id()}: {folder}", file=sys.stderr)
            for process in self.session._launches:
                tail = process.stderr()[-3000:]
                if tail.strip():
                    print(f"[e2e] {process.name} stderr:\n{tail}", file=sys.stderr)
        self.session.close()

    @contextlib.contextmanager
    def case(self, label, stop=True, **params):
        """A subtest of a table: a screenshot when it fails and, unless stop is
        false, no launch of it outlives it."""
        with self.subTest(label, **params):
            try:
                yield
            except Exception:
                shot = self.session.save_screenshot(" ".join([label, *map(str, params.values())]))
                if shot:
                    print(f"\n[e2e] screenshot of the failed case: {shot}", file=sys.stderr)
                raise
            finally:
                if stop:
                    self.session.stop_launches()

    # Shared checks.
    def wait_colours(self, points, expected, timeout=WAIT_TIMEOUT, tolerance=2):
        """Waits until the screen shows the expected colours at the points; returns what it saw last."""
        seen = []

        def matches():
            seen[:] = self.session.pixels(points)
            return all(all(abs(a - e) <= tolerance for a, e in zip(got, want)) for got, want in zip(seen, expected))

        wait_for(matches, timeout, interval=0.2,
                 message=lambda: f"colours {expected} at {points}; last seen {seen}")
        return seen


# --- keyboard, clipboard and screen images ---------------------------------------
# For pages that are read and driven as a user would: keys go to the window that
# has the keyboard focus (run a window manager, so the program's window gets it),
# text is read back through the clipboard, colours and areas from a screenshot.

def press_keys(session, *keys):
    """Presses keys (xdotool names: "Return", "ctrl+a") in the window that has the focus."""
    done = session.xtool(["xdotool", "key", "--delay", "40", *keys])
    if done.returncode != 0:
        raise AssertionError(f"xdotool key {keys} failed: {done.stderr.strip()}")


def type_text(session, text):
    """Types text as key presses in the window that has the focus."""
    done = session.xtool(["xdotool", "type", "--delay", "30", "--", text])
    if done.returncode != 0:
        raise AssertionError(f"xdotool type failed: {done.stderr.strip()}")


def read_clipboard(session):
    """The text on the clipboard, or None when nobody offers one."""
    done = session.xtool(["xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"])
    return done.stdout if done.returncode == 0 else None


def _offer_clipboard(session, text):
    # xclip stays behind as the owner until another client takes the clipboard
    # (or the display ends); with pipes on its output run_tool would wait for it.
    try:
        subprocess.run([_tool("xclip"), "-i", "-selection", "clipboard"], input=text.encode(),
                       env=session.tool_environment(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=TOOL_TIMEOUT, check=True)
    except (subprocess.TimeoutExpired, subprocess.CalledProcessError) as error:
        raise AssertionError(f"xclip cannot take the clipboard: {error}") from error
    wait_for(lambda: read_clipboard(session) == text, message="xclip to own the clipboard")


def copy_text(session, *select_keys, timeout=WAIT_TIMEOUT):
    """What the focused window copies: presses select_keys, then ctrl+c, and
    returns the clipboard's new text (it fails when nothing gets copied)."""
    placeholder = f"<nothing copied {time.monotonic_ns()}>"
    _offer_clipboard(session, placeholder)
    press_keys(session, *select_keys, "ctrl+c")
    return wait_for(lambda: (lambda text: text if text not in (None, placeholder) else None)(read_clipboard(session)),
                    timeout, message="the window to copy some text to the clipboard")


class Screenshot:
    """The pixels of one screen capture (a PNG file), as rows of 8-bit RGB."""

    def __init__(self, path):
        self.path = path
        try:
            done = subprocess.run([_tool("convert", CONVERT), path, "-depth", "8", "ppm:-"], capture_output=True,
                                  timeout=TOOL_TIMEOUT, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as expired:
            raise AssertionError(f"convert did not finish within {TOOL_TIMEOUT} s") from expired
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", done.stdout)
        if done.returncode != 0 or not header:
            raise AssertionError(f"convert gave no picture of {path}: {done.stderr.decode(errors='replace')}")
        self.width, self.height = int(header.group(1)), int(header.group(2))
        self._data = done.stdout[header.end():]

    @classmethod
    def take(cls, session, path=None):
        return cls(session.capture(path or os.path.join(session.root, "screenshot.png")))

    def at(self, x, y):
        start = 3 * (y * self.width + x)
        return tuple(self._data[start:start + 3])

    def bounds(self, colour, box=None, least_per_row=1):
        """The smallest box (left, top, right, bottom; inclusive) that holds every
        pixel of exactly this colour inside box (x, y, width, height), or None.
        Rows with fewer such pixels than least_per_row are left out: a gradient
        may pass through the colour at a pixel or two."""
        x0, y0, w, h = box or (0, 0, self.width, self.height)
        pattern = bytes(colour)
        left = top = right = bottom = None
        for y in range(y0, y0 + h):
            row = self._data[3 * (y * self.width + x0):3 * (y * self.width + x0 + w)]
            first = last = None
            count = 0
            at = row.find(pattern)
            while at != -1:
                if at % 3 == 0:
                    first = at // 3 if first is None else first
                    last = at // 3
                    count += 1
                at = row.find(pattern, at + 1)
            if first is None or count < least_per_row:
                continue
            top = y if top is None else top
            bottom = y
            left = x0 + first if left is None else min(left, x0 + first)
            right = x0 + last if right is None else max(right, x0 + last)
        return None if top is None else (left, top, right, bottom)


# --- the web engine's processes and sockets, a sound server, a network ---------
# For tests of the engine inside the shell: the renderer processes, the
# loopback sockets the shell holds, a private PulseAudio daemon with a
# microphone, a network interface beside loopback (WebRTC gathers no
# candidates on loopback alone), and what WebSocket clients send on loopback.

_TCP_ESTABLISHED = 0x01
_TCP_LISTEN = 0x0A


def _tcp_table():
    """The IPv4 TCP sockets of this network namespace: (local ip, local port,
    remote ip, remote port, state, inode) from /proc/net/tcp."""
    def address(field):
        ip, port = field.split(":")
        return socket.inet_ntoa(struct.pack("<I", int(ip, 16))), int(port, 16)

    rows = []
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) >= 10:
                rows.append((*address(fields[1]), *address(fields[2]), int(fields[3], 16), int(fields[9])))
    return rows


def socket_inodes(pid):
    """The inodes of the sockets that the process pid holds open."""
    inodes = set()
    folder = f"/proc/{pid}/fd"
    with contextlib.suppress(FileNotFoundError, ProcessLookupError):
        for name in os.listdir(folder):
            with contextlib.suppress(OSError):
                target = os.readlink(os.path.join(folder, name))
                if target.startswith("socket:["):
                    inodes.add(int(target[len("socket:["):-1]))
    return inodes


def listening_ports(process, host="127.0.0.1"):
    """The TCP ports on host that the process itself listens on."""
    inodes = socket_inodes(process.pid)
    return sorted({port for ip, port, _, _, state, inode in _tcp_table()
                   if state == _TCP_LISTEN and ip == host and inode in inodes})


def connections_to(port, host="127.0.0.1"):
    """The local ports of the established connections to host:port (their client ends)."""
    return sorted(local_port for _, local_port, remote_ip, remote_port, state, _ in _tcp_table()
                  if state == _TCP_ESTABLISHED and remote_ip == host and remote_port == port)


def thread_names(pid):
    """The names the kernel keeps (15 bytes) of the process's live threads, one per thread."""
    names = []
    folder = f"/proc/{pid}/task"
    for task in os.listdir(folder):
        try:
            with open(os.path.join(folder, task, "comm")) as comm:
                names.append(comm.read().strip())
        except OSError:
            continue
    return names


def descendants(pid):
    """The live processes below pid, as (pid, argv) pairs; a zombie has no argv and is left out."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            queue.append(child)
            try:
                with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                    argv = [part.decode(errors="replace") for part in cmdline.read().split(b"\0") if part]
            except OSError:
                continue
            # A helper forked from a zygote gets its title rewritten: one
            # string, its arguments separated by spaces.
            if len(argv) == 1 and " " in argv[0]:
                argv = argv[0].split()
            if argv:
                found.append((child, argv))
    return found


def engine_process_type(argv):
    """The --type= of a web engine helper process ("" for none)."""
    return next((arg.split("=", 1)[1] for arg in argv if arg.startswith("--type=")), "")


# The engine's helpers that draw no page.
ENGINE_SERVICE_TYPES = ("zygote", "gpu-process", "utility", "broker", "ppapi-broker")


def engine_renderers(process):
    """The pids of the web engine's renderer processes below the program.

    Every helper is a QtWebEngineProcess; the zygotes, the GPU process and the
    utility processes (audio, network, storage) say so in their --type. What is
    left renders pages: it names itself --type=renderer once forked from its
    zygote, and should it not, it is still none of the others."""
    return [pid for pid, argv in descendants(process.pid)
            if os.path.basename(argv[0]) == "QtWebEngineProcess"
            and engine_process_type(argv) not in ENGINE_SERVICE_TYPES]


class PulseAudio:
    """A PulseAudio daemon of the session's own, with a null sink and a null
    source as the default microphone, listening on the session's
    XDG_RUNTIME_DIR/pulse/native. Give the program environment() to use it."""

    def __init__(self, session):
        self.socket_path = os.path.join(session.runtime_dir, "pulse", "native")
        os.makedirs(os.path.dirname(self.socket_path), mode=0o700, exist_ok=True)
        self.server = "unix:" + self.socket_path
        self._env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": session.home, "LANG": "C.UTF-8",
                     "XDG_RUNTIME_DIR": session.runtime_dir, "XDG_CONFIG_HOME": session.config_home,
                     "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(session.runtime_dir, "no-bus")}
        script = os.path.join(session.root, "pulse.pa")
        with open(script, "w") as out:
            out.write("load-module module-null-sink sink_name=speakers\n"
                      "load-module module-null-source source_name=microphone\n"
                      "set-default-source microphone\n"
                      f"load-module module-native-protocol-unix socket={self.socket_path} auth-anonymous=1\n")
        self.process = Process([_tool("pulseaudio"), "--daemonize=no", "-n", f"--file={script}",
                                "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"],
                               self._env, session.logs, "pulseaudio")
        try:
            wait_for(self._ready, STARTUP_TIMEOUT, interval=0.1,
                     message=lambda: f"pulseaudio to answer; stderr: {self.process.stderr()[-1500:]}")
        except BaseException:
            self.stop()
            raise

    def _ready(self):
        if not self.process.running():
            raise AssertionError(f"pulseaudio ended ({self.process.returncode}): {self.process.stderr()[-1500:]}")
        return self.pactl("info").returncode == 0

    def environment(self):
        return {"PULSE_SERVER": self.server}

    def pactl(self, *args):
        return run_tool([_tool("pactl"), "--server", self.server, *args], env=self._env)

    def record_streams(self):
        """The daemon's recording streams (source outputs), one line each."""
        done = self.pactl("list", "short", "source-outputs")
        if done.returncode != 0:
            raise AssertionError(f"pactl list source-outputs failed: {done.stderr.strip()}")
        return [line for line in done.stdout.splitlines() if line.strip()]

    def stop(self):
        self.process.stop()


class PipeWire(PulseAudio):
    """PipeWire as most distributions run it, with the session's runtime folder: pipewire,
    wireplumber and pipewire-pulse started by hand on a session bus of their own (no user
    units), their pulse server on XDG_RUNTIME_DIR/pulse/native and wireplumber's dummy sink."""

    def __init__(self, session):
        self.socket_path = os.path.join(session.runtime_dir, "pulse", "native")
        self.server = "unix:" + self.socket_path
        bus = os.path.join(session.runtime_dir, "pipewire-bus")
        self._env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": session.home, "LANG": "C.UTF-8",
                     "XDG_RUNTIME_DIR": session.runtime_dir, "XDG_CONFIG_HOME": session.config_home,
                     "XDG_STATE_HOME": os.path.join(session.root, "state"),
                     "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + bus}
        self.processes = []
        try:
            self.processes.append(Process([_tool("dbus-daemon"), "--session", "--nofork", f"--address=unix:path={bus}"],
                                          self._env, session.logs, "pipewire-bus"))
            wait_for(lambda: os.path.exists(bus), STARTUP_TIMEOUT, interval=0.05, message="the session bus")
            self.processes.append(Process([_tool("pipewire")], self._env, session.logs, "pipewire"))
            wait_for(lambda: os.path.exists(os.path.join(session.runtime_dir, "pipewire-0")), STARTUP_TIMEOUT,
                     interval=0.05, message="pipewire's socket")
            for name in ("wireplumber", "pipewire-pulse"):
                self.processes.append(Process([_tool(name)], self._env, session.logs, name))
            self.process = self.processes[-1]
            wait_for(self._ready, STARTUP_TIMEOUT, interval=0.1,
                     message=lambda: f"pipewire-pulse and a sink; stderr: {self.process.stderr()[-1500:]}")
        except BaseException:
            self.stop()
            raise

    def _ready(self):
        return super()._ready() and bool(self.pactl("list", "short", "sinks").stdout.strip())

    def stop(self):
        for process in reversed(self.processes):
            process.stop()


NETWORK_INTERFACE = "drav-e2e0"


@contextlib.contextmanager
def network_interface(address="10.77.0.1/24", gateway="10.77.0.2"):
    """A network interface beside loopback, with the default route through it,
    in the tests' own network namespace (a veth pair; needs iproute2).

    WebRTC ignores loopback and gathers its host candidates from the network
    of the default route; a namespace with loopback alone has none. In the
    shared network the machine's own interfaces serve, and nothing is added."""
    if not PRIVATE_NETWORK:
        yield None
        return
    peer = NETWORK_INTERFACE[:-1] + "1"
    ip = _tool("ip")
    steps = [["link", "add", NETWORK_INTERFACE, "type", "veth", "peer", "name", peer],
             ["addr", "add", address, "dev", NETWORK_INTERFACE],
             ["link", "set", NETWORK_INTERFACE, "up"],
             ["link", "set", peer, "up"],
             ["route", "add", "default", "via", gateway, "dev", NETWORK_INTERFACE]]
    try:
        for step in steps:
            run_tool([ip, *step], check=True)
        yield NETWORK_INTERFACE
    finally:
        # Removing one end removes the pair, and the route with it.
        run_tool([ip, "link", "del", NETWORK_INTERFACE])


class WebSocketTexts:
    """The short text messages that WebSocket clients send on loopback, read
    off the wire while it runs: (client port, server port, text) in order.

    A packet socket on lo: it needs CAP_NET_RAW, which the tests have as root
    in their own network namespace (PermissionError otherwise). Only
    unfragmented masked text frames under 126 bytes that start a segment are
    read, which is how a client sends a short first message."""

    _ETH_P_ALL = 0x0003
    _PACKET_OUTGOING = 4

    def __init__(self, interface="lo"):
        self._socket = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(self._ETH_P_ALL))
        self._socket.bind((interface, 0))
        self._lock = threading.Lock()
        self._texts = []
        self._stopping = False
        self._thread = threading.Thread(target=self._run, name="websocket texts", daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stopping:
            ready, _, _ = select.select([self._socket], [], [], 0.1)
            if not ready:
                continue
            try:
                packet, where = self._socket.recvfrom(65536)
            except OSError:
                return
            # Loopback shows each packet twice: going out and coming in.
            if where[2] == self._PACKET_OUTGOING:
                continue
            found = self._parse(packet)
            if found:
                with self._lock:
                    self._texts.append(found)

    @staticmethod
    def _parse(packet):
        ip = packet[14:]  # loopback frames carry an Ethernet header of zeros
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_TCP:
            return None
        tcp = ip[(ip[0] & 0x0F) * 4:int.from_bytes(ip[2:4], "big")]
        if len(tcp) < 20:
            return None
        source, destination = int.from_bytes(tcp[0:2], "big"), int.from_bytes(tcp[2:4], "big")
        payload = tcp[(tcp[12] >> 4) * 4:]
        if len(payload) < 6 or payload[0] != 0x81 or not payload[1] & 0x80:
            return None
        length = payload[1] & 0x7F
        if length >= 126 or len(payload) < 6 + length:
            return None
        mask = payload[2:6]
        text = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload[6:6 + length]))
        return source, destination, text.decode(errors="replace")

    def texts(self, port=None):
        """The texts sent so far (to port, when given)."""
        with self._lock:
            return [text for _, destination, text in self._texts if port is None or destination == port]

    def close(self):
        self._stopping = True
        self._thread.join(timeout=5)
        self._socket.close()
