"""What the main window does with navigations away from the chat server.

Pages of the chat server's own origin load inside. Addresses of any other
origin are handed to the desktop (xdg-open) and the window keeps its page;
so are mailto: addresses the user's click leads to (test_embeds has the
navigations without a click). about: pages load inside; other schemes go
nowhere.
"""

import unittest

from harness import BACKGROUND, PAINTED, RED, ShellTest, WaitTimeout, default_port, probe_page


class GuardedWindowTest(ShellTest):
    """The program on the default server's probe page, with servers of other origins beside it."""

    page = probe_page()
    start_at_set_up = True

    def setUp(self):
        super().setUp()
        self.home = self.session.default_server(page=self.page)
        self.other_port = self.session.server(name="other port")
        self.other_host = self.session.server(host="127.0.0.2", name="other host")
        if self.start_at_set_up:
            self.start()

    def start(self):
        self.shell = self.session.launch()
        self.window = self.session.wait_main_window(self.shell)
        self.token = self.home.wait_for_report("load")["token"]

    def ping(self, timeout):
        """Waits for the page that loaded first to answer; returns whether it did."""
        command = self.home.send("ping")
        try:
            self.home.wait_for_report("pong", timeout=timeout, id=command, token=self.token)
            return True
        except WaitTimeout:
            return False

    def restart_if_page_lost(self):
        # A case that failed may have taken the page away; the next case
        # starts from a fresh program rather than failing after it.
        if self.ping(timeout=5):
            return
        self.session.stop_launches()
        self.home.reset()
        self.start()

    def assert_page_kept(self):
        self.assertTrue(self.ping(timeout=10), f"the page is gone; loads: {self.home.reports('load')}")
        self.assertEqual(len(self.home.reports("load")), 1, "the page was loaded again")

    # Ways of leaving the page.
    def navigate(self, url):
        self.home.send("navigate", url=url)

    def click_link(self, url, target=None):
        fields = {"url": url}
        if target:
            fields["target"] = target
        self.click_cover(self.home.send("link", **fields))

    def click_window_open(self, url):
        self.click_cover(self.home.send("open", url=url))

    def click_assign(self, url):
        self.click_cover(self.home.send("assign", url=url))

    def click_cover(self, command):
        self.home.wait_for_report("ready", id=command)
        self.session.click(self.window.id, self.window.width // 2, self.window.height // 2)

    def ways(self):
        """Ways of leaving, and whether the user started them.

        The main frame's navigations are guarded before any request; a
        script's own navigation is allowed at most one request to the other
        server, as an engine may guard it only when that server answers."""
        return [
            ("location.href", self.navigate, False),
            ("location.href on a click", self.click_assign, True),
            ("link", self.click_link, True),
            ("link, target=_blank", lambda url: self.click_link(url, "_blank"), True),
            ("window.open", self.click_window_open, True),
        ]


class OtherOriginTest(GuardedWindowTest):
    def test_other_origins_and_mailto_go_to_xdg_open_and_the_page_stays(self):
        port = default_port()
        destinations = [
            ("another port", f"{self.other_port.origin}/elsewhere?from=drav", self.other_port),
            ("another host", f"{self.other_host.origin}/elsewhere?from=drav", self.other_host),
            ("https on the same host and port", f"https://127.0.0.1:{port}/elsewhere?from=drav", None),
            ("mailto", "mailto:x@example.com", None),
        ]
        for way, leave, by_user in self.ways():
            for name, url, server in destinations:
                if url.startswith("mailto:") and not by_user:
                    continue
                with self.case(way, stop=False, to=name):
                    self.restart_if_page_lost()
                    self.session.clear_opened()
                    self.other_port.reset()
                    self.other_host.reset()
                    leave(url)

                    self.session.wait_opened(url)
                    self.assert_page_kept()
                    self.assertEqual(self.session.opened(), [[url]], "not handed over exactly once")
                    if server and by_user:
                        self.assertEqual(server.seen(), [], f"{name} was asked for the page")
                    elif server:
                        self.assertLessEqual(len(server.seen()), 1, f"{name} was asked more than once")
                    self.assertEqual(self.session.windows_of(self.shell), [self.window.id],
                                     "another window opened")

    def test_a_scheme_the_desktop_is_not_given_goes_nowhere(self):
        sentinel = self.other_host.url("/sentinel")
        for way, leave in [("location.href", self.navigate), ("link", self.click_link)]:
            with self.case(way, stop=False):
                self.restart_if_page_lost()
                self.session.clear_opened()
                leave("foo:bar")
                # Whatever foo:bar led to happened before this later hand-over.
                self.navigate(sentinel)
                self.session.wait_opened(sentinel)
                self.assert_page_kept()
                self.assertEqual(self.session.opened(), [[sentinel]], "foo:bar reached xdg-open")


class AboutBlankTest(GuardedWindowTest):
    # The page paints everything, about:blank nothing: the window's own
    # background shows once about:blank is in.
    page = PAINTED
    start_at_set_up = False

    def test_about_blank_loads_inside_the_window(self):
        for way, leave in [("location.href", self.navigate), ("link", self.click_link)]:
            with self.case(way):
                self.home.reset()
                self.session.clear_opened()
                self.start()
                centre = (self.window.x + self.window.width // 2, self.window.y + self.window.height // 2)
                self.wait_colours([centre], [RED])

                leave("about:blank")
                self.wait_colours([centre], [BACKGROUND])
                self.assertFalse(self.ping(timeout=2), "the page still answers")
                self.assertEqual(self.session.opened(), [], "about:blank was handed to xdg-open")
                self.assertEqual(self.session.windows_of(self.shell), [self.window.id])


if __name__ == "__main__":
    unittest.main()
