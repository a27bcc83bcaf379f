"""The shell among the parts of a real desktop: a session bus with a
notification daemon on it."""

import json
import os
import re
import subprocess
import sys
import time
import unittest

from gi.repository import GLib

from harness import (APP_ID, STARTUP_TIMEOUT, Process, ShellTest, _tool, holds_for, probe_page, program_path,
                     run_tool, wait_for)


class SessionBus:
    """A dbus-daemon of the session's own, with dunst, a real notification
    daemon, on it. Give the program environment() to use them."""

    def __init__(self, session, with_dunst=True):
        self.address = "unix:path=" + os.path.join(session.runtime_dir, "bus")
        config = os.path.join(session.root, "session-bus.conf")
        with open(config, "w") as out:
            out.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      f"<busconfig><type>session</type><listen>{self.address}</listen>"
                      "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
        self._env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": session.home, "LANG": "C.UTF-8",
                     "DISPLAY": session.display, "XDG_RUNTIME_DIR": session.runtime_dir,
                     "XDG_CONFIG_HOME": session.config_home, "DBUS_SESSION_BUS_ADDRESS": self.address}
        self.daemon = Process([_tool("dbus-daemon"), "--nofork", f"--config-file={config}"], self._env,
                              session.logs, "dbus-daemon")
        self.dunst = None
        try:
            wait_for(lambda: os.path.exists(self.address[len("unix:path="):]), STARTUP_TIMEOUT,
                     message=lambda: f"the session bus; stderr: {self.daemon.stderr()[-1000:]}")
            if with_dunst:
                self.dunst = Process([_tool("dunst")], self._env, session.logs, "dunst")
                wait_for(lambda: self.count("history") is not None, STARTUP_TIMEOUT, interval=0.2,
                         message=lambda: f"dunst on the bus; stderr: {self.dunst.stderr()[-1000:]}")
        except BaseException:
            self.stop()
            raise

    def environment(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def count(self, what):
        done = run_tool([_tool("dunstctl"), "count", what], env=self._env)
        found = re.search(r"(\d+)", done.stdout) if done.returncode == 0 else None
        return int(found.group(1)) if found else None

    def shown(self):
        """Every notification dunst got: waiting, on the screen or in its history."""
        counts = [self.count(what) for what in ("waiting", "displayed", "history")]
        return sum(counts) if None not in counts else None

    def stop(self):
        for process in (self.dunst, self.daemon):
            if process:
                process.stop()


ITEM_PATH = "/StatusNotifierItem"


def tray_watcher_path():
    return os.environ.get("DRAV_TRAY_WATCHER") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "platform", "tray_dbus_test.py")


class TrayBus(SessionBus):
    """A session bus with a status notifier watcher that claims a host: a
    tray, as far as the program can tell, so close to tray and start hidden
    hide the window."""

    def __init__(self, session):
        super().__init__(session)
        self.watcher = None
        try:
            self.watcher = Process(["/usr/bin/python3", tray_watcher_path(), "--watcher"], self._env, session.logs,
                                   "tray-watcher")
            wait_for(lambda: "ready" in self.watcher.stdout(), STARTUP_TIMEOUT,
                     message=lambda: f"the tray watcher; stderr: {self.watcher.stderr()[-1000:]}")
        except BaseException:
            self.stop()
            raise

    def watched_items(self):
        done = run_tool(["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                         "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                         "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"], env=self._env)
        return done.stdout if done.returncode == 0 else ""

    # The item and its menu as a host reads them, through gdbus.

    def call(self, dest, path, method, *args):
        """A method call through gdbus; its reply as Python values."""
        done = run_tool(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method,
                         "--", *map(str, args)], env=self._env)
        if done.returncode != 0:
            raise AssertionError(f"gdbus call {method} {args} at {dest} failed: {done.stderr.strip()}")
        return GLib.Variant.parse(None, done.stdout.strip(), None, None).unpack()

    def item_name(self):
        """The bus name of the one item at the watcher (waits for it)."""
        def registered():
            names = self.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                              "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                              "RegisteredStatusNotifierItems")[0]
            return names[0] if len(names) == 1 else None
        return wait_for(registered, STARTUP_TIMEOUT, interval=0.2, message="one item at the watcher")

    def item_property(self, item, name):
        return self.call(item, ITEM_PATH, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                         name)[0]

    def activate(self, item):
        self.call(item, ITEM_PATH, "org.kde.StatusNotifierItem.Activate", 0, 0)

    def menu_layout(self, item, menu_path):
        """The whole menu: its revision and its entries as (id, properties) in order."""
        revision, (_root, _properties, children) = self.call(item, menu_path, "com.canonical.dbusmenu.GetLayout",
                                                             0, -1, "@as []")
        return revision, [(entry_id, properties) for entry_id, properties, _children in children]

    def click_menu_entry(self, item, menu_path, entry_id):
        self.call(item, menu_path, "com.canonical.dbusmenu.Event", entry_id, "'clicked'", "<0>", 0)

    def stop(self):
        if self.watcher:
            self.watcher.stop()
        super().stop()


