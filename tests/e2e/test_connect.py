"""The connect page: choosing a chat server by typing its address, the server
check behind it, the page's cannot-reach notice, and coming back to the page.

The page is driven as a user would: openbox gives the program's window the
keyboard focus, xdotool types into it, and what the page says is read back by
selecting all of it and copying it to the clipboard.
"""

import http.server
import json
import os
import re
import socket
import ssl
import sys
import threading
import unittest
import urllib.parse

from harness import (QUIET_PERIOD, LoopbackServer, Screenshot, ShellTest, WaitTimeout, copy_text, default_port,
                     holds_for, press_keys, probe_page, run_tool, type_text, wait_for)

EXAMPLE_SERVER = "https://chat.example.com"
UNUSABLE = "Enter an https:// address, for example " + EXAMPLE_SERVER
UNREACHABLE = "Couldn't reach a DRAV server at that address. Check the address and your connection."
CHECKING = "Checking\u2026"

# All the page says, as WebKit copies it, before its status line (the label
# of the field is out of view, but it is text of the page).
PAGE_TEXT = ("DRAV\n\u2212\n\u00d7\nDRAV\nConnect to a DRAV server\n"
             "Enter the address of the DRAV server you use, for example " + EXAMPLE_SERVER + ". "
             "You can change it later from the tray menu.\n")
# The form's row, as the engine writes it into copied text: its label and
# button, and, between them, the field's value on a line of its own or not at all.
FORM_TEXT = re.compile(r"\n?Server address(?:\n[^\n]*\n)?Connect\n")

# The stylesheet's solid colours.
PAGE_BACKGROUND = (0x0B, 0x10, 0x20)
FIELD = (0x23, 0x2C, 0x45)
BUTTON = (0x5B, 0x7B, 0xF5)
# A row of the field or the button holds many pixels of its colour.
SOLID_ROW = 20

INSTANCE = ("/api/instance", '{"name": "Test"}', "application/json")


def default_origin():
    return f"http://127.0.0.1:{default_port()}"


def chat_server(session, host="127.0.0.1", name="chat server", instance=INSTANCE):
    """A server that passes the check (unless told otherwise) and serves the probe page."""
    server = session.server(host=host, name=name)
    if instance:
        server.page(*instance)
    server.page("/channels/@me", probe_page())
    return server


def instance_checks(server):
    return [r for r in server.seen() if r.path == "/api/instance"]


class HeldServer(LoopbackServer):
    """A chat server whose answers to the server check wait until the test lets them go."""

    def __init__(self, **args):
        self.arrived = threading.Semaphore(0)
        self.release = threading.Event()
        super().__init__(**args)
        self.page(*INSTANCE)
        self.page("/channels/@me", probe_page())

    def _handle(self, handler):
        if urllib.parse.urlsplit(handler.path).path == "/api/instance":
            self.arrived.release()
            self.release.wait(timeout=60)
        super()._handle(handler)

    def close(self):
        self.release.set()
        super().close()


