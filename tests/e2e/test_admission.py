"""Which pages reach the shell's commands.

Pages of the chosen chat server (the built-in default, or one on localhost)
in the main window reach the shell's commands but not the two connect
commands; the local connect page reaches those two. A popup gets no command
bridge at all, and a frame of another origin inside the server's page cannot
use the page's bridge, nor speak to the native side in its stead.
"""

import json
import unittest

from harness import QUIET_PERIOD, ShellTest, WaitTimeout, default_port, holds_for, probe_page, wait_for

# A valid call of each command that the server's pages may make, with the
# answer it gives on a fresh program with default settings. refresh and
# change_server come last and separately: they take the page away.
ADMITTED = [
    ("window_control", {"action": "none"}, '{"maximized":false}'),
    ("get_settings", {}, None),
    ("set_performance", {"value": {}}, '{"ok":true,"restartRequired":false}'),
    ("plugin:app|name", {}, None),
]
REFUSED = [
    ("connect_info", {}),
    ("connect_set_server", {"input": "http://127.0.0.1:1"}),
]


def invoke(command, args):
    return f"window.__dravIpc.invoke({json.dumps(command)}, {json.dumps(args)})"


def submit_connect_page(session, server):
    """Presses Enter on the connect page (its field has the focus) until the
    server sees the probe that connect_set_server makes; returns that request.

    The page fills its field from connect_info a moment after it shows;
    Enter before that submits nothing (the field is required)."""
    def probe():
        return next((r for r in server.seen() if r.path == "/api/instance"), None)

    def pressed():
        done = session.xtool(["xdotool", "key", "Return"])
        if done.returncode != 0:
            raise AssertionError(f"xdotool key failed: {done.stderr.strip()}")
        try:
            return wait_for(probe, timeout=1.0)
        except WaitTimeout:
            return None
    return wait_for(pressed, message=lambda: f"the connect page's probe after Enter; {server.describe()}")


def refusal(command, page):
    return f'command {command} not allowed on window "main", URL {page}'


class ServerPageAdmissionTest(ShellTest):
    # The connect page's field gets the keyboard focus from the window manager.
    window_manager = True

    def test_server_pages_in_main_reach_the_shell_commands_but_not_the_connect_commands(self):
        self.default = self.session.default_server(page=probe_page())
        self.default.page("/api/instance", '{"name": "default"}', "application/json")
        localhost = self.session.server(name="localhost server")
        localhost.page("/channels/@me", probe_page())
        cases = [
            ("default server", self.default, None, f"http://127.0.0.1:{default_port()}"),
            # Resolves to the server's 127.0.0.1.
            ("localhost", localhost, f"http://localhost:{localhost.port}", f"http://localhost:{localhost.port}"),
        ]
        for name, server, stored, origin in cases:
            with self.case(name):
                self.default.reset()
                server.reset()
                self.session.write_settings({} if stored is None else {"serverUrl": stored})
                self.check_server_page(server, origin)

    def check_server_page(self, server, origin):
        shell = self.session.launch()
        self.session.wait_main_window(shell)
        page = origin + "/channels/@me"
        first = server.wait_for_report("load")
        self.assertEqual(first["href"], page)

        for command, args, answer in ADMITTED:
            with self.subTest(command=command):
                got = server.evaluate(invoke(command, args))
                self.assertEqual(got["outcome"], "resolved", got)
                if answer is not None:
                    self.assertEqual(got["json"], answer)
        for command, args in REFUSED:
            with self.subTest(command=command):
                got = server.evaluate(invoke(command, args))
                self.assertEqual((got["outcome"], got.get("error")), ("rejected", refusal(command, page)))

        # refresh: answered null, and the page loads again.
        got = server.evaluate(invoke("refresh", {}))
        self.assertEqual((got["outcome"], got.get("json")), ("resolved", "null"), got)
        wait_for(lambda: len(server.reports("load")) == 2, message=lambda: f"a second load: {server.reports('load')}")
        again = server.reports("load")[1]
        self.assertNotEqual(again["token"], first["token"], "the same page answered again")

        # change_server: answered null; the address is given up and the
        # window shows the connect page: its field holds the built-in
        # server (from connect_info), and Enter connects to it.
        server.reset()
        self.default.reset()
        got = server.evaluate(invoke("change_server", {}))
        self.assertEqual((got["outcome"], got.get("json")), ("resolved", "null"), got)
        wait_for(lambda: self.stored_server() == "",
                 message=lambda: f"serverUrl to be emptied; settings: {self.session.read_settings()}")
        holds_for(lambda: not server.reports("load"), QUIET_PERIOD,
                  message=lambda: f"no page load at {server.name}: {server.reports('load')}")

        probe = submit_connect_page(self.session, self.default)
        self.assertEqual(probe.method, "GET")
        loaded = self.default.wait_for_report("load")
        self.assertEqual(loaded["href"], f"http://127.0.0.1:{default_port()}/channels/@me")
        self.assertEqual(self.stored_server(), f"http://127.0.0.1:{default_port()}")

    def stored_server(self):
        text = self.session.read_settings()
        return json.loads(text).get("serverUrl") if text else None

    def test_calls_are_judged_by_the_address_the_page_has_moved_to(self):
        """The page's address is read once per change, not per call: a call
        right after the page moves within its document (history.pushState)
        is judged, and a refusal named, by the new address."""
        server = self.session.default_server(page=probe_page())
        shell = self.session.launch()
        self.session.wait_main_window(shell)
        server.wait_for_report("load")
        origin = f"http://127.0.0.1:{default_port()}"
        for path in ["/channels/42?tab=1#end", "/channels/@me/7"]:
            with self.subTest(path=path):
                moved = f'history.pushState(null, "", {json.dumps(path)})'
                got = server.evaluate(f"({moved}, {invoke('connect_info', {})})")
                self.assertEqual((got["outcome"], got.get("error")), ("rejected", refusal("connect_info", origin + path)))
                got = server.evaluate(invoke("window_control", {"action": "none"}))
                self.assertEqual((got["outcome"], got.get("json")), ("resolved", '{"maximized":false}'), got)


