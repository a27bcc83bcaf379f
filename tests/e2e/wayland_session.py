"""A real Wayland desktop session for the end-to-end tests, made from scratch.

sway on its headless backend (software rendering, one 1280x720 output
HEADLESS-1) with XWayland, pipewire and wireplumber, xdg-desktop-portal with
xdg-desktop-portal-wlr set to share HEADLESS-1 without asking, all on a
private session bus in the test session's own folders. sway refuses to run as
root, so everything runs as an unprivileged user that is made here when the
machine has none (`drav-wayland`); the harness's private network namespace
holds them all.

Without a GPU, xdg-desktop-portal-wlr 0.7 refuses every Start (it wants a
DMA-BUF format the pixman renderer cannot offer): the shim DRAV_XDPW_FORMATS
(xdpw_formats.c) is loaded into it and announces each frame's shared-memory
format as a DMA-BUF format too; it still hands shared-memory buffers over.
"""

import json
import os
import pwd
import shutil
import subprocess

from harness import (STARTUP_TIMEOUT, SOURCE_ROOT, Process, run_tool, wait_for)

USER = "drav-wayland"
OUTPUT = "HEADLESS-1"
OUTPUT_SIZE = (1280, 720)

# The portal backend's two configurations: share the output without a dialog, or a chooser
# that the user cancels (a chooser command that picks nothing).
SHARE_CONFIG = f"[screencast]\nchooser_type=none\noutput_name={OUTPUT}\n"
CANCEL_CONFIG = "[screencast]\nchooser_type=dmenu\nchooser_cmd=/bin/false\n"

# A session bus that activates nothing: no portal on it.
EMPTY_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def wlcolour_path():
    return os.environ.get("DRAV_WLCOLOUR") or os.path.join(SOURCE_ROOT, "build", "tests", "e2e", "drav_e2e_wlcolour")


def xdpw_formats_path():
    return os.environ.get("DRAV_XDPW_FORMATS") or os.path.join(
        SOURCE_ROOT, "build", "tests", "e2e", "libdrav_e2e_xdpw_formats.so")


def missing_tools():
    """What the session cannot be made without: its programs, and root (to run them as its user)."""
    if os.geteuid() != 0:
        return ["root"]
    tools = ["sway", "Xwayland", "pipewire", "wireplumber", "dbus-daemon", "pw-dump", "setpriv",
             "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-wlr"]
    return [tool for tool in tools if not (os.access(tool, os.X_OK) if tool.startswith("/") else shutil.which(tool))]


