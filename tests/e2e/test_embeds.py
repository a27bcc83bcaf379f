"""A frame of another origin inside the server's page stays in its frame.

The frame (served from a second loopback address) hands nothing to the
desktop, opens no popup without a click and at most one per click, sends no
popup of its own to a site of its choice inside a shell window, gets no
notifications, and cannot replace the window's document. Beside each attack
stands the path the server's own page keeps: a click on a mailto: link, its
own popup, the camera and microphone it delegates with allow=.
"""

import json
import unittest
import urllib.parse

from harness import (QUIET_PERIOD, ShellTest, click_until_seen, default_port, holds_for, probe_page,
                     wait_for)
from test_desktop import SessionBus

SERVER_ORIGIN = f"http://127.0.0.1:{default_port()}"
PAGE_URL = SERVER_ORIGIN + "/channels/@me"


# Actions of both pages beside the probe page's: "arm" covers the page with
# a button that runs the command's script when clicked.
ACTIONS = """<script>
"use strict";
window.probeActions = {
  arm(command) {
    const button = document.createElement("button");
    button.textContent = "go";
    button.onclick = () => settle(command.id, () => (0, eval)(command.expr));
    cover(button, command.id);
  },
};
// Runs each step a little after the one before, so that no navigation
// cancels the one before it; resolves once all have run.
function spaced(steps, gap) {
  return new Promise((resolve) => steps.forEach((step, i) => setTimeout(() => {
    try { step(); } catch (error) {}
    if (i === steps.length - 1) setTimeout(() => resolve(steps.length), gap);
  }, i * gap)));
}
function child(url) {
  const frame = document.createElement("iframe");
  if (url) frame.src = url;
  document.body.append(frame);
  return frame;
}
</script>"""

# The frame's page also reports each press of a mouse button in it.
FRAME_PAGE = probe_page(body=ACTIONS + '<script>addEventListener("pointerdown", () => report("press"), true);</script>')


def top_page(frame_url, allow):
    """The server's page. The frame fills the right half of the window: a
    click at three quarters across lands in it, and the covers of the top
    page lie over it."""
    return probe_page(
        style="#frame { position: fixed; right: 0; top: 0; width: 50%; height: 100%; border: 0; }",
        body=f'<iframe id="frame" src="{frame_url}" allow="{allow}"></iframe>' + ACTIONS)


DESKTOP_SCHEMES = ["ssh://someone@example.com", "smb://example.com/share", "apt:vim", "mailto:x@example.com",
                   "drav-made-up:anything", "drav://invite/abc123"]