class LocalPageAdmissionTest(ShellTest):
    window_manager = True

    def test_the_connect_page_takes_the_stored_address_from_connect_info_and_connects_with_it(self):
        # A leading no-break space: the URL parser keeps it, so the address
        # does not parse and the connect page shows; connect_set_server
        # trims it as white space.
        stored = self.session.server(name="stored server")
        stored.page("/channels/@me", probe_page())
        stored.page("/api/instance", '{"name": "stored"}', "application/json")
        default = self.session.default_server(page=probe_page())
        self.session.write_settings({"serverUrl": "\u00a0" + stored.origin})
        shell = self.session.launch()
        self.session.wait_main_window(shell)

        submit_connect_page(self.session, stored)
        self.assertEqual(stored.wait_for_report("load")["href"], stored.url("/channels/@me"))
        wait_for(lambda: json.loads(self.session.read_settings())["serverUrl"] == stored.origin,
                 message=lambda: f"{stored.origin} in the settings file: {self.session.read_settings()}")
        self.assertEqual(default.seen(), [], "the built-in server was asked")

        # The server just chosen is granted at once: its page reaches the
        # shell's commands but not the connect commands.
        got = stored.evaluate(invoke("get_settings", {}))
        self.assertEqual(got["outcome"], "resolved", got)
        self.assertEqual(json.loads(got["json"])["serverUrl"], stored.origin)
        got = stored.evaluate(invoke("connect_info", {}))
        self.assertEqual((got["outcome"], got.get("error")),
                         ("rejected", refusal("connect_info", stored.url("/channels/@me"))))


# The popup: opened on a click (the engine blocks script popups), then looked
# at through its window object, which about:blank shares with its opener.
# Then the popup goes to a page of the server's origin (the only other one it
# may load), which looks at itself.
# "handler" is the web channel's transport, the way to the native side.
POPUP_PAGE = probe_page(body="""<script>
"use strict";
function look(w) {
  return {
    ipc: typeof w.__dravIpc,
    desktop: typeof w.dravDesktop,
    local: typeof w.dravLocal,
    emit: typeof w.__dravEmit,
    handler: typeof (w.qt && w.qt.webChannelTransport),
  };
}
let popup = null;
window.probeActions = {
  popup(command, report) {
    const button = document.createElement("button");
    button.textContent = "open a popup";
    button.onclick = () => {
      popup = window.open("about:blank");
      if (!popup) return report("popup", {id: command.id, when: "opened", json: "null"});
      report("popup", {id: command.id, when: "opened", json: JSON.stringify(look(popup))});
      setTimeout(() => {
        report("popup", {id: command.id, when: "later", json: JSON.stringify(look(popup))});
      }, 1000);
    };
    cover(button, command.id);
  },
  popup_to(command, report) {
    popup.location.href = command.url;
  },
};
</script>""")

