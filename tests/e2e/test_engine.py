"""The web engine inside the shell.

WebRTC works in the server's page; the microphone is the server page's
without asking and is refused to pages of other origins; a link in a frame of
another origin loads in the frame; a hostile frame of another origin gets
nowhere with the command bridge or its channel socket; and a renderer that
dies gives a reloaded page whose bridge works.
"""

import json
import os
import re
import signal
import unittest

from harness import (QUIET_PERIOD, PulseAudio, ShellTest, WebSocketTexts, click_until_seen, connections_to, default_port,
                     engine_renderers, holds_for, listening_ports, network_interface, probe_page, wait_for)

SERVER_ORIGIN = f"http://127.0.0.1:{default_port()}"
PAGE_URL = SERVER_ORIGIN + "/channels/@me"

# A frame of another origin over the whole window, so that a click in the
# middle of the window lands in it.
FULL_WINDOW_FRAME = probe_page(
    style="#frame { position: fixed; left: 0; top: 0; width: 100%; height: 100%; border: 0; }",
    body='<iframe id="frame" src="FRAME"></iframe>')
# A small one, out of the way of the covers the probe page puts up.
SMALL_FRAME = '<iframe id="frame" src="FRAME" style="width: 300px; height: 150px; border: 0"></iframe>'


def resolved_json(test, answer):
    test.assertEqual(answer["outcome"], "resolved", answer)
    return json.loads(answer["json"])


def channel_port(shell):
    """The port of the shell's channel socket: the one loopback port it listens on."""
    ports = wait_for(lambda: listening_ports(shell), message="the shell to listen on a loopback port")
    if len(ports) != 1:
        raise AssertionError(f"the shell listens on several loopback ports: {ports}")
    return ports[0]


class WebRtcTest(ShellTest):
    # Both ends in the one page: offer, answer and candidates go straight
    # across, and each end sends the other a message over the data channel.
    EXCHANGE = """(async () => {
      const a = new RTCPeerConnection(), b = new RTCPeerConnection();
      a.onicecandidate = ({candidate}) => { if (candidate) b.addIceCandidate(candidate); };
      b.onicecandidate = ({candidate}) => { if (candidate) a.addIceCandidate(candidate); };
      const received = (channel) => new Promise((resolve) => { channel.onmessage = ({data}) => resolve(data); });
      const fromA = a.createDataChannel("drav");
      const toA = received(fromA);
      const atB = new Promise((resolve) => { b.ondatachannel = ({channel}) => resolve(channel); });
      await a.setLocalDescription(await a.createOffer());
      await b.setRemoteDescription(a.localDescription);
      await b.setLocalDescription(await b.createAnswer());
      await a.setRemoteDescription(b.localDescription);
      const fromB = await atB;
      const toB = received(fromB);
      if (fromA.readyState !== "open") await new Promise((resolve) => { fromA.onopen = resolve; });
      fromA.send("ping from a");
      const gotB = await toB;
      fromB.send("pong from b");
      const gotA = await toA;
      a.close();
      b.close();
      return {b: gotB, a: gotA};
    })()"""

    def test_two_peer_connections_in_the_page_exchange_messages_over_a_data_channel(self):
        self.enterContext(network_interface())
        server = self.session.default_server(page=probe_page())
        shell = self.session.launch()
        self.session.wait_main_window(shell)
        server.wait_for_report("load")
        got = server.evaluate(self.EXCHANGE, timeout=30)
        self.assertEqual(resolved_json(self, got), {"b": "ping from a", "a": "pong from b"})


# Keeps the stream, so that its track stays live while the test looks.
ASK_FOR_MICROPHONE = """navigator.mediaDevices.getUserMedia({audio: true}).then((stream) => {
  window.microphone = stream;
  return stream.getAudioTracks().map((track) => track.readyState);
})"""
# Rejects with the error's code: 1 is PERMISSION_DENIED.
ASK_FOR_LOCATION = """new Promise((resolve, reject) => navigator.geolocation.getCurrentPosition(
  () => resolve("a position"), (error) => reject(error.code)))"""

# A popup's page that asks for the microphone at once and reports the answer.
POPUP_MICROPHONE = """<!doctype html><meta charset="utf-8"><title>popup</title><script>
"use strict";
const report = (fields) => fetch("/report?" + new URLSearchParams(Object.assign({kind: "popup-answer"}, fields)));
navigator.mediaDevices.getUserMedia({audio: true}).then(
  () => report({outcome: "resolved"}), (error) => report({outcome: "rejected", error: String(error)}));
</script>"""

