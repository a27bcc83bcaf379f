"""The Debian package of this build: cpack -G DEB into a temporary folder,
its listing (dpkg-deb -c, printed for the log), its control fields with the
dependencies dpkg-shlibdeps found, and the desktop entry it installs."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

APP_ID = os.environ.get("DRAV_APP_ID", "chat.drav.desktop")
MODULE_DIR = os.environ.get("DRAV_MODULE_DIR", "lib/drav-desktop")


def run(*args, cwd=None):
    done = subprocess.run(args, capture_output=True, text=True, timeout=240, cwd=cwd)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({done.returncode}): {done.stdout}{done.stderr}")
    return done.stdout


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="drav-deb-")
        run(os.environ.get("DRAV_CPACK", "cpack"), "-G", "DEB", "-B", cls.folder,
            "--config", os.environ["DRAV_CPACK_CONFIG"])
        [cls.package] = [os.path.join(cls.folder, name) for name in os.listdir(cls.folder) if name.endswith(".deb")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.package, name).strip()

    def test_the_package_holds_the_program_its_module_and_desktop_files(self):
        listing = run("dpkg-deb", "-c", self.package)
        print(f"\n{os.path.basename(self.package)}:\n{listing}")
        paths = {line.split()[-1] for line in listing.splitlines()}
        expected = {"./usr/bin/drav_desktop", f"./usr/{MODULE_DIR}/drav_audio_pulse.so",
                    f"./usr/share/applications/{APP_ID}.desktop", f"./usr/share/metainfo/{APP_ID}.metainfo.xml"}
        expected |= {f"./usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in (16, 24, 32, 48, 64, 128, 256)}
        self.assertEqual(expected - paths, set())
        # Nothing of the build's tests, benchmarks or helpers.
        files = {path for path in paths if not path.endswith("/")}
        self.assertEqual(files - expected, set())

    def test_its_fields_name_the_package_and_the_libraries_it_links(self):
        self.assertEqual((self.field("Package"), self.field("Version"), self.field("Architecture")),
                         ("drav-desktop", "0.7.0", run("dpkg", "--print-architecture").strip()))
        depends = {re.sub(r"\s*\(.*\)", "", item).strip() for item in self.field("Depends").split(",")}
        for package in ("libc6", "libqt6webenginecore6", "libqt6webenginewidgets6", "libpulse0", "libjpeg62-turbo"):
            self.assertIn(package, depends)

    def test_its_desktop_entry_starts_the_packaged_program(self):
        unpacked = os.path.join(self.folder, "unpacked")
        run("dpkg-deb", "-x", self.package, unpacked)
        with open(os.path.join(unpacked, "usr", "share", "applications", f"{APP_ID}.desktop")) as entry:
            self.assertIn("\nExec=/usr/bin/drav_desktop %u\n", entry.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
