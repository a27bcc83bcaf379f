"""The tray icon in a real panel (xfce4-panel, which hosts status notifier
items and XEmbed icons alike): its menu, opened during a download, stays open
while the download's progress is published and shows the new percentages.
And its menu as a host reads it over the bus, with the tests' own watcher in
place of a panel: the entries change in place, under one layout revision."""

import base64
import hashlib
import json
import os
import subprocess
import time

from harness import STARTUP_TIMEOUT, Process, Screenshot, ShellTest, _tool, probe_page, wait_for
from test_desktop import SessionBus, TrayBus
from test_frameless import updater_probe_path

PANEL_HEIGHT = 32
INSTALLER_PATH = "/desktop/DRAV-Setup-9.9.9.exe"
INSTALLER = bytes(range(256)) * 1600  # 400 KiB
CHUNK = 8192
CHUNK_INTERVAL = 0.4  # about 20 s for the whole installer

PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


def feed_text():
    digest = base64.b64encode(hashlib.sha512(INSTALLER).digest()).decode()
    return (f"version: 9.9.9\r\npath: {INSTALLER_PATH.rsplit('/', 1)[1]}\r\n"
            f"sha512: {digest}\r\nsize: {len(INSTALLER)}\r\n")


def trickle_installer(server):
    """Serves the installer slowly, so that the download lasts."""
    handle = server._handle

    def slow(handler):
        if handler.path != INSTALLER_PATH:
            return handle(handler)
        try:
            handler.send_response(200)
            handler.send_header("Content-Type", "application/octet-stream")
            handler.send_header("Content-Length", str(len(INSTALLER)))
            handler.end_headers()
            for start in range(0, len(INSTALLER), CHUNK):
                handler.wfile.write(INSTALLER[start:start + CHUNK])
                handler.wfile.flush()
                time.sleep(CHUNK_INTERVAL)
        except (BrokenPipeError, ConnectionResetError):
            pass

    server._handle = slow


def launch_with_update(session, bus):
    """The updater probe on `bus`, its server offering 9.9.9 and trickling the installer."""
    server = session.default_server(page=probe_page())
    server.page("/desktop/latest.yml", feed_text(), "text/yaml")
    trickle_installer(server)
    shell = session.launch(program=updater_probe_path(), env=session.environment(**bus.environment()))
    session.wait_main_window(shell)
    server.wait_for_report("load")
    return server, shell


class Panel:
    """xfce4-panel on the session's bus, with its settings daemon, showing a systray only."""

    def __init__(self, session, bus):
        folder = os.path.join(session.config_home, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "xfce4-panel.xml"), "w") as out:
            out.write(PANEL_CONFIG)
        env = dict(bus._env, XDG_CACHE_HOME=session.cache_home, XDG_DATA_HOME=session.data_home,
                   NO_AT_BRIDGE="1", GDK_BACKEND="x11")
        xfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"
        self.processes = [Process([xfconfd], env, session.logs, "xfconfd")]
        self.processes.append(Process([_tool("xfce4-panel")], env, session.logs, "xfce4-panel"))
        self.bus = bus

    def watched_items(self):
        done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                               "--object-path", "/StatusNotifierWatcher", "--method",
                               "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                               "RegisteredStatusNotifierItems"],
                              env=self.bus._env, capture_output=True, text=True, timeout=10)
        return done.stdout if done.returncode == 0 else ""

    def stop(self):
        for process in reversed(self.processes):
            process.stop()


