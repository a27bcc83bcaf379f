#!/usr/bin/env python3
"""The tray icon seen from the session bus, end to end.

A private bus, a status notifier watcher of our own (run from this file with
--watcher), a private X server and tray_probe (TRAY_PROBE names it), which
drives the platform's tray code. The watcher claims a host, so Qt publishes
the icon as a status notifier item and its menu as a D-Bus menu; the test
reads both back and clicks through them.
"""

import os
import sys

try:
    import dbus
    import dbus.service
except ImportError:
    # Debian's bindings belong to Debian's interpreter; another python3 may
    # come first on PATH.
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

import json
import queue
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
ITEM_PATH = "/StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"

TIMEOUT = 10.0  # seconds, for any one thing the test waits for

WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface" type="s" direction="in"/><arg name="values" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg type="s"/><arg type="a{sv}"/><arg type="as"/>
    </signal>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


def run_watcher():
    """A status notifier watcher that says a host is there; prints "ready"."""
    import dbus.mainloop.glib
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, WATCHER_PATH)
            self.items = []

        @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
        def Introspect(self):
            return WATCHER_XML

        def properties(self):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
            }

        @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            values = self.properties()
            if interface != WATCHER_IFACE or name not in values:
                raise dbus.exceptions.DBusException("no property %s.%s" % (interface, name),
                                                    name="org.freedesktop.DBus.Error.UnknownProperty")
            return values[name]

        @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self.properties() if interface == WATCHER_IFACE else {}

        @dbus.service.method(PROPS_IFACE, in_signature="ssv")
        def Set(self, interface, name, value):
            raise dbus.exceptions.DBusException("read-only", name="org.freedesktop.DBus.Error.PropertyReadOnly")

        @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
        def PropertiesChanged(self, interface, changed, invalidated):
            pass

        def owner_changed(self, name, _old_owner, new_owner):
            # An item goes with the connection that registered it.
            if new_owner:
                return
            for item in [i for i in self.items if i == name or i.startswith(name + "/")]:
                self.items.remove(item)
                self.StatusNotifierItemUnregistered(item)

        @dbus.service.method(WATCHER_IFACE, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            item = sender + service if service.startswith("/") else service
            if item not in self.items:
                self.items.append(item)
            self.StatusNotifierItemRegistered(item)
            self.PropertiesChanged(WATCHER_IFACE, {"RegisteredStatusNotifierItems": self.properties()[
                "RegisteredStatusNotifierItems"]}, [])

        @dbus.service.method(WATCHER_IFACE, in_signature="s")
        def RegisterStatusNotifierHost(self, service):
            self.StatusNotifierHostRegistered()

        @dbus.service.signal(WATCHER_IFACE, signature="s")
        def StatusNotifierItemRegistered(self, item):
            pass

        @dbus.service.signal(WATCHER_IFACE, signature="s")
        def StatusNotifierItemUnregistered(self, item):
            pass

        @dbus.service.signal(WATCHER_IFACE)
        def StatusNotifierHostRegistered(self):
            pass

    watcher = Watcher()
    bus.add_signal_receiver(watcher.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")
    _name = dbus.service.BusName(WATCHER_NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    GLib.idle_add(lambda: print("ready", flush=True) and False)
    loop.run()
    del watcher, _name


# --- PNG files, written here so that the expected pixels are known ---------

def png_file(width, height, color_type, rows, bit_depth=8, palette=None, trns=None):
    """A PNG of unfiltered rows (bytes each, without the filter byte)."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + row for row in rows)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0))
    if palette is not None:
        out += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def icon_pixels(width, height):
    """R, G, B, A bytes that differ in every channel and row."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            out += bytes((x * 8 % 256, y * 8 % 256, (x + y) * 4 % 256, 255 if (x + y) % 3 else 128))
    return bytes(out)


# --- the processes ----------------------------------------------------------

class Lines:
    """The lines a process prints, read on a thread, waited for with a time-out."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        try:
            for line in stream:
                self.queue.put(line.rstrip("\n"))
        except (OSError, ValueError):
            pass  # closed under the reader at the end
        self.queue.put(None)

    def next(self, timeout=TIMEOUT):
        """The next line; None at the end of the output."""
        line = self.queue.get(timeout=timeout)
        if line is not None:
            self.seen.append(line)
        return line

    def wait_for(self, wanted, timeout=TIMEOUT):
        """Reads on until the line is wanted; fails on the end or the time-out."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line %r within %.0f s; seen %r" % (wanted, timeout, self.seen))
            try:
                line = self.next(left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("output ended before %r; seen %r" % (wanted, self.seen))
            if line == wanted:
                return line


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=5)


def wait_until(what, probe, timeout=TIMEOUT, interval=0.05):
    """Polls probe() until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except dbus.exceptions.DBusException as error:
            last_error = error
        time.sleep(interval)
    raise AssertionError("timed out waiting for %s (last error: %s)" % (what, last_error))


class Desktop:
    """A temporary home, an X server and a session bus, optionally with a watcher."""

    def __init__(self, with_watcher):
        self.processes = []
        self.home = tempfile.mkdtemp(prefix="tray-dbus-")
        try:
            self._start(with_watcher)
        except BaseException:
            self.close()
            raise

    def _start(self, with_watcher):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("XDG_", "DBUS_", "QT_", "WAYLAND_", "DESKTOP_SESSION", "SESSION_MANAGER",
                                      "DISPLAY", "XAUTHORITY", "GNOME_", "KDE_"))}
        for folder in ("config", "data", "cache", "runtime"):
            os.makedirs(os.path.join(self.home, folder), mode=0o700)
        env.update(HOME=self.home, NO_AT_BRIDGE="1", QT_QPA_PLATFORM="xcb",
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(self.home, "runtime"))

        read_end, write_end = os.pipe()
        xvfb = self._spawn(["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
                            "-screen", "0", "1024x768x24"], env, pass_fds=(write_end,),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            display = self._read_line(read_end, xvfb, "Xvfb's display number")
        finally:
            os.close(read_end)
        env["DISPLAY"] = ":" + display

        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address"], env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        env["DBUS_SESSION_BUS_ADDRESS"] = self._read_line(bus.stdout.fileno(), bus, "the bus address")
        self.env = env
        self.bus = dbus.bus.BusConnection(env["DBUS_SESSION_BUS_ADDRESS"])

        if with_watcher:
            watcher = self._spawn([sys.executable, os.path.abspath(__file__), "--watcher"], env,
                                  stdout=subprocess.PIPE, text=True)
            Lines(watcher.stdout).wait_for("ready")

    def _spawn(self, command, env, **options):
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, **options)
        self.processes.append(process)
        return process

    @staticmethod
    def _read_line(fd, process, what):
        """One line from fd, within the time-out."""
        data = b""
        deadline = time.monotonic() + TIMEOUT
        os.set_blocking(fd, False)
        while not data.endswith(b"\n"):
            if time.monotonic() > deadline or process.poll() is not None:
                raise AssertionError("no %s" % what)
            try:
                chunk = os.read(fd, 256)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            if not chunk:
                raise AssertionError("no %s" % what)
            data += chunk
        return data.decode().strip()

    def watched_items(self):
        watcher = self.bus.get_object(WATCHER_NAME, WATCHER_PATH)
        return [str(item) for item in watcher.Get(WATCHER_IFACE, "RegisteredStatusNotifierItems",
                                                  dbus_interface=PROPS_IFACE)]

    def close(self):
        if getattr(self, "bus", None) is not None:
            self.bus.close()
        for process in reversed(self.processes):
            stop(process)
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.home, ignore_errors=True)


class Probe:
    """tray_probe on a desktop: commands in, replies and events out."""

    def __init__(self, desktop):
        path = os.environ.get("TRAY_PROBE")
        if not path:
            raise unittest.SkipTest("TRAY_PROBE does not name the probe")
        self.desktop = desktop
        self.process = subprocess.Popen([path], env=desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = Lines(self.process.stdout)
        self.errors = Lines(self.process.stderr)

    def send(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def ask(self, **command):
        """Sends a command and returns the probe's reply line (events skipped)."""
        self.send(**command)
        deadline = time.monotonic() + TIMEOUT
        while True:
            line = self.lines.next(max(0.0, deadline - time.monotonic()))
            if line is None:
                raise AssertionError("the probe ended; its errors: %r" % self.errors.seen)
            if not line.startswith(("menu-event ", "icon-event ")):
                return line

    def build(self, tray_id, menu, tooltip="DRAV", width=32, height=32, menu_on_left_click=False):
        return self.ask(op="build", id=tray_id, tooltip=tooltip, width=width, height=height,
                        rgba=icon_pixels(width, height).hex(), menu=menu, menu_on_left_click=menu_on_left_click)

    def shown_windows(self):
        """The probe's mapped X windows (its popped-up menu, say)."""
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)],
                                env=self.desktop.env, capture_output=True, text=True, timeout=TIMEOUT)
        return result.stdout.split()

    def owns(self, name):
        """Whether the bus name belongs to a connection of the probe."""
        daemon = self.desktop.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        try:
            pid = daemon.GetConnectionUnixProcessID(name.split("/")[0], dbus_interface="org.freedesktop.DBus")
        except dbus.exceptions.DBusException:
            return False  # gone meanwhile
        return int(pid) == self.process.pid

    def item_name(self):
        """The bus name of this probe's status notifier item, once the watcher has it."""
        return wait_until("the item's registration with the watcher",
                          lambda: [name for name in self.desktop.watched_items() if self.owns(name)])[0]

    def exported_items(self):
        """The probe's connections that serve a status notifier item."""
        found = []
        for name in self.desktop.bus.list_names():
            if not name.startswith(":") or not self.owns(name):
                continue
            try:
                xml = self.desktop.bus.get_object(name, ITEM_PATH).Introspect(
                    dbus_interface="org.freedesktop.DBus.Introspectable")
            except dbus.exceptions.DBusException:
                continue  # no such object there
            if ITEM_IFACE in xml:
                found.append(str(name))
        return found

    def close(self):
        """Ends the probe by closing its input; returns its exit status."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                stop(self.process)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass
        return self.process.returncode

    def close_cleanly(self, test):
        """close(), failing test unless the probe ended by itself with status 0."""
        status = self.close()
        test.assertEqual(status, 0, "the probe's exit status; its errors: %r" % self.errors.seen[-20:])


# --- the menu -------------------------------------------------------------

def item(entry_id, text, enabled=True):
    return {"kind": "item", "id": entry_id, "text": text, "enabled": enabled}


def check(entry_id, text, checked):
    return {"kind": "check", "id": entry_id, "text": text, "checked": checked}


SEPARATOR = {"kind": "separator"}

MENU = [
    item("open", "Open DRAV"),
    SEPARATOR,
    check("tray", "Close to tray", True),
    item("update", "Downloading update\u2026 37%", enabled=False),
    item("server", "Change server & more\u2026"),
    SEPARATOR,
    item("quit", "Quit DRAV"),
]


def plain(value):
    """dbus values as Python ones."""
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    return value


def layout(desktop, name, menu_path):
    """The menu's entries as (id, properties) in order."""
    menu = desktop.bus.get_object(name, menu_path)
    _revision, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
    return [(int(child[0]), plain(child[1])) for child in (c for c in root[2])]