def launch_with_notifications(test):
    """The shell on a probe page, with a session bus whose dunst shows its notifications."""
    bus = SessionBus(test.session)
    test.addCleanup(bus.stop)
    server = test.session.default_server(page=probe_page())
    shell = test.session.launch(env=test.session.environment(**bus.environment()))
    test.session.wait_main_window(shell)
    server.wait_for_report("load")
    return bus, server, shell


class NotificationTest(ShellTest):
    def test_every_notification_reaches_the_daemon(self):
        bus, server, shell = launch_with_notifications(self)
        # Six a second apart, as a busy chat sends them, then one whose text
        # the page's bridge cut inside a surrogate pair.
        for number in range(6):
            got = server.evaluate(f"window.dravDesktop && new Notification('message {number}', {{body: 'hello'}}) && 1")
            self.assertEqual(got["outcome"], "resolved", got)
            time.sleep(1)
        got = server.evaluate("new Notification('\\u{1F600}'.repeat(100) + 'x', {body: '\\u{1F600}'.repeat(201)}) && 1")
        self.assertEqual(got["outcome"], "resolved", got)
        wait_for(lambda: bus.shown() == 7, message=lambda: f"7 notifications at dunst; it has {bus.shown()}")
        self.assertTrue(shell.running())


class NotificationClickTest(ShellTest):
    """A notification server of the test's own records what the shell sends
    and clicks the notifications as a user would."""

    window_manager = True  # minimises, and gives the focus

    def start_notification_server(self, bus):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notification_server.py")
        server = Process(["/usr/bin/python3", path], bus._env, self.session.logs, "notifications",
                         stdin=subprocess.PIPE)
        self.addCleanup(server.stop)
        wait_for(lambda: "ready" in server.stdout(), STARTUP_TIMEOUT,
                 message=lambda: f"the notification server; stderr: {server.stderr()[-1000:]}")
        return server

    def active_window(self):
        done = self.session.xtool(["xdotool", "getactivewindow"])
        return int(done.stdout.strip()) if done.returncode == 0 and done.stdout.strip() else None

    def focus_another_program(self):
        other = Process([os.environ.get("DRAV_XFOCUS") or os.path.join(os.path.dirname(program_path()),
                                                                      "drav_e2e_xfocus")],
                        self.session.tool_environment(), self.session.logs, "xfocus")
        self.addCleanup(other.stop)
        found = wait_for(lambda: re.search(r"^window (0x[0-9a-f]+)$", other.stdout(), re.MULTILINE),
                         message=lambda: f"xfocus to start: {other.stderr()}")
        wait_for(lambda: self.active_window() == int(found.group(1), 16), message="xfocus to take the focus")

    def test_a_notification_names_the_application_and_its_click_brings_the_window_up(self):
        bus = SessionBus(self.session, with_dunst=False)
        self.addCleanup(bus.stop)
        notifications = self.start_notification_server(bus)
        server = self.session.default_server(page=probe_page())
        shell = self.session.launch(env=self.session.environment(**bus.environment()))
        wid = self.session.wait_main_window(shell).id
        server.wait_for_report("load")

        def minimise():
            self.session.xtool(["xdotool", "windowminimize", str(wid)])
            wait_for(lambda: not self.session.window(wid).viewable, message="the window minimised")

        def calls():
            return [json.loads(line) for line in notifications.stdout().splitlines() if line.startswith("{")]

        cases = [("minimised", minimise), ("another program has the focus", self.focus_another_program)]
        for number, (name, move_away) in enumerate(cases, 1):
            with self.case(name, stop=False):
                move_away()
                self.assertNotEqual(self.active_window(), wid)
                got = server.evaluate(f"new Notification('message {number}', {{body: 'hello'}}) && 1")
                self.assertEqual(got["outcome"], "resolved", got)
                call = wait_for(lambda: len(calls()) >= number and calls()[number - 1],
                                message=lambda: f"Notify number {number}; calls: {calls()}")
                self.assertEqual((call["summary"], call["body"]), (f"message {number}", "hello"))
                self.assertEqual(call["app_icon"], APP_ID)
                self.assertEqual(call["hints"].get("desktop-entry"), APP_ID)
                self.assertIn("default", call["actions"][0::2])

                notifications.write_line(f"invoke {call['id']} default")
                wait_for(lambda: self.active_window() == wid and self.session.window(wid).viewable,
                         message=lambda: f"the main window up with the focus; active {self.active_window()}, "
                                         f"{self.session.window(wid)}")
                path = self.session.save_screenshot(f"after the click on a notification, {name}")
                print(f"\n[e2e] after the click on a notification ({name}): {path}", file=sys.stderr)
        self.assertTrue(shell.running())

