"""The shell's own commands as the server's page sees them: window_control,
get_settings, set_performance and refresh, and names the shell does not know.

change_server is covered with the admission of the server's pages
(test_admission), where it ends the page.
"""

import json
import unittest

from harness import QUIET_PERIOD, ShellTest, default_port, holds_for, probe_page, wait_for

PAGE_URL = f"http://127.0.0.1:{default_port()}/channels/@me"
# Stored before the start: the members left out take their defaults.
STORED = {"material": "mica", "reduceBackgroundWork": False}
SETTINGS = {"closeToTray": True, "hardwareAcceleration": True, "launchOnStartup": False, "material": "mica",
            "reduceBackgroundWork": False, "restartRequired": False, "serverUrl": f"http://127.0.0.1:{default_port()}",
            "startHidden": False}
# What the settings file holds once the shell has written it.
FILE_KEYS = {"serverUrl", "closeToTray", "material", "startHidden", "hardwareAcceleration", "reduceBackgroundWork"}


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def settings_text(**changes):
    """get_settings' answer as the page's JSON.stringify writes it: keys in sorted order."""
    return compact(dict(sorted({**SETTINGS, **changes}.items())))


def argument_error(key, command):
    return f"invalid args `{key}` for command `{command}`: "


class CommandTest(ShellTest):
    window_manager = True  # maximize and minimize need one

    def setUp(self):
        super().setUp()
        self.server = self.session.default_server(page=probe_page())
        self.session.write_settings(STORED)
        self.shell = self.session.launch()
        self.window = self.session.wait_main_window(self.shell)
        self.token = self.server.wait_for_report("load")["token"]

    def evaluate(self, expr):
        return self.server.evaluate(expr)

    def assert_resolved(self, expr, json_text):
        got = self.evaluate(expr)
        self.assertEqual((got["outcome"], got.get("json")), ("resolved", json_text), f"{expr}: {got}")
        return got

    def assert_rejected(self, expr, starts_with=None, equals=None):
        got = self.evaluate(expr)
        self.assertEqual(got["outcome"], "rejected", f"{expr}: {got}")
        if equals is not None:
            self.assertEqual(got["error"], equals, expr)
        if starts_with is not None:
            self.assertTrue(got["error"].startswith(starts_with), f"{expr}: {got['error']!r}")
        return got

    def net_wm_state(self):
        done = self.session.xtool(["xprop", "-id", str(self.window.id), "_NET_WM_STATE"])
        return done.stdout

    def maximized(self):
        state = self.net_wm_state()
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def test_get_settings_answers_all_eight_members_in_sorted_order(self):
        self.assert_resolved("window.dravDesktop.getSettings()", settings_text())

    def test_window_control(self):
        desktop = "window.dravDesktop.windowControl"
        with self.subTest("arguments"):
            for args in ["", "5", "null", "{}"]:
                self.assert_rejected(f"{desktop}({args})", starts_with=argument_error("action", "window_control"))
        with self.subTest("another letter case does nothing"):
            for action in ["Close", "MAXIMIZE", "minimize ", ""]:
                self.assert_resolved(f"{desktop}({json.dumps(action)})", '{"maximized":false}')
            self.assertEqual(self.session.windows(visible_only=True), [self.window.id])
            self.assertFalse(self.maximized())
        with self.subTest("maximize switches"):
            # The window manager's state first, so that a wrong answer does
            # not leave the window maximized for the cases after this one.
            answers = [self.evaluate(f'{desktop}("maximize")')]
            wait_for(self.maximized, message=lambda: f"a maximized window; _NET_WM_STATE: {self.net_wm_state()}")
            answers.append(self.evaluate(f'{desktop}("maximize")'))
            wait_for(lambda: not self.maximized(), message=lambda: f"a restored window: {self.net_wm_state()}")
            self.assertEqual([(got["outcome"], got.get("json")) for got in answers],
                             [("resolved", '{"maximized":true}'), ("resolved", '{"maximized":false}')])
        with self.subTest("minimize"):
            self.assert_resolved(f'{desktop}("minimize")', '{"maximized":false}')
            wait_for(lambda: "_NET_WM_STATE_HIDDEN" in self.net_wm_state(),
                     message=lambda: f"a minimized window: {self.net_wm_state()}")
        with self.subTest("close hides with close to tray on, and answers"):
            self.assert_resolved(f'{desktop}("close")', '{"maximized":false}')
            wait_for(lambda: not self.session.windows(visible_only=True), message="the window to be hidden")
            holds_for(self.shell.running, QUIET_PERIOD, message="the program to keep running")
            # The hidden page still answers.
            self.assert_resolved("window.dravDesktop.getSettings()", settings_text())

    def test_set_performance(self):
        set_performance = "window.dravDesktop.setPerformance"
        before = self.session.read_settings()
        self.assertEqual(json.loads(before), STORED)

        # {} changes nothing but writes the whole record.
        self.assert_resolved(f"{set_performance}({{}})", '{"ok":true,"restartRequired":false}')
        written = wait_for(lambda: self.file_settings() if self.session.read_settings() != before else None,
                           message="the settings file to be written")
        self.assertEqual(set(written), FILE_KEYS)
        self.assertEqual(written, {key: SETTINGS[key] for key in FILE_KEYS})

        cases = [
            # value, answer, what get_settings then says, what the file then holds
            ("hardware acceleration off", {"hardwareAcceleration": False}, '{"ok":true,"restartRequired":true}',
             {"hardwareAcceleration": False, "restartRequired": True}),
            ("back on", {"hardwareAcceleration": True}, '{"ok":true,"restartRequired":false}', {}),
            ("background work", {"reduceBackgroundWork": True}, '{"ok":true,"restartRequired":false}',
             {"reduceBackgroundWork": True}),
            ("both", {"hardwareAcceleration": False, "reduceBackgroundWork": False},
             '{"ok":true,"restartRequired":true}', {"hardwareAcceleration": False, "restartRequired": True}),
        ]
        for name, value, answer, now in cases:
            with self.subTest(name):
                self.assert_resolved(f"{set_performance}({json.dumps(value)})", answer)
                self.assert_resolved("window.dravDesktop.getSettings()", settings_text(**now))
                expected_file = {key: {**SETTINGS, **now}[key] for key in FILE_KEYS}
                # Saves are written off the event loop: soon, not before the answer.
                wait_for(lambda: self.file_settings() == expected_file,
                         message=lambda: f"{expected_file} in the settings file: {self.session.read_settings()}")

        state = settings_text(hardwareAcceleration=False, restartRequired=True)
        file_text = self.session.read_settings()
        refused = [
            ("a member of another name", '{"hardwareAcceleration": true, "startHidden": true}'),
            ("a text for a flag", '{"hardwareAcceleration": "true"}'),
            ("a number for a flag", '{"reduceBackgroundWork": 1}'),
            ("null", "null"),
            ("an array", "[true]"),
            ("a flag", "true"),
        ]
        for name, value in refused:
            with self.subTest(name):
                self.assert_resolved(f"{set_performance}({value})", '{"ok":false}')
                self.assert_resolved("window.dravDesktop.getSettings()", state)
                self.assertEqual(self.session.read_settings(), file_text)
        with self.subTest("no value"):
            self.assert_rejected(f"{set_performance}()", starts_with=argument_error("value", "set_performance"))
            self.assertEqual(self.session.read_settings(), file_text)

    def file_settings(self):
        return json.loads(self.session.read_settings())

    def test_refresh_reloads_the_page_and_the_new_page_has_the_bridge(self):
        self.assert_resolved("window.dravDesktop.refreshInterface()", "null")
        loads = wait_for(lambda: self.server.reports("load")[1:],
                         message=lambda: f"a second load; loads: {self.server.reports('load')}")
        self.assertNotEqual(loads[0]["token"], self.token)
        got = self.assert_resolved("window.dravDesktop.getSettings()", settings_text())
        self.assertEqual(got["token"], loads[0]["token"], "not the reloaded page")
        holds_for(lambda: len(self.server.reports("load")) == 2, QUIET_PERIOD,
                  message=lambda: f"one reload only; loads: {self.server.reports('load')}")

    def test_names_the_shell_does_not_know_are_refused(self):
        for name in ["Window_control", "get_settings ", " get_settings", "GET_SETTINGS", "window-control", ""]:
            with self.subTest(name=name):
                self.assert_rejected(f"window.__dravIpc.invoke({json.dumps(name)}, {{}})",
                                     equals=f'command {name} not allowed on window "main", URL {PAGE_URL}')
        # The page and its bridge are still there.
        self.assert_resolved("window.dravDesktop.getSettings()", settings_text())


if __name__ == "__main__":
    unittest.main()