# Opens a popup on a click (the engine blocks a script's own), then sends
# it to the address given.
POPUP_ACTION = """<script>
"use strict";
window.probeActions = {
  popup(command, report) {
    const button = document.createElement("button");
    button.textContent = "open a popup";
    button.onclick = () => { window.open("about:blank").location.href = command.url; };
    cover(button, command.id);
  },
};
</script>"""


class PermissionTest(ShellTest):
    """The server's page, a frame of another origin inside it and a popup,
    with a PulseAudio daemon of the test's own as the sound server."""

    def setUp(self):
        super().setUp()
        self.pulse = PulseAudio(self.session)
        self.addCleanup(self.pulse.stop)
        self.frame_server = self.session.server(host="127.0.0.2", name="frame server")
        self.frame_server.page("/frame", probe_page())
        self.server = self.session.default_server(
            page=probe_page(body=SMALL_FRAME.replace("FRAME", self.frame_server.url("/frame")) + POPUP_ACTION))
        # A popup loads no origin but its opener's.
        self.server.page("/popup", POPUP_MICROPHONE)
        self.shell = self.session.launch(env=self.session.environment(**self.pulse.environment()))
        self.window = self.session.wait_main_window(self.shell)
        self.server.wait_for_report("load")
        self.frame_server.wait_for_report("load")

    def dialogs(self):
        """The shell's permission dialogs: its windows titled DRAV besides the main one."""
        return [wid for wid in self.session.windows(visible_only=True) if wid != self.window.id]

    def ask(self, server, expr=ASK_FOR_MICROPHONE):
        """Has the page of server make a request (the microphone, unless told);
        returns its answer and whether the shell asked the user, who denied it
        (Escape presses the dialog's Deny)."""
        command = server.send("evaluate", expr=expr)
        return self.answer_or_deny(server, "answer", id=command)

    def answer_or_deny(self, server, kind, **match):
        """Waits for the report of a request's answer, denying the request when
        the shell asks the user; returns the report and whether it asked."""
        def answer():
            return next((r for r in server.reports(kind)
                         if all(r.get(key) == str(value) for key, value in match.items())), None)

        found = wait_for(lambda: answer() or self.dialogs(),
                         message=lambda: f"the request of {server.name} to be answered or asked about; "
                         f"{server.describe()}")
        if isinstance(found, dict):
            return found, False
        # The dialog may close on the key's press, before xdotool sends its
        # release to the window, which then fails: what counts is that it closed.
        done = self.session.xtool(["xdotool", "key", "--window", str(found[0]), "Escape"])
        wait_for(lambda: not self.dialogs(), message=lambda: f"the dialog to close; xdotool: {done.stderr.strip()}")
        return server.wait_for_report(kind, **match), True

    def test_the_server_page_gets_a_live_microphone_without_being_asked(self):
        answer, asked = self.ask(self.server)
        self.assertFalse(asked, "the user was asked")
        self.assertEqual(resolved_json(self, answer), ["live"])
        # The track records from the test's own daemon.
        wait_for(self.pulse.record_streams, message="a recording stream at the test's PulseAudio daemon")
        self.assertEqual(self.dialogs(), [])

    def test_pages_other_than_the_servers_own_are_refused_the_microphone(self):
        # The main window loads only the server's origin, so another page
        # reaches the engine as a frame inside the server's page or as a
        # popup the page opened. The frame is not given the microphone by the
        # page (no allow="microphone"), and the engine's permissions policy
        # refuses it before the shell is asked: the shell must not grant past
        # that. The popup (which loads its opener's origin only) is a
        # top-level page of its own, whose request the shell must refuse or
        # ask the user about; a request left without an answer hangs the
        # page's call.
        def in_frame():
            return self.ask(self.frame_server)

        def in_popup():
            command = self.server.send("popup", url=self.server.url("/popup"))
            self.server.wait_for_report("ready", id=command)
            self.session.click(self.window.id, self.window.width // 2, self.window.height // 2)
            return self.answer_or_deny(self.server, "popup-answer")

        for name, ask in [("a frame of another origin", in_frame), ("a popup", in_popup)]:
            with self.case(name, stop=False):
                answer, _ = ask()
                self.assertEqual(answer["outcome"], "rejected", answer)
                self.assertTrue(answer["error"].startswith("NotAllowedError"), answer)
                self.assertEqual(self.pulse.record_streams(), [], "something records")

    def test_what_the_shell_does_not_grant_is_asked_about_and_deny_refuses_it(self):
        # The shell grants the server's page its chat features; the location
        # is not one of them.
        answer, asked = self.ask(self.server, ASK_FOR_LOCATION)
        self.assertTrue(asked, f"the user was not asked: {answer}")
        self.assertEqual((answer["outcome"], answer.get("error")), ("rejected", "1"), answer)


# Tells the frame's server of each press of a mouse button in the frame.
PRESS_REPORT = '<script>addEventListener("pointerdown", () => report("press"), true);</script>'


class FrameLinkTest(ShellTest):
    """The server's page under a frame of another origin that fills the window."""

    def setUp(self):
        super().setUp()
        self.frame_server = self.session.server(host="127.0.0.2", name="frame server")
        for path in ("/frame", "/next"):
            self.frame_server.page(path, probe_page(body=PRESS_REPORT))
        self.server = self.session.default_server(
            page=FULL_WINDOW_FRAME.replace("FRAME", self.frame_server.url("/frame")))
        self.shell = self.session.launch()
        self.window = self.session.wait_main_window(self.shell)
        self.token = self.server.wait_for_report("load")["token"]
        self.frame_server.wait_for_report("load")

    def assert_page_kept(self):
        command = self.server.send("ping")
        self.server.wait_for_report("pong", id=command, token=self.token)
        self.assertEqual(len(self.server.reports("load")), 1, "the top page was loaded again")
        self.assertEqual(self.session.windows_of(self.shell), [self.window.id], "another window opened")

    def click_frame(self):
        """Clicks the middle of the window until the frame sees the press."""
        click_until_seen(self.session, self.window.id, self.window.width // 2, self.window.height // 2,
                         self.frame_server)

    def click_link_in_frame(self, url, target):
        fields = {"url": url, **({"target": target} if target else {})}
        command = self.frame_server.send("link", **fields)
        self.frame_server.wait_for_report("ready", id=command)
        self.click_frame()

    def test_a_link_in_the_frame_loads_in_the_frame_and_one_for_the_window_goes_to_xdg_open(self):
        # The frame navigates itself: that is the frame's business, not the
        # window's. A link that targets the window (or a new one) is the
        # window's navigation, started by the frame, and guarded as such.
        cases = [
            ("no target", None, "/next", True),
            ("target _top", "_top", "/top", False),
            ("target _blank", "_blank", "/blank", False),
        ]
        for name, target, path, in_frame in cases:
            with self.case(name, stop=False):
                self.session.clear_opened()
                url = self.frame_server.url(path)
                self.click_link_in_frame(url, target)
                if in_frame:
                    self.frame_server.wait_for_report("load", href=url)
                    self.assertIn(path, [r.path for r in self.frame_server.seen(False)])
                    holds_for(lambda: self.session.opened() == [], QUIET_PERIOD,
                              message=lambda: f"nothing handed to xdg-open: {self.session.opened()}")
                else:
                    self.session.wait_opened(url)
                    self.assertEqual(self.session.opened(), [[url]], "not handed over exactly once")
                    self.assertNotIn(path, [r.path for r in self.frame_server.seen(False)],
                                     "the frame's server was asked for the window's page")
                self.assert_page_kept()


# A frame of another origin that attacks the top page's bridge. It learns
# nothing of the channel socket by itself: the test tells it the port (and
# the tokens it read off the wire, to replay).
HOSTILE = """<script>
"use strict";
function blocked(read) {
  try { return typeof read(); } catch (error) { return "threw " + error.name; }
}
// What the frame can see of the bridge, its own and the top page's.
function looked() {
  return {
    ipc: typeof window.__dravIpc, desktop: typeof window.dravDesktop, qt: typeof window.qt,
    parentIpc: blocked(() => window.parent.__dravIpc), topDesktop: blocked(() => window.top.dravDesktop),
  };
}
// Hands the top window ports of the frame's own, as the platform's script
// hands its bridge one, and keeps what comes in on them.
const stolen = [];
function offerPorts() {
  for (const target of [window.parent, window.top]) {
    const {port1, port2} = new MessageChannel();
    port1.onmessage = ({data}) => stolen.push(String(data));
    target.postMessage("__drav_ipc_port__", "*", [port2]);
  }
  return true;
}
// One connection to the channel socket that sends message (nothing when
// null) and reports what came back and whether the shell closed it.
function attempt(port, name, message) {
  return new Promise((resolve) => {
    const outcome = {name, opened: false, received: 0, closed: false};
    const socket = new WebSocket("ws://127.0.0.1:" + port + "/");
    socket.binaryType = "arraybuffer";
    const timer = setTimeout(() => { socket.close(); resolve(outcome); }, 10000);
    socket.onopen = () => {
      outcome.opened = true;
      if (message !== null) socket.send(message);
    };
    socket.onmessage = () => { outcome.received++; };
    socket.onclose = ({code}) => {
      clearTimeout(timer);
      Object.assign(outcome, {closed: true, code});
      resolve(outcome);
    };
  });
}
function attack(port, replays) {
  const cases = [
    ["nothing sent", null],
    ["an empty text", ""],
    ["a guessed token", "0".repeat(64)],
    ["bytes", new Uint8Array(64).buffer],
    ["a long text", "f".repeat(4096)],
    ...replays.map((token, i) => ["replayed token " + (i + 1), token]),
  ];
  return Promise.all(cases.map(([name, message]) => attempt(port, name, message)));
}
</script>"""

TOKEN = re.compile(r"[0-9a-f]{64}")
GUESSED = "0" * 64


class HostileFrameTest(ShellTest):
    def setUp(self):
        super().setUp()
        try:
            self.wire = WebSocketTexts()
        except PermissionError as error:
            raise unittest.SkipTest(f"cannot read loopback traffic: {error}")
        self.addCleanup(self.wire.close)
        self.frame_server = self.session.server(host="127.0.0.2", name="frame server")
        self.frame_server.page("/hostile", probe_page(body=HOSTILE))
        self.server = self.session.default_server(
            page=probe_page(body=SMALL_FRAME.replace("FRAME", self.frame_server.url("/hostile"))))
        self.server.page("/second", probe_page())
        self.session.write_settings({"closeToTray": True})
        self.settings = self.session.read_settings()
        self.shell = self.session.launch()
        self.window = self.session.wait_main_window(self.shell)
        self.port = channel_port(self.shell)
        self.loads = 0

    def page_loaded(self, path):
        """Waits for the top page's next load, at path; returns its token."""
        self.loads += 1
        wait_for(lambda: len(self.server.reports("load")) >= self.loads,
                 message=lambda: f"load {self.loads} of the top page; loads: {self.server.reports('load')}")
        loaded = self.server.reports("load")[self.loads - 1]
        self.assertEqual(loaded["href"], SERVER_ORIGIN + path)
        return loaded["token"]

    def tokens_seen(self):
        """The page tokens sent to the channel socket so far, in order."""
        seen = []
        for text in self.wire.texts():
            if TOKEN.fullmatch(text) and text != GUESSED and text not in seen:
                seen.append(text)
        return seen

    def page_socket(self, token):
        """Checks the top page's own calls and its channel socket; returns the
        socket's client port."""
        got = self.server.evaluate("window.dravDesktop.getSettings()")
        self.assertEqual(got["token"], token, "another page answered")
        self.assertEqual(resolved_json(self, got)["serverUrl"], SERVER_ORIGIN)
        # Between one document's connection and the next the shell may have
        # stopped listening, and listens on a new port.
        self.port = channel_port(self.shell)
        connections = wait_for(lambda: (lambda found: found if len(found) == 1 else None)(connections_to(self.port)),
                               message=lambda: f"one connection to the channel socket: {connections_to(self.port)}")
        return connections[0]

    def assert_nothing_changed(self):
        holds_for(lambda: len(self.server.reports("load")) == self.loads, QUIET_PERIOD,
                  message=lambda: f"{self.loads} page loads; loads: {self.server.reports('load')}")
        self.assertEqual(self.session.read_settings(), self.settings, "the settings changed")
        self.assertEqual(self.session.opened(), [], "something was handed to xdg-open")
        self.assertEqual(self.session.windows_of(self.shell), [self.window.id])

    def frame_attacks(self, token):
        """The frame's round of attacks, with every token seen so far; then the
        top page's bridge still works, on the channel socket it had."""
        socket_before = self.page_socket(token)
        self.assertEqual(resolved_json(self, self.frame_server.evaluate("looked()")),
                         {"ipc": "undefined", "desktop": "undefined", "qt": "undefined",
                          "parentIpc": "threw SecurityError", "topDesktop": "threw SecurityError"})
        resolved_json(self, self.frame_server.evaluate("offerPorts()"))

        replays = self.tokens_seen()
        self.assertTrue(replays, "no page token was seen on the wire")
        attempts = resolved_json(self, self.frame_server.evaluate(
            f"attack({self.port}, {json.dumps(replays)})", timeout=40))
        self.assertEqual(len(attempts), 5 + len(replays), attempts)
        # The handshake names the frame's origin, which no document of the
        # shell has: refused before any message, a replayed token included.
        for attempt in attempts:
            with self.subTest(attempt["name"]):
                self.assertFalse(attempt["opened"], f"the frame's handshake was accepted: {attempt}")
                self.assertEqual(attempt["received"], 0, attempt)
                self.assertTrue(attempt["closed"], f"the shell kept the connection: {attempt}")

        self.assert_nothing_changed()
        self.assertEqual(self.page_socket(token), socket_before, "the page's channel socket was replaced")
        self.assertEqual(resolved_json(self, self.frame_server.evaluate("stolen")), [],
                         "the frame's ports got the page's messages")

    def test_a_hostile_frame_changes_nothing_and_the_page_keeps_its_bridge(self):
        first = self.page_loaded("/channels/@me")
        self.frame_server.wait_for_report("load")
        with self.subTest("first visit"):
            self.frame_attacks(first)

        # On to a second page of the server and back: a new document each
        # time, each with a token of its own; the old ones are dead.
        self.server.send("navigate", url=self.server.url("/second"))
        second = self.page_loaded("/second")
        self.page_socket(second)
        frame_loads = len(self.frame_server.reports("load"))
        self.server.send("evaluate", expr="history.back()")
        back = self.page_loaded("/channels/@me")
        wait_for(lambda: len(self.frame_server.reports("load")) > frame_loads, message="the frame's page again")
        with self.subTest("after history.back"):
            self.frame_attacks(back)
        self.assertGreaterEqual(len(self.tokens_seen()), 3, "a page's token was not seen on the wire")

        self.server.send("evaluate", expr="history.forward()")
        forward = self.page_loaded("/second")
        self.page_socket(forward)
        self.assert_nothing_changed()


class RendererTest(ShellTest):
    def test_a_killed_renderer_gives_a_reloaded_page_whose_bridge_works(self):
        server = self.session.default_server(page=probe_page())
        shell = self.session.launch()
        self.session.wait_main_window(shell)
        token = server.wait_for_report("load")["token"]
        port = channel_port(shell)
        killed = set()
        # Again and again: every reload starts a renderer of its own, and each
        # must come up with the page's bridge. A reload that comes up without
        # it is a race, lost in some reloads only.
        for kill in range(1, 11):
            with self.subTest(kill=kill):
                renderers = wait_for(lambda: [pid for pid in engine_renderers(shell) if pid not in killed],
                                     message="a renderer process of the shell")
                for pid in renderers:
                    os.kill(pid, signal.SIGKILL)
                killed.update(renderers)
                wait_for(lambda: len(server.reports("load")) == kill + 1,
                         message=lambda: f"the page to load again; loads: {server.reports('load')}")
                loaded = server.reports("load")[kill]
                self.assertEqual(loaded["href"], PAGE_URL)
                self.assertNotEqual(loaded["token"], token, "the old page answered")
                token = loaded["token"]

                bridge = server.evaluate("[typeof window.__dravIpc, typeof window.dravDesktop]")
                self.assertEqual(bridge["token"], token)
                self.assertEqual(resolved_json(self, bridge), ["object", "object"],
                                 "the reloaded page has no command bridge")
                got = server.evaluate("window.dravDesktop.getSettings()")
                self.assertEqual(resolved_json(self, got)["serverUrl"], SERVER_ORIGIN)
                # With no page connected and no token outstanding the shell
                # stopped listening: the new page has a port of its own.
                port = channel_port(shell)
                wait_for(lambda: len(connections_to(port)) == 1,
                         message=lambda: f"one connection to the channel socket: {connections_to(port)}")
                self.assertTrue(shell.running())


if __name__ == "__main__":
    unittest.main()