def label_text(label):
    """A D-Bus menu label as a host shows it: "_x" marks x as the access key, "__" is "_"."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_" and i + 1 < len(label):
            i += 1
        out.append(label[i])
        i += 1
    return "".join(out)


def shown(entries):
    """What a host shows of each entry: separator, or label with its state."""
    out = []
    for _id, props in entries:
        if props.get("visible", True) is False:
            continue
        if props.get("type") == "separator":
            out.append("---")
            continue
        text = label_text(props.get("label", ""))
        if props.get("enabled", True) is False:
            text += " (disabled)"
        if props.get("toggle-type") == "checkmark":
            text = ("[x] " if props.get("toggle-state") == 1 else "[ ] ") + text
        out.append(text)
    return out


def expected_shown(menu):
    out = []
    for entry in menu:
        if entry["kind"] == "separator":
            out.append("---")
            continue
        text = entry["text"]
        if not entry.get("enabled", True):
            text += " (disabled)"
        if entry["kind"] == "check":
            text = ("[x] " if entry.get("checked") else "[ ] ") + text
        out.append(text)
    return out


# --- the tests --------------------------------------------------------------

class TrayOnTheBus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(with_watcher=True)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.probe = None
        self.addCleanup(lambda: self.probe and self.probe.close_cleanly(self))
        self.start()

    def start(self, **options):
        """A probe with the tray icon "drav" showing MENU, in place of any earlier one."""
        if self.probe:
            self.probe.close_cleanly(self)
        self.probe = Probe(self.desktop)
        self.assertEqual(self.probe.build("drav", MENU, **options), "built")
        self.name = self.probe.item_name()
        self.item = self.desktop.bus.get_object(self.name, ITEM_PATH)
        self.menu_path = str(self.item_property("Menu"))

    def item_property(self, name):
        return self.item.Get(ITEM_IFACE, name, dbus_interface=PROPS_IFACE)

    def layout(self):
        return layout(self.desktop, self.name, self.menu_path)

    def wait_for_menu(self, menu):
        wanted = expected_shown(menu)
        return wait_until("the menu %r" % wanted, lambda: self.layout() if shown(self.layout()) == wanted else None)

    def click_entry(self, dbus_id):
        menu = self.desktop.bus.get_object(self.name, self.menu_path)
        menu.Event(dbus.Int32(dbus_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface=MENU_IFACE)

    def test_item_shows_the_icon_tooltip_and_menu(self):
        self.assertEqual(self.probe.exported_items(), [self.name])
        self.assertEqual(shown(self.layout()), expected_shown(MENU))

        pixmaps = plain(self.item_property("IconPixmap"))
        sizes = {(w, h): bytes(data) for w, h, data in pixmaps}
        self.assertIn((32, 32), sizes)
        rgba = icon_pixels(32, 32)
        argb = b"".join(bytes((rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2])) for i in range(0, len(rgba), 4))
        got = sizes[(32, 32)]
        self.assertEqual(len(got), len(argb))
        # ARGB in network byte order. Qt keeps pixmaps premultiplied, which
        # may round a half-transparent pixel's colour by one.
        self.assertEqual(got[0::4], argb[0::4], "alpha")
        worst = max(abs(a - b) for i, (a, b) in enumerate(zip(got, argb)) if i % 4)
        self.assertLessEqual(worst, 1, "colour")

        _icon_name, _icon, title, text = plain(self.item_property("ToolTip"))
        self.assertIn("DRAV", (title, text))

    def test_same_shape_updates_the_entries_in_place(self):
        before = self.layout()
        changed = [dict(entry) for entry in MENU]
        changed[2]["checked"] = False
        changed[3].update(text="Restart to update (1.2.0)", enabled=True)
        changed[6].update(text="Quit & close", enabled=False)
        menu_object = self.item_property("Menu")

        self.assertEqual(self.probe.ask(op="menu", id="drav", menu=changed), "menu-set")
        after = self.wait_for_menu(changed)

        self.assertEqual([i for i, _ in after], [i for i, _ in before], "entry ids on the bus")
        self.assertEqual(self.item_property("Menu"), menu_object)

        # The updated entries still report their own ids.
        self.click_entry(after[3][0])
        self.probe.lines.wait_for("menu-event update")

    def test_new_shape_replaces_the_entries(self):
        other_ids = [dict(entry) for entry in MENU]
        other_ids[4].update(id="about", text="About")
        cases = {  # name: (menu, the index of the entry to click)
            "other kinds": ([item("open", "Open DRAV"), check("tray", "Close to tray", False), SEPARATOR,
                             item("about", "About"), item("quit", "Quit DRAV")], 3),
            "other ids": (other_ids, 4),
            "fewer entries": ([item("about", "About")], 0),
        }
        for name, (menu, index) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.probe.ask(op="menu", id="drav", menu=menu), "menu-set")
                after = self.wait_for_menu(menu)
                self.assertEqual(self.item_property("Menu"), self.menu_path)
                self.click_entry(after[index][0])
                self.probe.lines.wait_for("menu-event about")
                self.assertEqual(self.probe.ask(op="menu", id="drav", menu=MENU), "menu-set")

    def test_a_click_handler_may_replace_the_menu(self):
        entries = self.layout()
        replaced = [item("about", "About"), SEPARATOR, item("quit", "Quit DRAV")]
        self.assertEqual(self.probe.ask(op="on_click", id="drav", entry="server", menu=replaced), "ok")
        self.click_entry(entries[4][0])
        self.probe.lines.wait_for("menu-event server")
        after = self.wait_for_menu(replaced)
        self.click_entry(after[0][0])
        self.probe.lines.wait_for("menu-event about")
        self.assertEqual(self.probe.ask(op="exists", id="drav"), "exists 1")

    def test_menu_clicks_report_the_entry_ids(self):
        entries = self.layout()
        for (dbus_id, _props), entry in zip(entries, MENU):
            if entry["kind"] == "separator" or not entry.get("enabled", True):
                continue
            with self.subTest(entry=entry["id"]):
                self.click_entry(dbus_id)
                self.probe.lines.wait_for("menu-event " + entry["id"])

    def test_icon_activations_report_clicks(self):
        cases = [
            ("Activate", "icon-event click left up"),
            ("SecondaryActivate", "icon-event click middle up"),
            ("ContextMenu", "icon-event click right up"),
        ]
        for method, event in cases:
            with self.subTest(method=method):
                self.item.get_dbus_method(method, ITEM_IFACE)(dbus.Int32(10), dbus.Int32(10))
                self.probe.lines.wait_for(event)

    def test_a_context_menu_call_opens_the_menu_at_the_pointer(self):
        # Hosts such as swaybar call ContextMenu instead of showing the D-Bus menu.
        subprocess.run(["xdotool", "mousemove", "300", "200"], env=self.desktop.env, timeout=TIMEOUT, check=True)
        self.assertEqual(self.probe.shown_windows(), [])
        self.item.ContextMenu(dbus.Int32(10), dbus.Int32(10), dbus_interface=ITEM_IFACE)
        self.probe.lines.wait_for("icon-event click right up")
        popup = wait_until("the menu to open", self.probe.shown_windows)
        self.assertEqual(len(popup), 1, popup)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", popup[0]], env=self.desktop.env,
                                  capture_output=True, text=True, timeout=TIMEOUT).stdout
        self.assertIn("Position: 300,200", geometry, "the menu is not at the pointer")

    def test_left_click_menu_stays_open_while_the_menu_changes(self):
        self.assertEqual(self.probe.shown_windows(), [])
        self.item.Activate(dbus.Int32(10), dbus.Int32(10), dbus_interface=ITEM_IFACE)
        self.assertEqual(self.probe.lines.next(), "icon-event click left up")
        self.assertEqual(self.probe.shown_windows(), [], "the menu opens on a left click only when asked")

        self.start(menu_on_left_click=True)
        self.item.Activate(dbus.Int32(10), dbus.Int32(10), dbus_interface=ITEM_IFACE)
        self.probe.lines.wait_for("icon-event click left up")
        popup = wait_until("the menu to open", self.probe.shown_windows)

        same_shape = [dict(entry) for entry in MENU]
        same_shape[3].update(text="Downloading update… 38%")
        new_shape = [item("open", "Open DRAV"), item("quit", "Quit DRAV")]
        for name, menu in (("same shape", same_shape), ("new shape", new_shape)):
            with self.subTest(name):
                self.assertEqual(self.probe.ask(op="menu", id="drav", menu=menu), "menu-set")
                self.wait_for_menu(menu)
                # Qt unmaps a closing popup a moment later: watch it for a while.
                deadline = time.monotonic() + 0.5
                while time.monotonic() < deadline:
                    self.assertEqual(self.probe.shown_windows(), popup)
                    time.sleep(0.05)

    def test_errors_and_the_registry(self):
        cases = [
            (dict(op="exists", id="drav"), "exists 1"),
            (dict(op="exists", id="other"), "exists 0"),
            (dict(op="build", id="drav", width=32, height=32, rgba=icon_pixels(32, 32).hex(), menu=[]),
             "error a tray icon drav exists already"),
            (dict(op="menu", id="other", menu=MENU), "error no tray icon other"),
            (dict(op="build", id="short", width=32, height=32, rgba=icon_pixels(32, 31).hex(), menu=[]),
             "error the image of tray icon short is not width x height RGBA pixels"),
            (dict(op="exists", id="short"), "exists 0"),
        ]
        for command, reply in cases:
            with self.subTest(command=command["op"] + " " + command["id"]):
                self.assertEqual(self.probe.ask(**command), reply)


class TrayWithoutWatcher(unittest.TestCase):
    """No watcher on the bus: Qt falls back to an XEmbed icon."""

    def test_icon_builds_and_stays_off_the_bus(self):
        desktop = Desktop(with_watcher=False)
        self.addCleanup(desktop.close)
        probe = Probe(desktop)
        self.addCleanup(probe.close_cleanly, self)
        self.assertEqual(probe.build("drav", MENU), "built")
        self.assertEqual(probe.ask(op="menu", id="drav", menu=MENU), "menu-set")
        self.assertEqual(probe.ask(op="exists", id="drav"), "exists 1")
        self.assertEqual(probe.exported_items(), [])


class DecodePng(unittest.TestCase):
    def decode(self, data):
        path = os.environ.get("TRAY_PROBE")
        if not path:
            self.skipTest("TRAY_PROBE does not name the probe")
        with tempfile.NamedTemporaryFile(suffix=".png") as file:
            file.write(data)
            file.flush()
            # No display: decoding needs no application.
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            result = subprocess.run([path, "decode", file.name], env=env, capture_output=True, text=True,
                                    timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_pixels_come_out_as_rgba_rows_from_the_top(self):
        rgba = [(10, 20, 30, 255), (40, 50, 60, 128), (70, 80, 90, 0),
                (200, 100, 50, 1), (1, 2, 3, 254), (255, 255, 255, 255)]
        rows3 = [bytes(c for p in rgba[y * 3:y * 3 + 3] for c in p) for y in range(2)]
        cases = {  # name: (PNG, width, height, pixels)
            "rgba": (png_file(3, 2, 6, rows3), 3, 2, rgba),
            "rgb": (png_file(3, 2, 2, [bytes(c for p in rgba[y * 3:y * 3 + 3] for c in p[:3]) for y in range(2)]),
                    3, 2, [p[:3] + (255,) for p in rgba]),
            "gray and alpha": (png_file(2, 1, 4, [bytes((7, 200, 250, 9))]), 2, 1,
                               [(7, 7, 7, 200), (250, 250, 250, 9)]),
            "palette with transparency": (
                png_file(2, 2, 3, [bytes((0, 1)), bytes((1, 0))], palette=[(255, 0, 0), (0, 0, 255)],
                         trns=bytes((64,))),
                2, 2, [(255, 0, 0, 64), (0, 0, 255, 255), (0, 0, 255, 255), (255, 0, 0, 64)]),
            "16 bits": (png_file(1, 1, 6, [struct.pack(">4H", 0x1212, 0xabab, 0xffff, 0x8080)], bit_depth=16),
                        1, 1, [(0x12, 0xab, 0xff, 0x80)]),
        }
        for name, (data, width, height, pixels) in cases.items():
            with self.subTest(name):
                expected = "%d %d %s" % (width, height, bytes(c for p in pixels for c in p).hex())
                self.assertEqual(self.decode(data), expected)

    def test_what_is_not_a_png_is_refused(self):
        whole = png_file(3, 2, 6, [bytes(12), bytes(12)])
        for name, data in {"empty": b"", "text": b"hello, not an image",
                           "cut short": whole[:40], "a GIF": b"GIF89a\x01\x00\x01\x00\x00\x00\x00;"}.items():
            with self.subTest(name):
                self.assertEqual(self.decode(data), "error not a PNG image")


if __name__ == "__main__":
    if sys.argv[1:] == ["--watcher"]:
        run_watcher()
    else:
        unittest.main()
