"""The main window at start-up: the page it loads, how it looks, when it stays hidden."""

import os
import socket
import threading
import unittest

from harness import (APP_ID, BACKGROUND, HALF_PAINTED, PAINTED, QUIET_PERIOD, RED, ShellTest, default_port,
                     holds_for, probe_page, wait_for)
from test_desktop import TrayBus

MWM_HINTS_DECORATIONS = 0x2


class DefaultServerTest(ShellTest):
    # Under a window manager: it is the one that would draw a frame.
    window_manager = True

    def test_without_settings_opens_the_default_server_in_a_frameless_window(self):
        server = self.session.default_server(page=HALF_PAINTED)
        shell = self.session.launch()

        first = wait_for(lambda: server.seen(), message="any request at the default server")[0]
        self.assertEqual((first.method, first.target), ("GET", "/channels/@me"))
        loaded = server.wait_for_report("load")
        self.assertEqual(loaded["href"], f"http://127.0.0.1:{default_port()}/channels/@me")

        window = self.session.wait_main_window(shell)
        self.assertEqual((window.width, window.height), (1280, 820))
        hints = self.session.property_values(window.id, "_MOTIF_WM_HINTS")
        self.assertIsNotNone(hints, "no _MOTIF_WM_HINTS: a window manager decorates the window")
        self.assertTrue(hints[0] & MWM_HINTS_DECORATIONS and hints[2] == 0,
                        f"_MOTIF_WM_HINTS {hints} leave the decorations on")
        extents = wait_for(lambda: self.session.property_values(window.id, "_NET_FRAME_EXTENTS"),
                           message="_NET_FRAME_EXTENTS from openbox")
        self.assertEqual(extents, [0, 0, 0, 0], "openbox framed the window")

        # The red left half shows that the page is painted; where it paints
        # nothing, the window's own background shows through.
        window = self.session.window(window.id)
        middle = window.y + window.height // 2
        self.wait_colours([(window.x + window.width // 4, middle), (window.x + 3 * window.width // 4, middle)],
                          [RED, BACKGROUND])
        self.assertEqual(self.session.windows(), [window.id], "more than one window titled DRAV")


class FirstPaintTest(ShellTest):
    SLOW_IMAGE_SECONDS = 8.0

    def test_the_window_shows_its_background_at_once_and_the_page_before_a_slow_load_ends(self):
        # The image holds the load event back; the page paints all red first.
        page = PAINTED.replace("</body>", '<img src="/slow.png"></body>')
        server = self.session.default_server(page=page)
        server.page("/slow.png", b"", content_type="image/png", delay=self.SLOW_IMAGE_SECONDS)
        shell = self.session.launch()

        window = self.session.wait_main_window(shell)
        centre = (window.x + window.width // 2, window.y + window.height // 2)
        # Mapped, the window is never left undrawn (black under Xvfb): the X
        # server fills it with the background until the shell draws.
        self.assertIn(self.session.pixels([centre])[0], (BACKGROUND, RED))

        # The page is shown while its image is still on the way.
        wait_for(lambda: any(r.path == "/slow.png" for r in server.seen()),
                 message="the page asking for its slow image")
        self.wait_colours([centre], [RED], timeout=self.SLOW_IMAGE_SECONDS - 3)


class StoredServerTest(ShellTest):
    def test_a_stored_server_address_opens_that_servers_channels_page(self):
        default = self.session.default_server(page=probe_page())
        cases = [
            ("bare origin", ""),
            ("path, query and fragment", "/any/path?q#f"),
        ]
        for name, rest in cases:
            with self.case(name):
                default.reset()
                stored = self.session.server(name=f"stored server ({name})")
                stored.page("/channels/@me", probe_page())
                self.session.write_settings({"serverUrl": stored.origin + rest})
                shell = self.session.launch()

                first = wait_for(lambda: stored.seen(), message="any request at the stored server")[0]
                self.assertEqual((first.method, first.target), ("GET", "/channels/@me"))
                self.assertEqual(stored.wait_for_report("load")["href"], stored.url("/channels/@me"))
                self.session.wait_main_window(shell)
                self.assertEqual(default.seen(), [], "the default server was asked too")

    def test_an_address_that_does_not_parse_opens_the_connect_page_and_asks_no_server(self):
        default = self.session.default_server(page=probe_page())
        for stored in ["not a url", " ", f"127.0.0.1:{default_port()}"]:
            with self.case("serverUrl", value=stored):
                default.reset()
                self.session.write_settings({"serverUrl": stored})
                shell = self.session.launch()
                self.session.wait_main_window(shell)
                # The page would be asked for right after the window is up;
                # give it time to show up if it is.
                holds_for(lambda: not default.seen() and shell.running(), 3 * QUIET_PERIOD,
                          message=lambda: f"no request and still running; requests: {default.seen()}, "
                          f"return code {shell.returncode}")


class StartHiddenTest(ShellTest):
    def test_start_hidden_shows_no_window_and_keeps_running(self):
        server = self.session.default_server(page=probe_page())
        self.session.write_settings({"startHidden": True})
        # With a tray to bring it back from; without one it starts minimised.
        bus = TrayBus(self.session)
        self.addCleanup(bus.stop)
        shell = self.session.launch(env=self.session.environment(**bus.environment()))

        # The page loads behind the hidden window: the set-up is done.
        server.wait_for_report("load")

        def hidden():
            return shell.running() and not any(
                window and window.viewable for window in map(self.session.window, self.session.windows()))

        holds_for(hidden, QUIET_PERIOD,
                  message=lambda: f"no viewable window, program running; windows: "
                  f"{[self.session.window(w) for w in self.session.windows()]}, return code {shell.returncode}")


class SilentServer:
    """Takes every connection and never answers on it: a page that never loads."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.origin = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.held = []
        threading.Thread(target=self._accept, name="silent server", daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


class UnansweredPageTest(ShellTest):
    def test_a_first_page_that_never_loads_still_gets_the_tray_and_the_link_handler(self):
        # What set-up leaves until the first page has loaded must not wait
        # for a page that never does.
        server = SilentServer()
        self.addCleanup(server.close)
        self.session.write_settings({"serverUrl": server.origin})
        bus = TrayBus(self.session)
        self.addCleanup(bus.stop)
        shell = self.session.launch(env=self.session.environment(**bus.environment()))

        wait_for(lambda: server.held, message="the shell's connection to the server")
        wait_for(lambda: "':1." in bus.watched_items(),
                 message=lambda: f"the tray icon at the watcher: {bus.watched_items()}")
        entry = os.path.join(self.session.data_home, "applications", APP_ID + ".desktop")
        wait_for(lambda: os.path.exists(entry), message=f"the link handler's desktop entry {entry}")
        self.assertTrue(shell.running())


if __name__ == "__main__":
    unittest.main()
