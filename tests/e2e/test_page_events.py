"""Page events: what emit_to_main hands to the page's subscribers.

The shell has no producers of its own here, so drav_e2e_page_events (the
shell with a feeder, page_events_probe.cpp) emits what the test writes to its
standard input, one [name, payload] line at a time, from a thread that is not
the event loop's.
"""

import json
import os
import subprocess
import unittest

from harness import QUIET_PERIOD, SOURCE_ROOT, ShellTest, holds_for, probe_page, wait_for

# Every subscriber reports the payload it got, numbered in the order of
# arrival (reports may overtake each other on the way). The first activity
# subscriber throws: the second must still get every event.
EVENTS_PAGE = probe_page(body="""<script>
"use strict";
let arrived = 0;
const record = (name) => (payload) => {
  const seq = ++arrived;
  report("event", {name, seq: String(seq), type: typeof payload, json: JSON.stringify(payload)});
};
window.dravDesktop.onActivity(() => { throw new Error("a subscriber that throws"); });
window.dravDesktop.onActivity(record("activity"));
window.dravDesktop.onUpdateStatus(record("update-status"));
window.dravDesktop.onPushToTalk(record("ptt"));
window.probeActions = {
  popup(command) {
    const button = document.createElement("button");
    button.textContent = "open a popup";
    button.onclick = () => {
      const popup = window.open("about:blank");
      if (command.url) popup.location.href = command.url;
    };
    cover(button, command.id);
  },
};
</script>""")

AWKWARD = 'a "quoted" \\reverse\\ </script><script>alert(1)</script>\nline two\t\u00e9\u20ac\U0001f600\u2028end'


def program():
    return os.environ.get("DRAV_PAGE_EVENTS") or os.path.join(SOURCE_ROOT, "build", "tests", "e2e",
                                                              "drav_e2e_page_events")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class PageEventTest(ShellTest):
    def setUp(self):
        super().setUp()
        self.server = self.session.default_server(page=EVENTS_PAGE)
        self.session.write_settings({"closeToTray": False})
        self.shell = self.session.launch(program=program(), stdin=subprocess.PIPE)
        self.window = self.session.wait_main_window(self.shell)
        self.server.wait_for_report("load")
        self.lines = 0

    def emit(self, name, payload):
        """Has the program emit one event; returns once emit_to_main has returned."""
        self.shell.write_line(json.dumps([name, payload]))
        self.lines += 1
        wanted = f"emitted {self.lines}\n"
        wait_for(lambda: wanted in self.shell.stdout(),
                 message=lambda: f"{wanted!r} on standard output: {self.shell.stdout()[-500:]!r}; "
                 f"stderr: {self.shell.stderr()[-1000:]}")

    def events(self, count):
        found = wait_for(lambda: (lambda got: got if len(got) >= count else None)(self.server.reports("event")),
                         message=lambda: f"{count} events; got {self.server.reports('event')}")
        return sorted(found, key=lambda event: int(event["seq"]))

    def test_payloads_arrive_unchanged(self):
        cases = [
            # name, payload as emitted, what the subscriber gets (JSON text, type)
            ("activity", {"type": 0, "name": AWKWARD}, compact({"name": AWKWARD, "type": 0}), "object"),
            ("activity", None, "null", "object"),
            ("update-status", {"state": "checking"}, '{"state":"checking"}', "object"),
            ("update-status", {"version": "1.2.3", "state": "downloading", "percent": 40, "message": "m\u00fc"},
             '{"message":"m\u00fc","percent":40,"state":"downloading","version":"1.2.3"}', "object"),
            ("ptt", True, "true", "boolean"),
            ("ptt", False, "false", "boolean"),
        ]
        for name, payload, _, _ in cases:
            self.emit(name, payload)
        got = self.events(len(cases))
        self.assertEqual([(e["name"], e["json"], e["type"]) for e in got],
                         [(name, text, kind) for name, _, text, kind in cases])
        self.assertEqual(json.loads(got[0]["json"])["name"], AWKWARD)
        holds_for(lambda: len(self.server.reports("event")) == len(cases), QUIET_PERIOD,
                  message=lambda: f"no further events: {self.server.reports('event')}")
        self.assertNotIn("before the window", json.dumps(self.server.reports("event")))
        self.assertIn("emitted before the window\n", self.shell.stdout())

    def test_events_from_one_thread_keep_their_order(self):
        names = [f"game {n}" for n in range(30)]
        for name in names:
            self.shell.write_line(json.dumps(["activity", {"name": name, "type": 0}]))
        self.lines += len(names)
        got = self.events(len(names))
        self.assertEqual([json.loads(e["json"])["name"] for e in got], names)

    def test_an_about_page_in_the_window_hears_nothing(self):
        # A popup of the page's origin sends the window to about:blank and
        # watches it there: that document, of the server's origin but at an
        # address that may call no command, has the bridge's objects. (The
        # window's page takes the command too, and fails: it has no opener.)
        self.server.page("/watcher", probe_page())
        watcher = self.server.url("/watcher")
        command = self.server.send("popup", url=watcher)
        self.server.wait_for_report("ready", id=command)
        self.session.click(self.window.id, self.window.width // 2, self.window.height // 2)
        self.server.wait_for_report("load", href=watcher)
        subscribe = ("new Promise((resolve) => { opener.location.href = 'about:blank'; const look = () => { "
                     "try { if (opener.location.href === 'about:blank' && opener.dravDesktop) return resolve("
                     "opener.dravDesktop.onActivity((payload) => report('heard', {json: JSON.stringify(payload)})) "
                     "&& 'subscribed'); } catch (error) {} setTimeout(look, 50); }; look(); })")
        got = self.server.wait_for_report("answer", id=self.server.send("evaluate", expr=subscribe), href=watcher)
        self.assertEqual((got["outcome"], got.get("json")), ("resolved", '"subscribed"'), got)

        self.emit("activity", {"name": "nobody hears this", "type": 0})
        holds_for(lambda: self.server.reports("heard") == [], QUIET_PERIOD,
                  message=lambda: f"nothing heard: {self.server.reports('heard')}")

    def test_an_event_with_no_main_window_does_nothing(self):
        # A popup keeps the program running once the main window has closed.
        command = self.server.send("popup")
        self.server.wait_for_report("ready", id=command)
        self.session.click(self.window.id, self.window.width // 2, self.window.height // 2)
        wait_for(lambda: len(self.session.windows_of(self.shell)) == 2, message="the popup's window")
        self.session.request_close(self.window.id)
        wait_for(lambda: self.window.id not in self.session.windows_of(self.shell, visible_only=False),
                 message="the main window to close")

        self.emit("activity", {"name": "nobody sees this", "type": 0})
        self.emit("ptt", True)
        holds_for(self.shell.running, QUIET_PERIOD,
                  message=lambda: f"the program to keep running; it ended ({self.shell.returncode}): "
                  f"{self.shell.stderr()[-1000:]}")
        self.assertEqual(self.server.reports("event"), [])


if __name__ == "__main__":
    unittest.main()
