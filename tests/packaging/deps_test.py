"""tools/deps.sh's lists: what building and running install (tools/run.sh,
on a user's own desktop) holds no daemon of the tests, which would fight the
desktop's own (a second sound server, notification daemon, window manager
or panel); what the tests install holds it all."""

import os
import re
import subprocess
import unittest

DEPS = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "deps.sh")
# Services and desktop parts that only the tests start, by name.
TEST_DAEMONS = re.compile(r"^(pulseaudio$|pipewire|wireplumber|dunst|xfce4-|openbox|sway|tint2|gnome-shell|"
                          r"dbus-x11$|xvfb$|at-spi2-core$)")
# A Debian package name, or one with an architecture.
PACKAGE_NAME = re.compile(r"^[a-z0-9][a-z0-9+.-]+(:[a-z0-9]+)?$")


def listed(*options):
    done = subprocess.run(["bash", DEPS, "--list", *options], capture_output=True, text=True, timeout=30, check=True)
    return done.stdout.split("\n")[:-1]


class DependencyListsTest(unittest.TestCase):
    def test_running_installs_no_daemon_of_the_tests(self):
        for options, allowed in (((), set()), (("--headless",), {"xvfb"})):
            with self.subTest(options=options):
                daemons = {name for name in listed(*options) if TEST_DAEMONS.match(name)}
                self.assertEqual(daemons - allowed, set())

    def test_the_tests_install_what_running_does_and_their_daemons(self):
        tests = set(listed("--tests"))
        self.assertEqual(set(listed("--headless")) - tests, set())
        for daemon in ("pulseaudio", "dunst", "openbox", "xfce4-panel", "xvfb"):
            self.assertIn(daemon, tests)

    def test_every_entry_is_a_package_name(self):
        for name in listed("--tests"):
            self.assertRegex(name, PACKAGE_NAME)


if __name__ == "__main__":
    unittest.main(verbosity=2)
