"""The program as `cmake --install` lays it out in a prefix of the test's own:
its files and their validators, the installed program capturing a playing
window with its sound and handing its URL schemes to the installed desktop
entry, and a copy of the program alone, without its audio module.
"""

import configparser
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from harness import APP_ID, Process, PulseAudio, ShellTest, probe_page, run_tool, wait_for, xwindow_path

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)

# Captures a window with its sound, counting the audio blocks, their sizes
# and those that sound.
WINDOW_CAPTURE = """(async (source) => {
  window.heard = {blocks: 0, sounding: 0, sizes: []};
  window.windowCapture = await window.dravDesktop.capture.start(source, {fps: 5}, () => {}, (block) => {
    window.heard.blocks += 1;
    if (!window.heard.sizes.includes(block.byteLength)) window.heard.sizes.push(block.byteLength);
    if (new Float32Array(block).some((s) => s !== 0)) window.heard.sounding += 1;
  });
  return "started";
})"""


def build_root():
    return os.environ.get("DRAV_BUILD_ROOT") or os.path.join(os.path.dirname(__file__), "..", "..", "build")


def module_folder():
    """Where the install puts the audio module, relative to the prefix."""
    return os.environ.get("DRAV_MODULE_DIR", os.path.join("lib", "drav-desktop"))


def png_size(path):
    with open(path, "rb") as png:
        head = png.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str
    entry.read(path, encoding="utf-8")
    return entry["Desktop Entry"]


class InstalledProgramTest(ShellTest):
    @classmethod
    def setUpClass(cls):
        cls.prefix_root = tempfile.mkdtemp(prefix="drav-install-")
        cls.prefix = os.path.join(cls.prefix_root, "prefix")
        done = subprocess.run([os.environ.get("DRAV_CMAKE", "cmake"), "--install", build_root(), "--prefix", cls.prefix],
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            shutil.rmtree(cls.prefix_root, ignore_errors=True)
            raise AssertionError(f"cmake --install failed: {done.stdout}{done.stderr}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix_root, ignore_errors=True)

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def entry_path(self):
        return self.installed("share", "applications", f"{APP_ID}.desktop")

    def test_the_install_holds_the_program_its_module_and_valid_desktop_files(self):
        self.assertTrue(os.access(self.installed("bin", "drav_desktop"), os.X_OK))
        self.assertTrue(os.path.isfile(self.installed(module_folder(), "drav_audio_pulse.so")))
        for size in ICON_SIZES:
            icon = self.installed("share", "icons", "hicolor", f"{size}x{size}", "apps", f"{APP_ID}.png")
            self.assertEqual(png_size(icon), (size, size), icon)

        entry = desktop_entry(self.entry_path())
        self.assertEqual(entry["Exec"], self.installed("bin", "drav_desktop") + " %u")
        self.assertEqual((entry["Name"], entry["Icon"], entry["StartupWMClass"]), ("DRAV", APP_ID, APP_ID))
        self.assertEqual(entry["MimeType"], "x-scheme-handler/drav;x-scheme-handler/korvo;")
        self.assertIn("Chat", entry["Categories"].split(";"))
        validated = run_tool(["desktop-file-validate", self.entry_path()])
        self.assertEqual((validated.returncode, validated.stdout + validated.stderr), (0, ""))

        metainfo = self.installed("share", "metainfo", f"{APP_ID}.metainfo.xml")
        validated = run_tool(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)

    def test_the_installed_program_captures_a_playing_window_with_sound(self):
        pulse = PulseAudio(self.session)
        self.addCleanup(pulse.stop)
        server = self.session.server(name="chosen server")
        server.page("/channels/@me", probe_page())
        self.session.write_settings({"serverUrl": server.origin})
        env = self.session.environment(XDG_DATA_DIRS=self.installed("share") + ":/usr/share", **pulse.environment())
        shell = self.session.launch(env=env, program=self.installed("bin", "drav_desktop"))
        window = self.session.wait_main_window(shell)
        server.wait_for_report("load")

        # The window is the installed entry's: the desktop matches them by class.
        wm_class = self.session.xtool(["xprop", "-id", str(window.id), "WM_CLASS"]).stdout
        self.assertTrue(wm_class.strip().endswith(f'"{desktop_entry(self.entry_path())["StartupWMClass"]}"'),
                        wm_class)
        # The schemes go to the installed entry, and no hidden one shadows it.
        mime_apps = os.path.join(self.session.config_home, "mimeapps.list")
        wait_for(lambda: os.path.exists(mime_apps), message="mimeapps.list")
        with open(mime_apps) as listed:
            self.assertIn(f"x-scheme-handler/drav={APP_ID}.desktop", listed.read())
        self.assertFalse(os.path.exists(os.path.join(self.session.data_home, "applications", f"{APP_ID}.desktop")))

        player = Process([xwindow_path(), "--title", "player", "--size", "320x240", "--tone"],
                         {**self.session.tool_environment(), **pulse.environment()}, self.session.logs, "xwindow",
                         stdin=subprocess.DEVNULL)
        self.addCleanup(player.stop)
        player_id = int(wait_for(lambda: player.stdout().strip(), message="the player's window id").split()[0])
        got = server.evaluate(f"{WINDOW_CAPTURE}({json.dumps(f'window:{player_id}')})")
        self.assertEqual(got["outcome"], "resolved", got)
        heard = lambda: json.loads(server.evaluate("window.heard")["json"])
        wait_for(lambda: heard()["sounding"] >= 10, message=lambda: f"sounding blocks at the page: {heard()}")
        print(f"\n[e2e] installed program's window capture: {heard()}; {wm_class.strip()}")
        self.assertEqual(heard()["sizes"], [7680])
        self.assertNotIn("[capture audio]", shell.stderr())

    def test_a_copy_of_the_program_alone_says_its_sound_is_missing_and_registers_itself(self):
        alone = os.path.join(self.session.root, "alone")
        os.makedirs(alone)
        program = shutil.copy(self.installed("bin", "drav_desktop"), alone)
        pulse = PulseAudio(self.session)
        self.addCleanup(pulse.stop)
        server = self.session.server(name="chosen server")
        server.page("/channels/@me", probe_page())
        self.session.write_settings({"serverUrl": server.origin})
        shell = self.session.launch(env=self.session.environment(XDG_DATA_DIRS="/usr/share", **pulse.environment()),
                                    program=program)
        self.session.wait_main_window(shell)
        server.wait_for_report("load")

        # Not installed: a hidden entry of the user's starts this very program.
        own = os.path.join(self.session.data_home, "applications", f"{APP_ID}.desktop")
        wait_for(lambda: os.path.exists(own), message="the program's own desktop entry")
        entry = desktop_entry(own)
        self.assertEqual((entry["Exec"], entry["Icon"], entry["NoDisplay"]), (f"{program} %u", APP_ID, "true"))
        validated = run_tool(["desktop-file-validate", own])
        self.assertEqual((validated.returncode, validated.stdout + validated.stderr), (0, ""))

        got = server.evaluate(f"{WINDOW_CAPTURE}('screen:0')")
        self.assertEqual(got["outcome"], "resolved", got)
        wait_for(lambda: "[capture audio]" in shell.stderr(), message="the capture's word on its sound")
        said = next(line for line in shell.stderr().splitlines() if line.startswith("[capture audio]"))
        self.assertEqual(said, f"[capture audio] drav_audio_pulse.so is missing (looked in {alone}, "
                               f"{os.path.normpath(os.path.join(alone, '..', module_folder()))}): "
                               "captures go on without sound")


if __name__ == "__main__":
    unittest.main()