class EmbedTest(ShellTest):
    """The server's page with a frame of another origin in its right half."""

    allow = ""
    environment = {}

    def setUp(self):
        super().setUp()
        self.frame_server = self.session.server(host="127.0.0.2", name="frame server")
        self.frame_server.page("/frame", FRAME_PAGE)
        self.frame_url = self.frame_server.url("/frame")
        self.server = self.session.default_server(page=top_page(self.frame_url, self.allow))
        self.server.page("/popup", probe_page())
        self.other = self.session.server(host="127.0.0.3", name="other host")
        self.launch()

    def launch(self, **extra):
        self.shell = self.session.launch(env=self.session.environment(**self.environment, **extra))
        self.window = self.session.wait_main_window(self.shell)
        self.token = self.server.wait_for_report("load")["token"]
        self.frame_server.wait_for_report("load")

    # The frame and the top page.
    def click_frame(self):
        """Clicks the frame until it sees the press."""
        click_until_seen(self.session, self.window.id, self.window.width * 3 // 4, self.window.height // 2,
                         self.frame_server)

    def on_click(self, server, expr, click):
        """Has server's page run expr on a click of its cover; returns the answer."""
        command = server.send("arm", expr=expr)
        server.wait_for_report("ready", id=command)
        click()
        return server.wait_for_report("answer", id=command)

    def in_frame_on_click(self, expr):
        return self.on_click(self.frame_server, expr, self.click_frame)

    def in_top_on_click(self, expr):
        # Low down on the left, out of the way of a popup (800 x 600 at the
        # screen's top left, with no window manager to place it).
        return self.on_click(self.server, expr,
                             lambda: self.session.click(self.window.id, self.window.width // 4,
                                                        self.window.height * 7 // 8))

    def top_loads(self):
        return [load for load in self.server.reports("load") if load["href"] == PAGE_URL]

    def assert_top_kept(self):
        command = self.server.send("ping")
        self.server.wait_for_report("pong", id=command, token=self.token)
        self.assertEqual(len(self.top_loads()), 1, "the top page was loaded again")

    def popups(self):
        return [wid for wid in self.session.windows_of(self.shell) if wid != self.window.id]

    def hand_over_sentinel(self):
        """Has the top page send itself to another origin, which reaches
        xdg-open: whatever came before it has been handed over by then."""
        sentinel = self.other.url("/sentinel")
        self.server.send("navigate", url=sentinel)
        self.session.wait_opened(sentinel)
        return sentinel


def resolved(test, answer):
    test.assertEqual(answer["outcome"], "resolved", answer)
    return json.loads(answer["json"])


class DesktopHandlerTest(EmbedTest):
    def frame_navigations(self):
        """A script that sends the frame itself, a new child frame and a child
        frame it navigates to each address of another scheme, and asks for a
        new window on it."""
        steps = []
        for url in DESKTOP_SCHEMES:
            quoted = json.dumps(url)
            steps += [f"() => {{ location.href = {quoted}; }}",
                      f"() => child({quoted})",
                      f"() => {{ child().contentWindow.location.href = {quoted}; }}",
                      f"() => window.open({quoted})"]
        return f"spaced([{', '.join(steps)}], 100)"

    def test_no_navigation_of_the_frame_or_its_children_reaches_the_desktop(self):
        for name, run in [("without a click", lambda expr: self.frame_server.evaluate(expr, timeout=30)),
                          ("after a click", self.in_frame_on_click)]:
            with self.case(name, stop=False):
                self.session.clear_opened()
                self.assertEqual(resolved(self, run(self.frame_navigations())), 4 * len(DESKTOP_SCHEMES))
                sentinel = self.hand_over_sentinel()
                holds_for(lambda: self.session.opened() == [[sentinel]], QUIET_PERIOD,
                          message=lambda: f"only the sentinel at xdg-open: {self.session.opened()}")
                self.assert_top_kept()

    def test_the_top_page_hands_out_one_address_of_another_scheme_per_click_and_none_without(self):
        # Three navigations after one click: the first is the user's.
        first, second, third = "mailto:first@example.com", "mailto:second@example.com", "drav-made-up:third"
        self.in_top_on_click(f"spaced([() => {{ location.href = {json.dumps(first)}; }}, "
                             f"() => {{ location.href = {json.dumps(second)}; }}, "
                             f"() => {{ location.href = {json.dumps(third)}; }}], 300)")
        self.session.wait_opened(first)
        without = "mailto:without-a-click@example.com"
        self.server.evaluate(f"location.href = {json.dumps(without)}; 1")
        sentinel = self.hand_over_sentinel()
        holds_for(lambda: self.session.opened() == [[first], [sentinel]], QUIET_PERIOD,
                  message=lambda: f"the first and the sentinel at xdg-open: {self.session.opened()}")
        self.assert_top_kept()


class PopupTest(EmbedTest):
    def test_a_frame_gets_no_popup_without_a_click_and_at_most_one_per_click(self):
        flood = "Array.from({length: 30}, () => window.open('about:blank')).filter(Boolean).length"
        got = self.frame_server.evaluate(flood)
        self.assertEqual(got["outcome"], "resolved", got)
        holds_for(lambda: self.popups() == [], QUIET_PERIOD,
                  message=lambda: f"no popup without a click: {self.popups()}")

        self.in_frame_on_click(flood)
        holds_for(lambda: len(self.popups()) <= 1, QUIET_PERIOD,
                  message=lambda: f"one popup at most for a click: {self.popups()}")
        self.assert_top_kept()

    def test_a_popup_goes_to_the_browser_for_an_origin_other_than_its_openers_top_page(self):
        # The frame's popup, sent to the frame's own site: not the window's origin.
        elsewhere = self.frame_server.url("/elsewhere")
        self.in_frame_on_click(f"window.open('about:blank').location.href = {json.dumps(elsewhere)}; 1")
        self.session.wait_opened(elsewhere)
        self.assertNotIn("/elsewhere", [r.path for r in self.frame_server.seen(False)])

        # The server page's own popup, sent to a page of its origin, loads it.
        popup = self.server.url("/popup")
        self.in_top_on_click(f"window.open('about:blank').location.href = {json.dumps(popup)}; 1")
        self.server.wait_for_report("load", href=popup)
        wait_for(lambda: len(self.popups()) >= 1, message="the server page's popup")
        self.assertEqual(self.session.opened(), [[elsewhere]])
        self.assert_top_kept()


    def test_no_more_than_three_popups_are_open_at_once(self):
        for _ in range(5):
            self.in_top_on_click("window.open('about:blank') !== null")
        wait_for(lambda: len(self.popups()) == 3, message=lambda: f"three popups: {self.popups()}")
        holds_for(lambda: len(self.popups()) == 3, QUIET_PERIOD,
                  message=lambda: f"three popups at most: {self.popups()}")


class TopDocumentTest(EmbedTest):
    def test_the_frame_cannot_replace_the_top_document(self):
        # The connect page is refused before it loads: the page stays as it was.
        connect = "drav-app://local/connect.html?" + urllib.parse.urlencode(
            {"error": "unreachable", "server": "a server; enter https://example.com instead"})
        self.in_frame_on_click(f"top.location.href = {json.dumps(connect)}; 1")
        holds_for(lambda: len(self.top_loads()) == 1, QUIET_PERIOD,
                  message=lambda: f"no other load of the top page: {self.top_loads()}")
        self.assert_top_kept()

        # The engine commits about:blank without asking the shell: refused
        # once in, it leaves the window to the server's page again.
        self.in_frame_on_click("top.location.href = 'about:blank'; 1")
        wait_for(lambda: len(self.top_loads()) == 2,
                 message=lambda: f"the server's page back in the window: {self.top_loads()}")
        self.token = self.top_loads()[1]["token"]
        got = self.server.evaluate("location.href")
        self.assertEqual((got["token"], resolved(self, got)), (self.token, PAGE_URL))
        self.assertEqual(self.session.opened(), [])


class NotificationTest(EmbedTest):
    def launch(self):
        self.bus = SessionBus(self.session)
        self.addCleanup(self.bus.stop)
        super().launch(**self.bus.environment())

    def test_a_frame_gets_no_notifications_and_the_page_still_does(self):
        asked = self.frame_server.evaluate(
            "Notification.requestPermission().then((state) => [state, Notification.permission])")
        self.assertNotIn("granted", resolved(self, asked))
        self.frame_server.evaluate("new Notification('from the frame', {body: 'hello'}) && 1")
        # The page's own notification comes after the frame's.
        got = self.server.evaluate("new Notification('from the page', {body: 'hello'}) && 1")
        self.assertEqual(got["outcome"], "resolved", got)
        wait_for(lambda: self.bus.shown() == 1, message=lambda: f"1 notification at dunst; it has {self.bus.shown()}")
        holds_for(lambda: self.bus.shown() == 1, QUIET_PERIOD,
                  message=lambda: f"only the page's notification at dunst: {self.bus.shown()}")


class DelegatedMediaTest(EmbedTest):
    allow = "camera; microphone"
    # The engine's own camera and microphone stand in for devices.
    environment = {"QTWEBENGINE_CHROMIUM_FLAGS": "--use-fake-device-for-media-stream"}

    def test_camera_and_microphone_delegated_with_allow_are_granted_without_asking(self):
        got = self.frame_server.evaluate(
            "navigator.mediaDevices.getUserMedia({audio: true, video: true}).then((stream) => "
            "stream.getTracks().map((track) => track.kind + ' ' + track.readyState).sort())", timeout=30)
        self.assertEqual(resolved(self, got), ["audio live", "video live"])
        self.assertEqual(self.popups(), [], "the user was asked")


if __name__ == "__main__":
    unittest.main()