# Reports what a page sees of the bridge, to the server it came from; then
# offers itself a port as the platform would, and tries a command through
# whatever bridge that gave it.
LOOKING_PAGE = """<!doctype html><meta charset="utf-8"><title>looking</title><script>
"use strict";
const report = (extra) => fetch("/report?" + new URLSearchParams(extra));
report({kind: "looked", json: JSON.stringify({
  ipc: typeof window.__dravIpc, desktop: typeof window.dravDesktop, local: typeof window.dravLocal,
  emit: typeof window.__dravEmit, handler: typeof (window.qt && window.qt.webChannelTransport)})});
(async () => {
  const channel = new MessageChannel();
  let heard = "nothing";
  channel.port1.onmessage = ({data}) => { heard = String(data); };
  window.postMessage("__drav_ipc_port__", "*", [channel.port2]);
  channel.port1.postMessage(JSON.stringify({kind: "invoke", id: 1, cmd: "get_settings", args: {}}));
  await new Promise((resolve) => setTimeout(resolve, 1000));
  report({kind: "tried", ipc: typeof window.__dravIpc, heard});
})();
</script>"""

# A popup has no bridge objects and no way to the native side.
NO_BRIDGE = {"ipc": "undefined", "desktop": "undefined", "local": "undefined", "emit": "undefined",
             "handler": "undefined"}