def ensure_user():
    """The unprivileged user the session runs as: (uid, gid)."""
    try:
        entry = pwd.getpwnam(USER)
    except KeyError:
        run_tool(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", USER], check=True)
        entry = pwd.getpwnam(USER)
    return entry.pw_uid, entry.pw_gid


def _read(path):
    with open(path) as text:
        return text.read()


def _chown_tree(path, uid, gid):
    os.chown(path, uid, gid)
    for folder, folders, files in os.walk(path):
        for name in folders + files:
            os.lchown(os.path.join(folder, name), uid, gid)


class WaylandDesktop:
    """The desktop session, in the folders of a harness Session (`session`)."""

    def __init__(self, session, output_size=OUTPUT_SIZE):
        self.session = session
        self.uid, self.gid = ensure_user()
        self.processes = []
        self.portal_backend = None
        self.runtime_dir = session.runtime_dir
        self.bus_address = "unix:path=" + os.path.join(self.runtime_dir, "bus")
        self.portal_configs = os.path.join(session.root, "portal")
        os.makedirs(self.portal_configs, exist_ok=True)
        for name, text in (("share", SHARE_CONFIG), ("cancel", CANCEL_CONFIG)):
            with open(os.path.join(self.portal_configs, name), "w") as config:
                config.write(text)
        sway_config = os.path.join(session.config_home, "sway", "config")
        os.makedirs(os.path.dirname(sway_config), exist_ok=True)
        self.display_file = os.path.join(session.root, "xwayland-display")
        with open(sway_config, "w") as config:
            config.write(f"output {OUTPUT} resolution {output_size[0]}x{output_size[1]}\n"
                         "xwayland force\n"
                         f"exec sh -c 'echo \"$DISPLAY\" > {self.display_file}'\n")
        # The user reads and writes the whole session folder; the harness, as root, still can.
        os.chmod(session.root, 0o755)
        _chown_tree(session.root, self.uid, self.gid)
        self.wayland_display = None
        self.x_display = None

    def as_user(self, args):
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", "--"] + args

    def environment(self, **extra):
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": self.session.home,
            "USER": USER,
            "LANG": "C.UTF-8",
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": self.session.config_home,
            "XDG_DATA_HOME": self.session.data_home,
            "XDG_CACHE_HOME": self.session.cache_home,
            "XDG_CURRENT_DESKTOP": "sway",
            "XDG_SESSION_TYPE": "wayland",
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
        }
        if self.wayland_display:
            env["WAYLAND_DISPLAY"] = self.wayland_display
        if self.x_display:
            env["DISPLAY"] = self.x_display
        env.update(extra)
        return env

    def start_process(self, name, args, env=None):
        process = Process(self.as_user(args), env or self.environment(), self.session.logs, name)
        self.processes.append(process)
        return process

    def start(self):
        bus = self.start_process("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                          "--address=" + self.bus_address])
        wait_for(lambda: os.path.exists(self.bus_address[len("unix:path="):]), STARTUP_TIMEOUT,
                 message=lambda: f"the session bus; {bus.stderr()[-500:]}")
        self.start_process("pipewire", ["pipewire"])
        wait_for(lambda: os.path.exists(os.path.join(self.runtime_dir, "pipewire-0")), STARTUP_TIMEOUT,
                 message="pipewire's socket")
        self.start_process("wireplumber", ["wireplumber"])
        sway = self.start_process("sway", ["sway"], self.environment(
            WLR_BACKENDS="headless", WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1"))

        def wayland_socket():
            if not sway.running():
                raise AssertionError(f"sway ended: {sway.stderr()[-2000:]}")
            names = [n for n in os.listdir(self.runtime_dir) if n.startswith("wayland-") and not n.endswith(".lock")]
            return names[0] if names and os.path.exists(self.display_file) else None
        self.wayland_display = wait_for(wayland_socket, STARTUP_TIMEOUT, message="sway's Wayland socket")
        self.x_display = wait_for(lambda: _read(self.display_file).strip(), STARTUP_TIMEOUT,
                                  message="XWayland's display")
        # What the bus starts (xdg-desktop-portal) sees the desktop.
        run_tool(self.as_user(["dbus-update-activation-environment", "WAYLAND_DISPLAY", "DISPLAY",
                               "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"]), env=self.environment(), check=True)
        self.start_portal_backend("share")
        return self

    def start_portal_backend(self, config):
        """(Re)starts xdg-desktop-portal-wlr with one of its configurations, owning its bus name."""
        self.stop_portal_backend()
        self.portal_backend = self.start_process(
            f"xdpw-{config}", ["/usr/libexec/xdg-desktop-portal-wlr", "-r", "-l", "DEBUG",
                               "-c", os.path.join(self.portal_configs, config)],
            self.environment(LD_PRELOAD=xdpw_formats_path()))
        wait_for(lambda: self.name_has_owner("org.freedesktop.impl.portal.desktop.wlr"), STARTUP_TIMEOUT,
                 message=lambda: f"the portal backend on the bus; {self.portal_backend.stderr()[-1000:]}")

    def stop_portal_backend(self):
        if self.portal_backend:
            self.portal_backend.stop()
            wait_for(lambda: not self.name_has_owner("org.freedesktop.impl.portal.desktop.wlr"),
                     message="the portal backend to leave the bus")
            self.portal_backend = None

    def name_has_owner(self, name):
        done = run_tool(self.as_user(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                      f"string:{name}"]), env=self.environment())
        return "boolean true" in done.stdout

    def empty_bus(self):
        """A second session bus without any service: its address."""
        path = os.path.join(self.runtime_dir, "empty-bus")
        config = os.path.join(self.session.root, "empty-bus.conf")
        with open(config, "w") as out:
            out.write(EMPTY_BUS_CONFIG.format(path=path))
        os.chmod(config, 0o644)
        self.start_process("empty-bus", ["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config])
        wait_for(lambda: os.path.exists(path), STARTUP_TIMEOUT, message="the empty session bus")
        return "unix:path=" + path

    def video_sources(self):
        """The ids of the PipeWire nodes that offer a video source (the portal's streams)."""
        done = run_tool(self.as_user(["pw-dump"]), env=self.environment())
        # Objects that change while pw-dump runs come in further arrays after the first; one
        # whose info is null is gone.
        objects, text, at = {}, done.stdout, 0
        decoder = json.JSONDecoder()
        while text[at:].strip():
            while text[at].isspace():
                at += 1
            update, at = decoder.raw_decode(text, at)
            for entry in update:
                if entry.get("info") is None:
                    objects.pop(entry["id"], None)
                else:
                    objects[entry["id"]] = entry
        return [i for i, n in objects.items() if n.get("type") == "PipeWire:Interface:Node"
                and (n["info"].get("props") or {}).get("media.class") == "Video/Source"]

    def stop(self):
        for process in reversed(self.processes):
            process.stop()
        self.processes.clear()

    def launch_client(self, *colours, flash_ms=0):
        """The native Wayland client, full screen in the given colours (hex RRGGBB), changing
        every flash_ms milliseconds when that is given."""
        flash = ["--flash", str(flash_ms)] if flash_ms else []
        client = self.start_process(f"wlcolour{len(self.processes)}", [wlcolour_path(), *flash, "--color", *colours])
        wait_for(lambda: "ready" in client.stdout(), STARTUP_TIMEOUT,
                 message=lambda: f"the Wayland client's first picture; {client.stderr()[-1000:]}")
        return client

    def run_as_user(self, args, **kwargs):
        return subprocess.run(self.as_user(args), env=self.environment(), **kwargs)