class TrayPanelTest(ShellTest):
    window_manager = True

    def test_the_menu_stays_open_across_progress_publications(self):
        bus = SessionBus(self.session)
        self.addCleanup(bus.stop)
        panel = Panel(self.session, bus)
        self.addCleanup(panel.stop)
        wait_for(lambda: "org.kde.StatusNotifierWatcher" in bus_names(bus), STARTUP_TIMEOUT,
                 message=lambda: f"the panel's watcher; names {bus_names(bus)}")

        server, _ = launch_with_update(self.session, bus)
        wait_for(lambda: "':1." in panel.watched_items(),
                 message=lambda: f"the icon at the panel; items {panel.watched_items()}")

        got = server.evaluate("dravDesktop.checkForUpdates().then(() => dravDesktop.downloadUpdate())")
        self.assertEqual(got["outcome"], "resolved", got)
        wait_for(lambda: self.session.windows(visible_only=True, title="Updating DRAV"),
                 message="the updater window")

        monitor = Process(["dbus-monitor", "--address", bus.address, "type='signal',interface='com.canonical.dbusmenu'"],
                          bus._env, self.session.logs, "dbus-monitor")
        self.addCleanup(monitor.stop)
        # The icon is the panel's only item, at its left end.
        done = self.session.xtool(["xdotool", "mousemove", "16", str(PANEL_HEIGHT // 2), "click", "3"])
        self.assertEqual(done.returncode, 0, done.stderr)
        wait_for(lambda: menu_open(Screenshot.take(self.session)), message="the tray menu open")

        # Progress is published every 250 ms: over two seconds the entry
        # changes several times, and the menu is open at every look.
        folder = self.session.artifacts()
        shots = []
        for number in range(8):
            shots.append(Screenshot.take(self.session, os.path.join(folder, f"tray menu during download {number}.png")))
            time.sleep(0.25)
        closed = [shot.path for shot in shots if not menu_open(shot)]
        self.assertEqual(closed, [], "the menu closed")
        self.assertNotEqual(update_entry(shots[0]), update_entry(shots[-1]), "the update entry did not change")
        signals = monitor.stdout()
        print(f"\n[e2e] tray menu during a download: {shots[0].path} … {shots[-1].path}; dbusmenu signals: "
              f"LayoutUpdated {signals.count('member=LayoutUpdated')}, "
              f"ItemsPropertiesUpdated {signals.count('member=ItemsPropertiesUpdated')}")
        # Changed in place: the entries' properties, never the layout, which
        # would have the panel build the menu anew.
        self.assertIn("member=ItemsPropertiesUpdated", signals)
        self.assertNotIn("member=LayoutUpdated", signals)


    def test_a_tray_that_comes_later_takes_the_window_over(self):
        bus = SessionBus(self.session)
        self.addCleanup(bus.stop)
        self.session.write_settings({"serverUrl": " "})
        shell = self.session.launch(env=self.session.environment(**bus.environment()))
        wid = self.session.wait_main_window(shell).id

        # No tray yet: the window goes to the taskbar.
        self.session.request_close(wid)
        wait_for(lambda: wm_state(self.session, wid) == "Iconic",
                 message=lambda: f"the window minimised; WM_STATE {wm_state(self.session, wid)}")

        # The panel's tray takes the icon in; from then on the window hides.
        panel = Panel(self.session, bus)
        self.addCleanup(panel.stop)
        wait_for(lambda: self.session.xtool(["xdotool", "search", "--class", "xfce4-panel"]).stdout.strip(),
                 STARTUP_TIMEOUT, message="the panel")
        time.sleep(2)  # the icon docks
        done = self.session.xtool(["xdotool", "windowactivate", str(wid)])
        self.assertEqual(done.returncode, 0, done.stderr)
        wait_for(lambda: wm_state(self.session, wid) == "Normal", message="the window back")
        self.session.request_close(wid)
        wait_for(lambda: wm_state(self.session, wid) not in ("Normal", "Iconic"),
                 message=lambda: f"the window hidden; WM_STATE {wm_state(self.session, wid)}")
        self.session.save_screenshot("hidden to the panel's tray")


# Where the entries of the menu are, separators counted.
UPDATE, TRAY = 2, 4


def update_label(entries):
    return entries[UPDATE][1].get("label"), entries[UPDATE][1].get("enabled", True)


def downloading_percent(entries):
    label, enabled = update_label(entries)
    prefix = "Downloading update\u2026 "
    if enabled or not label.startswith(prefix) or not label.endswith("%"):
        return None
    return int(label[len(prefix):-1])


class TrayMenuOnTheBusTest(ShellTest):
    def test_entries_change_in_place_under_one_layout_revision(self):
        bus = TrayBus(self.session)
        self.addCleanup(bus.stop)
        server, shell = launch_with_update(self.session, bus)
        item = bus.item_name()
        menu_path = bus.item_property(item, "Menu")
        revision, entries = bus.menu_layout(item, menu_path)
        ids = [entry_id for entry_id, _ in entries]
        self.assertEqual(entries[TRAY][1].get("toggle-state"), 1, entries)
        print(f"\n[e2e] tray menu {item} {menu_path}: revision {revision}, ids {ids}; "
              f"close to tray {entries[TRAY][1].get('toggle-state')}, update entry {update_label(entries)}")

        def evaluate(expression):
            got = server.evaluate(expression)
            self.assertEqual(got["outcome"], "resolved", got)

        seen = {}
        steps = [  # what the user does; what the entries show once it is done
            ("the tray entry clicked", lambda: bus.click_menu_entry(item, menu_path, ids[TRAY]),
             lambda entries: entries[TRAY][1].get("toggle-state") == 0),
            ("close to tray set from the page", lambda: evaluate("dravDesktop.setCloseToTray(true)"),
             lambda entries: entries[TRAY][1].get("toggle-state") == 1),
            ("an update found", lambda: evaluate("dravDesktop.checkForUpdates()"),
             lambda entries: update_label(entries) == ("Download and install update (9.9.9)", True)),
            ("its download started from the menu", lambda: bus.click_menu_entry(item, menu_path, ids[UPDATE]),
             lambda entries: downloading_percent(entries) is not None),
            ("the download's progress published", lambda: None,
             lambda entries: (downloading_percent(entries) or 0) > (seen.get("percent") or 0)),
        ]
        for name, act, shows in steps:
            with self.case(name, stop=False):
                act()
                now_revision, now = wait_for(lambda: (lambda read: read if shows(read[1]) else None)(
                                                 bus.menu_layout(item, menu_path)),
                                             message=lambda: f"the entries after {name}: "
                                                             f"{bus.menu_layout(item, menu_path)}")
                seen["percent"] = downloading_percent(now)
                print(f"[e2e] after {name}: revision {now_revision}, close to tray "
                      f"{now[TRAY][1].get('toggle-state')}, update entry {update_label(now)}")
                self.assertEqual(now_revision, revision, "the layout's revision")
                self.assertEqual([entry_id for entry_id, _ in now], ids, "the entries' ids")
        self.assertEqual(json.loads(self.session.read_settings())["closeToTray"], True)
        self.assertTrue(shell.running())


def wm_state(session, wid):
    text = session.xtool(["xprop", "-id", str(wid), "WM_STATE"]).stdout
    for state in ("Normal", "Iconic", "Withdrawn"):
        if f"window state: {state}" in text:
            return state
    return None


# Where the panel draws the menu of the icon at its left end, and its fourth
# row ("Change server…"), whose light background shows while it is open.
MENU_ROW = (150, 100)
UPDATE_ENTRY = (30, 66, 200, 18)  # left, top, width, height


def menu_open(shot):
    return all(channel > 200 for channel in shot.at(*MENU_ROW))


def update_entry(shot):
    left, top, width, height = UPDATE_ENTRY
    return [shot.at(x, y) for y in range(top, top + height) for x in range(left, left + width)]

def bus_names(bus):
    done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"],
                          env=bus._env, capture_output=True, text=True, timeout=10)
    return done.stdout


if __name__ == "__main__":
    import unittest
    unittest.main()