class PopupTest(ShellTest):
    def test_a_popup_has_no_command_bridge(self):
        server = self.session.default_server(page=POPUP_PAGE)
        server.page("/looking", LOOKING_PAGE)
        shell = self.session.launch()
        window = self.session.wait_main_window(shell)
        server.wait_for_report("load")
        # The opener itself is equipped.
        got = server.evaluate("[typeof window.__dravIpc, typeof window.dravDesktop, typeof window.__dravEmit]")
        self.assertEqual(got["json"], '["object","object","function"]')

        command = server.send("popup")
        server.wait_for_report("ready", id=command)
        self.session.click(window.id, window.width // 2, window.height // 2)
        for when in ("opened", "later"):
            report = server.wait_for_report("popup", id=command, when=when)
            with self.subTest("about:blank", when=when):
                self.assertEqual(json.loads(report["json"]), NO_BRIDGE)
        wait_for(lambda: len(self.session.windows_of(shell)) == 2, message="the popup's window")

        server.send("popup_to", url=server.url("/looking"))
        with self.subTest("a page of the server's origin in the popup"):
            self.assertEqual(json.loads(server.wait_for_report("looked")["json"]), NO_BRIDGE)
        with self.subTest("the popup's own port and call"):
            tried = server.wait_for_report("tried")
            self.assertEqual((tried["ipc"], tried["heard"]), ("undefined", "nothing"), tried)

        # The main window's own bridge is untouched.
        got = server.evaluate(invoke("window_control", {"action": "none"}))
        self.assertEqual((got["outcome"], got.get("json")), ("resolved", '{"maximized":false}'), got)


# A frame of another origin in the server's page. It has no bridge of its
# own and no way to the native side; it offers the top document ports of its
# own, as the platform hands its bridge one, sends calls over them and
# reports whether anything ever answered.
FRAME_PAGE = """<!doctype html><meta charset="utf-8"><title>frame</title><script>
"use strict";
function report(kind, extra) {
  return fetch("/report?" + new URLSearchParams(Object.assign({kind}, extra)), {cache: "no-store"}).catch(() => {});
}
let parentIpc;
try { parentIpc = typeof window.parent.__dravIpc; } catch (error) { parentIpc = "threw " + error.name; }
report("frame", {json: JSON.stringify({
  ipc: typeof window.__dravIpc, desktop: typeof window.dravDesktop, local: typeof window.dravLocal,
  emit: typeof window.__dravEmit, handler: typeof (window.qt && window.qt.webChannelTransport), parentIpc})});
const attempts = [
  ["get_settings", {kind: "invoke", id: 1, cmd: "get_settings", args: {}}],
  ["change_server", {kind: "invoke", id: 2, cmd: "change_server", args: {}}],
  ["refresh", {kind: "invoke", id: 3, cmd: "refresh", args: {}}],
  ["callback", {kind: "callback", id: 1, alive: true}],
];
(async () => {
  for (const [name, message] of attempts) {
    const channel = new MessageChannel();
    let heard = "nothing";
    channel.port1.onmessage = ({data}) => { heard = JSON.stringify(data); };
    window.parent.postMessage("__drav_ipc_port__", "*", [channel.port2]);
    channel.port1.postMessage(JSON.stringify(message));
    await new Promise((resolve) => setTimeout(resolve, 500));
    await report("attempt", {name, heard});
  }
  report("attempts done", {});
})();
</script>"""

FRAMED_PAGE_BODY = '<iframe id="frame" src="FRAME" style="width:400px;height:300px"></iframe>'


class CrossOriginFrameTest(ShellTest):
    def test_a_frame_of_another_origin_cannot_reach_the_commands(self):
        other = self.session.server(host="127.0.0.2", name="frame server")
        other.page("/frame", FRAME_PAGE)
        server = self.session.default_server(page=probe_page(body=FRAMED_PAGE_BODY.replace("FRAME", other.url("/frame"))))
        self.session.write_settings({"closeToTray": True})
        settings_before = self.session.read_settings()
        shell = self.session.launch()
        self.session.wait_main_window(shell)
        token = server.wait_for_report("load")["token"]

        frame = other.wait_for_report("frame")
        self.assertEqual(json.loads(frame["json"]),
                         {"ipc": "undefined", "desktop": "undefined", "local": "undefined", "emit": "undefined",
                          "handler": "undefined", "parentIpc": "threw SecurityError"})
        other.wait_for_report("attempts done")
        attempts = other.reports("attempt")
        self.assertEqual(len(attempts), 4, attempts)
        for attempt in attempts:
            with self.subTest(attempt["name"]):
                self.assertEqual(attempt["heard"], "nothing", attempt)

        # Nothing happened: no reload, no change of server, and the top
        # frame's own bridge still works.
        holds_for(lambda: len(server.reports("load")) == 1, QUIET_PERIOD,
                  message=lambda: f"one page load; loads: {server.reports('load')}")
        self.assertEqual(self.session.read_settings(), settings_before)
        got = server.evaluate("window.dravDesktop.getSettings()")
        self.assertEqual(got["outcome"], "resolved", got)
        self.assertEqual(got["token"], token)
        self.assertEqual(json.loads(got["json"])["serverUrl"], f"http://127.0.0.1:{default_port()}")


class ArgumentLimitTest(ShellTest):
    """Arguments far beyond any command's are refused before they are read,
    and a page that may not call a command is refused before that."""

    def test_oversized_and_deep_arguments_are_refused_and_the_bridge_goes_on(self):
        server = self.session.default_server(page=probe_page())
        shell = self.session.launch()
        self.session.wait_main_window(shell)
        page = server.wait_for_report("load")["href"]
        deep = "(() => { let v = 1; for (let i = 0; i < 200; i++) v = [v]; return v; })()"
        big = "'x'.repeat(2 * 1024 * 1024)"
        cases = [
            ("too large", f"window.__dravIpc.invoke('get_settings', {{pad: {big}}})",
             "the call's arguments are too large"),
            ("too deep", f"window.__dravIpc.invoke('get_settings', {{pad: {deep}}})",
             "the call's arguments are nested too deeply"),
            ("refused before its arguments", f"window.__dravIpc.invoke('connect_info', {{pad: {deep}}})",
             refusal("connect_info", page)),
        ]
        for name, expr, error in cases:
            with self.subTest(name):
                got = server.evaluate(expr)
                self.assertEqual((got["outcome"], got.get("error")), ("rejected", error), got)
        got = server.evaluate("window.dravDesktop.getSettings()")
        self.assertEqual(got["outcome"], "resolved", got)


if __name__ == "__main__":
    unittest.main()