class ConnectPage:
    """The connect page in the program's main window, seen and used through the X server."""

    def __init__(self, session, window):
        self.session = session
        self.window = window
        self.field = self.button = None

    def layout(self, shot):
        """The field and the button (boxes of their own colours) when both show in the window."""
        box = (self.window.x, self.window.y, self.window.width, self.window.height)
        return shot.bounds(FIELD, box, SOLID_ROW), shot.bounds(BUTTON, box, SOLID_ROW)

    def wait_shown(self, path=None):
        """Waits for the field and the Connect button; returns the screenshot that shows them."""
        seen = []

        def shown():
            seen[:] = [Screenshot.take(self.session, path)]
            field, button = self.layout(seen[0])
            if field and button:
                self.field, self.button = field, button
                return True
            return False

        wait_for(shown, message=lambda: f"the connect page's field and button; screenshot {seen and seen[0].path}")
        return seen[0]

    def showing(self):
        field, button = self.layout(Screenshot.take(self.session))
        return bool(field and button)

    def locate_field(self):
        shot = Screenshot.take(self.session)
        field = shot.bounds(FIELD, (self.window.x, self.window.y, self.window.width, self.window.height), SOLID_ROW)
        if not field:
            raise AssertionError("the connect page's field is not on the screen")
        self.field = field
        return shot

    def focus_field(self):
        # The status line may have moved the card since the field was last seen.
        self.locate_field()
        left, top, right, bottom = self.field
        self.session.click(self.window.id, (left + right) // 2 - self.window.x, (top + bottom) // 2 - self.window.y)

    def field_text(self):
        self.focus_field()
        return copy_text(self.session, "ctrl+a")

    def text(self):
        """All the page's text: a click on the page's background takes the focus off the field first."""
        self.session.click(self.window.id, 40, self.window.height - 40)
        try:
            return copy_text(self.session, "ctrl+a")
        except WaitTimeout:
            if not self.showing():
                raise AssertionError("the window no longer shows the connect page") from None
            raise

    def status(self):
        text = self.text()
        form = FORM_TEXT.match(text, len(PAGE_TEXT)) if text.startswith(PAGE_TEXT) else None
        if not form:
            raise AssertionError(f"not the connect page's text: {text!r}")
        return text[form.end():].rstrip("\n")

    def wait_status(self, expected, timeout=20.0):
        seen = []

        def shows():
            seen[:] = [self.status()]
            return seen[0] == expected

        wait_for(shows, timeout, interval=0.2, message=lambda: f"the status line {expected!r}; it reads {seen}")

    def submit(self, text):
        """Replaces the field's text with text and presses Enter in the field."""
        self.focus_field()
        press_keys(self.session, "ctrl+a")
        if text:
            type_text(self.session, text)
        else:
            press_keys(self.session, "BackSpace")
        press_keys(self.session, "Return")

    def button_points(self, shot):
        """A point inside the Connect button near its left end, and one of the card just below it.

        Found from the field on the same row, so that the button need not show
        its own colour (it is faded while disabled)."""
        field = shot.bounds(FIELD, (self.window.x, self.window.y, self.window.width, self.window.height), SOLID_ROW)
        if not field or not self.button:
            raise AssertionError("the connect page's field or button was never seen")
        x = field[2] + (self.button[0] - self.field[2]) + 4
        y = (field[1] + field[3]) // 2
        return (x, y), (x, field[3] + 6)


class ConnectPageTest(ShellTest):
    window_manager = True

    def open_connect_page(self, stored, screenshot=None):
        self.session.write_settings({"serverUrl": stored})
        shell = self.session.launch()
        page = ConnectPage(self.session, self.session.wait_main_window(shell))
        shot = page.wait_shown(screenshot)
        return shell, page, shot

    def screenshot_path(self, name):
        return f"{self.session.artifacts()}/{name}.png"


class ShownTest(ConnectPageTest):
    def test_an_unusable_stored_address_shows_the_connect_page_with_that_text_in_the_field(self):
        for stored in [" ", "not a url"]:
            with self.case("serverUrl", value=stored):
                label = "blank" if stored == " " else "not_a_url"
                path = self.screenshot_path(f"connect_page_{label}")
                _, page, shot = self.open_connect_page(stored, screenshot=path)
                print(f"\n[e2e] connect page (serverUrl {stored!r}): {path}", file=sys.stderr)

                # A dark page, and on it the field and the button side by side,
                # the field taking the width the button leaves.
                window = page.window
                corner = shot.at(window.x + 5, window.y + window.height - 5)
                self.assertTrue(all(abs(a - b) <= 1 for a, b in zip(corner, PAGE_BACKGROUND)),
                                f"the page's background {corner} is not {PAGE_BACKGROUND}")
                (f_left, f_top, f_right, f_bottom), (b_left, b_top, b_right, b_bottom) = page.field, page.button
                self.assertLessEqual(abs(f_top - b_top) + abs(f_bottom - b_bottom), 2,
                                     f"field {page.field} and button {page.button} are not in one row")
                self.assertTrue(f_right < b_left <= f_right + 16,
                                f"the button {page.button} does not follow the field {page.field}")
                self.assertGreater(f_right - f_left, 2 * (b_right - b_left), "the field does not take the row")
                self.assertTrue(window.x + window.width // 4 < f_left and b_right < window.x + 3 * window.width // 4,
                                f"the row {page.field} .. {page.button} is not in the middle of {window}")
                card = shot.at(f_left - 12, (f_top + f_bottom) // 2)
                self.assertTrue(max(card) < 80 and sum(card) > sum(PAGE_BACKGROUND),
                                f"the card around the row is not a dark one over the page: {card}")

                # connect_info's current is the stored text, which the field shows as it is.
                self.assertEqual(page.field_text(), stored)
                self.assertEqual(page.status(), "")


class ConnectTest(ConnectPageTest):
    def test_a_loopback_address_is_checked_stored_as_its_origin_and_loaded(self):
        default = self.session.default_server(page=probe_page())
        cases = [
            ("127.0.0.1", lambda port: f"http://127.0.0.1:{port}", "http://127.0.0.1:{}"),
            ("localhost in capitals, with blanks and a path", lambda port: f"  HTTP://LOCALHOST:{port}/a/b?c=d#e ",
             "http://localhost:{}"),
        ]
        for name, typed, stored in cases:
            with self.case(name):
                default.reset()
                server = chat_server(self.session, name=f"chat server ({name})")
                origin = stored.format(server.port)
                _, page, _ = self.open_connect_page(" ")
                page.submit(typed(server.port))

                loaded = server.wait_for_report("load")
                self.assertEqual(loaded["href"], origin + "/channels/@me")
                first = server.seen()[0]
                self.assertEqual((first.method, first.target), ("GET", "/api/instance"))
                self.assertEqual(first.headers.get("User-Agent"), "DRAV-desktop")
                self.assertEqual(len(instance_checks(server)), 1, server.describe())
                wait_for(lambda: json.loads(self.session.read_settings())["serverUrl"] == origin,
                         message=lambda: f"{origin} in the settings file: {self.session.read_settings()}")
                self.assertEqual(default.seen(), [], "the default server was asked")

                # 127.0.0.1 on any port is in no packaged permission table: only
                # the grant for the chosen origin lets its page call the shell.
                answer = server.evaluate("window.dravDesktop.getSettings()")
                self.assertEqual(answer["outcome"], "resolved", answer)
                self.assertEqual(json.loads(answer["json"])["serverUrl"], origin)


class RefusalTest(ConnectPageTest):
    def test_refused_addresses_show_the_reason_and_leave_the_page_usable(self):
        session = self.session
        not_found = chat_server(session, name="no /api/instance", instance=None)
        number_name = chat_server(session, name="name is a number",
                                  instance=("/api/instance", '{"name": 5}', "application/json"))
        other_host = chat_server(session, host="127.0.0.2", name="plain http, not loopback by name")
        good = chat_server(session, name="good server")
        closed = closed_port(self)
        # What was typed, the reason, the server that must have been checked
        # (once, over plain http) and the ones that must have seen nothing.
        cases = [
            ("closed port", f"http://127.0.0.1:{closed}", UNREACHABLE, None, []),
            ("answers 404", not_found.origin, UNREACHABLE, not_found, []),
            ("name is a number", number_name.origin, UNREACHABLE, number_name, []),
            ("no scheme means https", f"127.0.0.1:{good.port}", UNREACHABLE, None, [good]),
            ("plain http to another host", "http://example.com", UNUSABLE, None, []),
            ("plain http to 127.0.0.2", other_host.origin, UNUSABLE, None, [other_host]),
            ("only blanks", "   ", UNUSABLE, None, []),
        ]
        page = None
        for name, typed, reason, checked, untouched in cases:
            with self.case(name, stop=False):
                # The cases share one page; one that failed may have taken it away.
                if page is None or not page.showing():
                    session.stop_launches()
                    _, page, _ = self.open_connect_page(" ")
                settings = session.read_settings()
                for server in (not_found, number_name, other_host, good):
                    server.reset()
                page.submit(typed)

                page.wait_status(reason)
                if checked:
                    checks = instance_checks(checked)
                    self.assertEqual(len(checks), 1, checked.describe())
                    self.assertEqual(checks[0].headers.get("User-Agent"), "DRAV-desktop")
                for server in untouched:
                    self.assertEqual(server.seen(), [], f"{server.name} was asked")
                self.assertEqual(session.read_settings(), settings, "the settings changed")
                # The field keeps the text for correction, and the button is enabled again.
                self.assertEqual(page.field_text(), typed)
                inside, _ = page.button_points(page.locate_field())
                self.assertEqual(Screenshot.take(session).at(*inside), BUTTON, "the button still looks disabled")

        # After all that, a usable address still connects.
        page.submit(good.origin)
        self.assertEqual(good.wait_for_report("load")["href"], good.url("/channels/@me"))
        wait_for(lambda: json.loads(session.read_settings())["serverUrl"] == good.origin,
                 message=lambda: f"{good.origin} in the settings file: {session.read_settings()}")

    def test_the_button_is_disabled_while_a_check_runs_and_enter_starts_no_second_one(self):
        held = HeldServer(name="slow to answer")
        self.addCleanup(held.close)
        _, page, shot = self.open_connect_page(" ")
        inside, below = page.button_points(shot)
        self.assertEqual(shot.at(*inside), BUTTON)

        page.submit(held.origin)
        self.assertTrue(held.arrived.acquire(timeout=20), f"no server check arrived: {held.describe()}")
        # Disabled: the button shows at half opacity over the card, from the next frame the
        # page draws after the check started.
        def faded_button():
            shot = Screenshot.take(self.session, self.screenshot_path("checking"))
            inside, below = page.button_points(shot)
            faded = tuple((a + b) / 2 for a, b in zip(BUTTON, shot.at(*below)))
            seen = shot.at(*inside)
            return shot if all(abs(a - b) <= 3 for a, b in zip(seen, faded)) else None
        shot = wait_for(faded_button, timeout=5, interval=0.2,
                        message="the button faded to half opacity while the check runs")
        print(f"\n[e2e] connect page while a check runs: {shot.path}", file=sys.stderr)
        press_keys(self.session, "Return")
        holds_for(lambda: not held.arrived.acquire(blocking=False), QUIET_PERIOD,
                  message="no second server check while the first runs")
        self.assertEqual(page.status(), CHECKING)

        held.release.set()
        self.assertEqual(held.wait_for_report("load")["href"], held.url("/channels/@me"))
        self.assertEqual(len(instance_checks(held)), 1, held.describe())


def self_signed_server(test):
    """An https server on loopback whose certificate no one vouches for; gives its origin."""
    folder = test.session.root
    key, cert = os.path.join(folder, "tls.key"), os.path.join(folder, "tls.crt")
    run_tool(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
              "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"], check=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    test.addCleanup(lambda: (server.shutdown(), server.server_close()))
    return f"https://127.0.0.1:{server.server_address[1]}"


def closed_port(test):
    # Bound but not listening: connections to it are refused, and no other
    # test takes the port while this one holds it.
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    test.addCleanup(holder.close)
    holder.bind(("127.0.0.1", 0))
    return holder.getsockname()[1]


class UnreachableServerTest(ConnectPageTest):
    def test_a_server_that_cannot_be_reached_gives_the_connect_page_from_which_another_loads(self):
        good = chat_server(self.session, name="good server")
        refusing = f"http://127.0.0.1:{closed_port(self)}"
        untrusted = self_signed_server(self)
        # What is stored (None: no settings file, a first start), and the
        # origin the page names.
        cases = [
            ("first start, the default server does not answer", None, default_origin()),
            ("connection refused", refusing, refusing),
            ("name not resolved", "https://drav-e2e.invalid/some/path", "https://drav-e2e.invalid"),
            ("certificate refused", untrusted, untrusted),
        ]
        for name, stored, origin in cases:
            with self.case(name):
                if stored is None:
                    self.assertIsNone(self.session.read_settings())
                else:
                    self.session.write_settings({"serverUrl": stored})
                shell = self.session.launch()
                page = ConnectPage(self.session, self.session.wait_main_window(shell))
                path = self.screenshot_path("unreachable_" + re.sub(r"\W+", "_", name))
                page.wait_shown(path)
                print(f"\n[e2e] connect page after {name}: {path}", file=sys.stderr)
                page.wait_status(f"Couldn't reach {origin}. Check your connection, or choose another server.")

                good.reset()
                page.submit(good.origin)
                self.assertEqual(good.wait_for_report("load")["href"], good.url("/channels/@me"))
                wait_for(lambda: json.loads(self.session.read_settings())["serverUrl"] == good.origin,
                         message=lambda: f"{good.origin} in the settings file: {self.session.read_settings()}")


class UnreachableNoticeTest(ConnectPageTest):
    def test_the_cannot_reach_notice_names_the_server_as_plain_text(self):
        def notice(server):
            return f"Couldn't reach {server}. Check your connection, or choose another server."

        cases = [
            ("server with markup", "error=unreachable&server=" + urllib.parse.quote("<b>x</b>"), notice("<b>x</b>")),
            ("no server", "error=unreachable", notice("the server")),
            ("empty server", "error=unreachable&server=", notice("the server")),
            ("another error", "error=offline&server=x", ""),
        ]
        default = self.session.default_server(page=probe_page())
        for name, query, expected in cases:
            with self.case(name):
                default.reset()
                shell = self.session.launch()
                window = self.session.wait_main_window(shell)
                default.wait_for_report("load")
                # A chat server's page may take the window to the local pages.
                default.send("navigate", url="drav-app://local/connect.html?" + query)
                page = ConnectPage(self.session, window)
                page.wait_shown()
                page.wait_status(expected)
                path = self.session.capture(self.screenshot_path(name.replace(" ", "_")))
                print(f"\n[e2e] connect page ?{query}: {path}", file=sys.stderr)


class ChangeServerTest(ConnectPageTest):
    def test_change_server_clears_the_address_and_shows_the_connect_page(self):
        default = self.session.default_server(page=probe_page())
        chosen = chat_server(self.session, name="chosen server")
        cases = [
            ("the built-in default server", None, default),
            ("a chosen server", chosen.origin, chosen),
        ]
        for name, stored, server in cases:
            with self.case(name):
                server.reset()
                # The first case runs with no settings file at all.
                if stored is not None:
                    self.session.write_settings({"serverUrl": stored})
                shell = self.session.launch()
                window = self.session.wait_main_window(shell)
                server.wait_for_report("load")

                # The answer may not outlive the page, which the shell replaces.
                server.send("evaluate", expr="window.dravDesktop.changeServer()")
                page = ConnectPage(self.session, window)
                page.wait_shown()
                wait_for(lambda: json.loads(self.session.read_settings() or "{}").get("serverUrl") == "",
                         message=lambda: f"serverUrl \"\" in the settings file: {self.session.read_settings()}")
                # connect_info's current is empty now, so the field shows the
                # built-in default address (a chosen server's would show otherwise).
                self.assertEqual(page.field_text(), default_origin())
                self.assertEqual(page.status(), "")


if __name__ == "__main__":
    unittest.main()
