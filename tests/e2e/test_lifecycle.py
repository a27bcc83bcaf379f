"""The program's life: closing the window, a second launch, a failed set-up."""

import json
import os
import signal
import unittest

from harness import QUIET_PERIOD, STARTUP_TIMEOUT, ShellTest, holds_for, probe_page, wait_for
from test_desktop import TrayBus

SECOND_LAUNCH_TIMEOUT = 10.0


class CloseTest(ShellTest):
    def test_a_close_request_hides_to_the_tray_or_quits_as_the_settings_say(self):
        cases = [
            ("closeToTray true", {"closeToTray": True}, "hides"),
            ("no settings file", None, "hides"),
            ("closeToTray false", {"closeToTray": False}, "quits"),
        ]
        server = self.session.default_server(page=probe_page())
        # Hidden needs a tray to come back from.
        bus = TrayBus(self.session)
        self.addCleanup(bus.stop)
        for name, settings, outcome in cases:
            with self.case(name):
                server.reset()
                if settings is None:
                    if os.path.exists(self.session.settings_path):
                        os.remove(self.session.settings_path)
                else:
                    self.session.write_settings(settings)
                shell = self.session.launch(env=self.session.environment(**bus.environment()))
                window = self.session.wait_main_window(shell)
                server.wait_for_report("load")

                self.session.request_close(window.id)
                if outcome == "quits":
                    self.assertEqual(shell.wait_exit(), 0, shell.stderr()[-2000:])
                else:
                    wait_for(lambda: not self.session.windows(visible_only=True),
                             message="the window to be hidden")
                    holds_for(shell.running, QUIET_PERIOD,
                              message=lambda: f"the program to keep running; it ended ({shell.returncode})")


class QuitAfterChangeTest(ShellTest):
    def test_changes_made_right_before_the_end_are_in_the_settings_file(self):
        server = self.session.default_server(page=probe_page())
        self.session.write_settings({"closeToTray": True})
        shell = self.session.launch()
        self.session.wait_main_window(shell)
        server.wait_for_report("load")

        # A burst of changes, the last turning close to tray off, and with
        # it the close that then ends the program.
        server.send("evaluate", expr="""(() => {
            const desktop = window.dravDesktop;
            for (let i = 0; i < 500; i++) desktop.setCloseToTray(i % 2 === 0);
            desktop.setCloseToTray(false);
            desktop.windowControl("close");
        })()""")
        self.assertEqual(shell.wait_exit(), 0, shell.stderr()[-2000:])
        self.assertIs(json.loads(self.session.read_settings())["closeToTray"], False)


class SecondLaunchTest(ShellTest):
    def test_a_second_launch_shows_the_hidden_window_and_ends(self):
        cases = [
            ("started hidden", {"startHidden": True}),
            ("closed to the tray", {"closeToTray": True}),
        ]
        server = self.session.default_server(page=probe_page())
        bus = TrayBus(self.session)
        self.addCleanup(bus.stop)
        with_tray = self.session.environment(**bus.environment())
        for name, settings in cases:
            with self.case(name):
                server.reset()
                self.session.write_settings(settings)
                first = self.session.launch(env=with_tray, name=f"first ({name})")
                server.wait_for_report("load")
                if not settings.get("startHidden"):
                    window = self.session.wait_main_window(first)
                    self.session.request_close(window.id)
                wait_for(lambda: not self.session.windows(visible_only=True), message="no viewable window")

                second = self.session.launch(env=with_tray, name=f"second ({name})", require_free_instance=False)
                self.assertEqual(second.wait_exit(SECOND_LAUNCH_TIMEOUT), 0, second.stderr()[-2000:])
                window = self.session.wait_main_window(first)
                self.assertEqual(self.session.windows(), [window.id], "a second window titled DRAV")
                self.assertTrue(first.running(), "the first instance ended")


class SetupFailureTest(ShellTest):
    def test_a_data_folder_that_cannot_be_made_ends_through_the_fatal_path(self):
        blocker = os.path.join(self.session.root, "data-is-a-file")
        with open(blocker, "w") as out:
            out.write("not a folder\n")
        shell = self.session.launch(env=self.session.environment(XDG_DATA_HOME=blocker))

        code = shell.wait_exit(STARTUP_TIMEOUT)
        stderr = shell.stderr()
        self.assertIn("thread 'main' panicked at", stderr)
        self.assertIn("failed to run the set-up hook: cannot create the web view's data folder", stderr)
        self.assertEqual(code, -signal.SIGABRT, stderr[-2000:])


if __name__ == "__main__":
    unittest.main()