class CapabilitiesTest(ShellTest):
    def test_the_page_is_told_only_what_works_here(self):
        server = self.session.default_server(page=probe_page())
        read = ("(async () => { const desktop = window.dravDesktop; return [desktop.capabilities.tray, "
                "desktop.capabilities.captureExclusion, await desktop.setCaptureExcluded(true)]; })()")
        # No tray host, then a status notifier watcher that claims one.
        for name, with_tray in (("no tray", False), ("a tray host", True)):
            with self.case(name):
                server.reset()
                env = self.session.environment()
                if with_tray:
                    bus = TrayBus(self.session)
                    self.addCleanup(bus.stop)
                    env = self.session.environment(**bus.environment())
                shell = self.session.launch(env=env)
                self.session.wait_main_window(shell)
                server.wait_for_report("load")
                got = server.evaluate(read)
                self.assertEqual(got["outcome"], "resolved", got)
                # Capture exclusion does not exist on X11, and the page's request for it says so.
                self.assertEqual(json.loads(got["json"]), [with_tray, False, False])


# Libraries a bare web-engine window does not load, and the shell has no use
# for either. libcrypto and libssl are not linked, and load only with the
# shell's first HTTP request of its own (the update check, seconds later).
_UNUSED = r"lib(gio|gobject|gmodule)-2\.0\.so|lib(mount|blkid|selinux)\.so"
_TLS = r"lib(crypto|ssl)\.so|libQt6WebSockets|libq(openssl|certonly)backend"
NEVER_LOADED = re.compile(rf"/({_UNUSED}|{_TLS})")
NOT_LINKED = re.compile(rf"(^|\s|/)({_UNUSED}|lib(crypto|ssl)\.so)")


def mapped_files(process):
    with open(f"/proc/{process.pid}/maps") as maps:
        return sorted({fields[5] for fields in map(str.split, maps) if len(fields) > 5})


class SetUpTest(ShellTest):
    def mime_apps(self):
        path = os.path.join(self.session.config_home, "mimeapps.list")
        if not os.path.exists(path):
            return None
        keys = GLib.KeyFile()
        keys.load_from_file(path, GLib.KeyFileFlags.NONE)
        return keys

    def test_after_the_first_page_our_schemes_are_ours_and_the_notifications_go_without_extra_libraries(self):
        bus, server, shell = launch_with_notifications(self)
        keys = wait_for(self.mime_apps, message="mimeapps.list")
        [entry] = os.listdir(os.path.join(self.session.data_home, "applications"))  # our desktop entry
        for scheme in ("drav", "korvo"):
            key = "x-scheme-handler/" + scheme
            self.assertEqual(keys.get_string("Default Applications", key), entry)
            self.assertEqual(keys.get_string_list("Added Associations", key), [entry])
        got = server.evaluate("new Notification('one', {body: 'hello'}) && 1")
        self.assertEqual(got["outcome"], "resolved", got)
        wait_for(lambda: bus.shown() == 1, message=lambda: f"1 notification at dunst; it has {bus.shown()}")
        self.assertEqual([name for name in mapped_files(shell) if NEVER_LOADED.search(name)], [])
        linked = run_tool(["ldd", program_path()], check=True).stdout.splitlines()
        self.assertEqual([line.strip() for line in linked if NOT_LINKED.search(line)], [])

    def test_without_a_session_bus_notifications_are_dropped_quietly(self):
        server = self.session.default_server(page=probe_page())
        shell = self.session.launch()
        self.session.wait_main_window(shell)
        server.wait_for_report("load")
        quiet = shell.stderr()
        for number in range(3):
            got = server.evaluate(f"new Notification('message {number}', {{body: 'hello'}}) && 1")
            self.assertEqual(got["outcome"], "resolved", got)
        holds_for(shell.running)
        self.assertEqual(shell.stderr()[len(quiet):], "")


if __name__ == "__main__":
    unittest.main()
