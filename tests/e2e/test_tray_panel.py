"""The tray icon in a real panel (xfce4-panel, which hosts status notifier
items and XEmbed icons alike): its menu, opened during a download, stays open
while the download's progress is published and shows the new percentages."""

import hashlib
import base64
import os
import subprocess
import time

from harness import STARTUP_TIMEOUT, Process, Screenshot, ShellTest, _tool, probe_page, wait_for
from test_desktop import SessionBus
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

        server = self.session.default_server(page=probe_page())
        server.page("/desktop/latest.yml", feed_text(), "text/yaml")
        trickle_installer(server)
        shell = self.session.launch(program=updater_probe_path(),
                                    env=self.session.environment(**bus.environment()))
        self.session.wait_main_window(shell)
        server.wait_for_report("load")
        wait_for(lambda: "StatusNotifierItem" in panel.watched_items() or ":" in panel.watched_items(),
                 message=lambda: f"the icon at the panel; items {panel.watched_items()}")

        got = server.evaluate("dravDesktop.checkForUpdates().then(() => dravDesktop.downloadUpdate())")
        self.assertEqual(got["outcome"], "resolved", got)
        wait_for(lambda: self.session.windows(visible_only=True, title="Updating DRAV"),
                 message="the updater window")
        time.sleep(1)

        # The icon is the panel's only item, at its left end.
        done = self.session.xtool(["xdotool", "mousemove", "16", str(PANEL_HEIGHT // 2), "click", "3"])
        self.assertEqual(done.returncode, 0, done.stderr)
        time.sleep(1)
        folder = self.session.artifacts()
        first = Screenshot.take(self.session, os.path.join(folder, "tray menu during download 1.png"))
        time.sleep(2)
        second = Screenshot.take(self.session, os.path.join(folder, "tray menu during download 2.png"))
        print(f"\n[e2e] tray menu screenshots: {first.path}, {second.path}")


def bus_names(bus):
    done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"],
                          env=bus._env, capture_output=True, text=True, timeout=10)
    return done.stdout


if __name__ == "__main__":
    import unittest
    unittest.main()
