// Tests of the page bridge script (bridge/bridge.js), run in a node:vm context that
// stands in for a page: window === globalThis, a location object and a recording
// command bridge whose invoke promises the test settles itself.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const BRIDGE_PATH = new URL("../../bridge/bridge.js", import.meta.url);
const BRIDGE_BYTES = readFileSync(BRIDGE_PATH);
const BRIDGE_TEXT = BRIDGE_BYTES.toString("utf8");

const INFO = {
  capabilities: {
    autoUpdate: true,
    captureExclusion: true,
    customTitlebar: true,
    gameDetection: true,
    globalPtt: true,
    nativeCapture: true,
    systemAudio: true,
    tray: true,
    windowMaterial: false,
  },
  osBuild: 0,
  platform: "linux",
  version: "0.7.0",
};

const REMOTE = { protocol: "https:", hostname: "chat.example.org" };
const LOCAL = { protocol: "drav-app:", hostname: "local" };

// Rejections nobody handled; the script must swallow the failures it promises to swallow.
const unhandled = [];
process.on("unhandledRejection", (reason) => unhandled.push(reason));

const settle = () => new Promise((resolve) => setImmediate(resolve));

// A command bridge stand-in that records every call.
function makeIpc() {
  const calls = [];
  const callbacks = new Map();
  const removed = [];
  let nextId = 7;
  const ipc = {
    invoke(cmd, args) {
      let resolve;
      let reject;
      const promise = new Promise((res, rej) => {
        resolve = res;
        reject = rej;
      });
      calls.push({ cmd, args, promise, resolve, reject });
      return promise;
    },
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      removed.push(id);
      callbacks.delete(id);
    },
  };
  return { ipc, calls, callbacks, removed };
}

class PageNotification {}

// Runs the bridge in a fresh page stand-in. `setup` runs inside the context first.
function loadPage({ location = REMOTE, info = INFO, ipc = makeIpc(), setup = "", withIpc = true } = {}) {
  const context = vm.createContext({ location, PageNotification });
  const run = (code) => vm.runInContext(code, context);
  run("globalThis.window = globalThis; globalThis.Notification = PageNotification;");
  if (withIpc) context.__dravIpc = ipc.ipc ?? ipc;
  if (setup) run(setup);
  const source = BRIDGE_TEXT.split("__DRAV_INFO__").join(JSON.stringify(info));
  const runBridge = () => vm.runInContext(source, context, { filename: "bridge.js" });
  runBridge();
  return { win: run("globalThis"), run, runBridge, ...ipc };
}

// Own enumerable members of an object from the page's realm, as a plain object here.
const plain = (obj) => ({ ...obj });

describe("file", () => {
  test("is UTF-8 without BOM, with CRLF line ends only", () => {
    assert.notDeepEqual([...BRIDGE_BYTES.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    assert.doesNotThrow(() => new TextDecoder("utf-8", { fatal: true }).decode(BRIDGE_BYTES));
    assert.ok(BRIDGE_TEXT.endsWith("\r\n"));
    assert.doesNotMatch(BRIDGE_TEXT, /[^\r]\n|^\n/, "bare LF");
    assert.doesNotMatch(BRIDGE_TEXT, /\r(?!\n)/, "bare CR");
  });

  test("has a three-line header, then one arrow function called at once", () => {
    const lines = BRIDGE_TEXT.split("\r\n");
    assert.ok(lines.slice(0, 3).every((l) => l.startsWith("//")));
    assert.ok(lines[2].includes("__DRAV_INFO__"));
    const code = lines.slice(3).join("\n").trim();
    assert.ok(code.startsWith("(() => {"));
    assert.ok(code.endsWith("})();"));
  });

  test("holds the placeholder twice: in the header and as the info expression", () => {
    assert.equal(BRIDGE_TEXT.split("__DRAV_INFO__").length - 1, 2);
    const header = BRIDGE_TEXT.split("\r\n").slice(0, 3).join("\n");
    assert.equal(header.split("__DRAV_INFO__").length - 1, 1);
    assert.ok(BRIDGE_TEXT.includes("const info = __DRAV_INFO__;"));
  });

  test("adds no globals besides its window properties", () => {
    const context = vm.createContext({ location: REMOTE });
    vm.runInContext("globalThis.window = globalThis;", context);
    context.__dravIpc = makeIpc().ipc;
    const before = new Set(vm.runInContext("Object.getOwnPropertyNames(globalThis)", context));
    vm.runInContext(BRIDGE_TEXT.split("__DRAV_INFO__").join(JSON.stringify(INFO)), context);
    const after = vm.runInContext("Object.getOwnPropertyNames(globalThis)", context);
    const added = [...after].filter((name) => !before.has(name)).sort();
    assert.deepEqual(added, ["Notification", "__dravEmit", "dravDesktop"]);
  });
});

describe("start-up paths", () => {
  test("a second run in the same page changes nothing", () => {
    for (const location of [REMOTE, LOCAL]) {
      const page = loadPage({ location });
      const { win } = page;
      const snapshot = [win.dravDesktop, win.dravLocal, win.__dravEmit, win.Notification];
      assert.doesNotThrow(page.runBridge);
      assert.deepEqual([win.dravDesktop, win.dravLocal, win.__dravEmit, win.Notification], snapshot);
    }
  });

  const presets = [
    { setup: "window.dravDesktop = {};", defined: false },
    { setup: "window.dravLocal = 1;", defined: false },
    { setup: "window.dravDesktop = null; window.dravLocal = 0;", defined: true },
  ];
  for (const { setup, defined } of presets) {
    test(`an existing object stops the run only when truthy: ${setup}`, () => {
      const { win } = loadPage({ setup });
      assert.equal("__dravEmit" in win, defined);
      assert.equal(win.Notification !== PageNotification, defined);
    });
  }

  const missing = [
    { name: "no command bridge", withIpc: false },
    { name: "bridge without invoke", ipc: { transformCallback() {} } },
    { name: "invoke not a function", ipc: { invoke: "x" } },
  ];
  for (const { name, withIpc = true, ipc } of missing) {
    for (const location of [REMOTE, LOCAL]) {
      test(`${name} (${location.protocol}) defines nothing`, () => {
        const { win } = loadPage({ withIpc, ipc, location });
        assert.equal("__dravEmit" in win, false);
        assert.equal("dravDesktop" in win, false);
        assert.equal("dravLocal" in win, false);
        assert.equal(win.Notification, PageNotification);
      });
    }
  }

  const localPages = [
    { protocol: "drav-app:", hostname: "local" },
    { protocol: "http:", hostname: "local" },
    { protocol: "drav-app:", hostname: "other" },
  ];
  for (const location of localPages) {
    test(`local page ${location.protocol}//${location.hostname} gets dravLocal only`, () => {
      const { win } = loadPage({ location });
      assert.equal(win.dravDesktop, undefined);
      assert.deepEqual(Object.keys(win.dravLocal), ["windowControl", "setServer", "connectInfo"]);
      assert.ok(Object.isFrozen(win.dravLocal));
      assert.equal(typeof win.__dravEmit, "function");
      assert.equal(win.Notification, PageNotification);
    });
  }

  test("a remote page near the local host name is not local", () => {
    const { win } = loadPage({ location: { protocol: "https:", hostname: "local.example.org" } });
    assert.equal(win.dravLocal, undefined);
    assert.equal(typeof win.dravDesktop, "object");
  });

  test("dravDesktop and dravLocal are ordinary window properties", () => {
    for (const [location, name] of [[REMOTE, "dravDesktop"], [LOCAL, "dravLocal"]]) {
      const { win } = loadPage({ location });
      const desc = Object.getOwnPropertyDescriptor(win, name);
      assert.deepEqual(
        [desc.writable, desc.enumerable, desc.configurable],
        [true, true, true],
        name
      );
    }
  });
});

describe("dravDesktop object", () => {
  test("lists its members in order, with texts and a copy of the capabilities", () => {
    const { win } = loadPage();
    const d = win.dravDesktop;
    assert.deepEqual(Object.keys(d), [
      "version", "platform", "shell", "capabilities", "setPushToTalk", "onPushToTalk",
      "setWindowMaterial", "windowControl", "setPerformance", "setLaunchOnStartup", "restart",
      "refreshInterface", "getSettings", "setCloseToTray", "changeServer", "getUpdateStatus",
      "checkForUpdates", "restartToUpdate", "downloadUpdate", "onUpdateStatus", "onActivity",
      "flash", "setCaptureExcluded", "capture",
    ]);
    assert.deepEqual(Object.keys(d.capture), ["sources", "start"]);
    assert.equal(d.version, "0.7.0");
    assert.equal(d.platform, "linux");
    assert.equal(d.shell, "drav-desktop");
    assert.deepEqual(plain(d.capabilities), INFO.capabilities);
  });

  test("makes version and platform texts whatever info holds", () => {
    const { win } = loadPage({ info: { ...INFO, version: 7, platform: null } });
    assert.equal(win.dravDesktop.version, "7");
    assert.equal(win.dravDesktop.platform, "null");
  });

  test("dravDesktop, capture and capabilities are frozen", () => {
    const { win, run } = loadPage();
    for (const obj of [win.dravDesktop, win.dravDesktop.capture, win.dravDesktop.capabilities]) {
      assert.ok(Object.isFrozen(obj));
    }
    const changes = [
      'dravDesktop.version = "9"',
      "dravDesktop.extra = 1",
      "dravDesktop.setPushToTalk = null",
      "delete dravDesktop.flash",
      "dravDesktop.capture.start = null",
      "dravDesktop.capture.extra = 1",
      "dravDesktop.capabilities.tray = false",
      "dravDesktop.capabilities.extra = true",
    ];
    for (const change of changes) {
      run(change); // sloppy mode: silently ignored
      assert.throws(() => run(`"use strict"; ${change}`), { name: "TypeError" }, change);
    }
    assert.equal(win.dravDesktop.version, "0.7.0");
    assert.equal(typeof win.dravDesktop.flash, "function");
    assert.equal(typeof win.dravDesktop.capture.start, "function");
    assert.deepEqual(plain(win.dravDesktop.capabilities), INFO.capabilities);
  });
});

describe("commands and their arguments", () => {
  const material = { kind: "mica" };
  const cases = [
    // [page, call, command, arguments]
    ["remote", (w) => w.dravDesktop.setPushToTalk(undefined), "set_ptt", { code: null }],
    ["remote", (w) => w.dravDesktop.setPushToTalk(null), "set_ptt", { code: null }],
    ["remote", (w) => w.dravDesktop.setPushToTalk(65), "set_ptt", { code: "65" }],
    ["remote", (w) => w.dravDesktop.setPushToTalk(0), "set_ptt", { code: "0" }],
    ["remote", (w) => w.dravDesktop.setPushToTalk("KeyV"), "set_ptt", { code: "KeyV" }],
    ["remote", (w) => w.dravDesktop.setWindowMaterial(material), "set_material", { material }],
    ["remote", (w) => w.dravDesktop.setWindowMaterial(undefined), "set_material", { material: undefined }],
    ["remote", (w) => w.dravDesktop.windowControl("minimize"), "window_control", { action: "minimize" }],
    ["remote", (w) => w.dravDesktop.setPerformance(0), "set_performance", { value: 0 }],
    ["remote", (w) => w.dravDesktop.setPerformance("high"), "set_performance", { value: "high" }],
    ["remote", (w) => w.dravDesktop.setLaunchOnStartup(0), "set_startup", { enabled: false }],
    ["remote", (w) => w.dravDesktop.setLaunchOnStartup("yes"), "set_startup", { enabled: true }],
    ["remote", (w) => w.dravDesktop.restart(), "restart_app", {}],
    ["remote", (w) => w.dravDesktop.restart({ force: true }), "restart_app", {}],
    ["remote", (w) => w.dravDesktop.refreshInterface(), "refresh", {}],
    ["remote", (w) => w.dravDesktop.getSettings(), "get_settings", {}],
    ["remote", (w) => w.dravDesktop.setCloseToTray("no"), "set_close_to_tray", { value: true }],
    ["remote", (w) => w.dravDesktop.setCloseToTray(""), "set_close_to_tray", { value: false }],
    ["remote", (w) => w.dravDesktop.changeServer(), "change_server", {}],
    ["remote", (w) => w.dravDesktop.getUpdateStatus(), "update_status", {}],
    ["remote", (w) => w.dravDesktop.checkForUpdates(), "check_updates", {}],
    ["remote", (w) => w.dravDesktop.restartToUpdate(), "restart_to_update", {}],
    ["remote", (w) => w.dravDesktop.downloadUpdate(), "download_update", {}],
    ["remote", (w) => w.dravDesktop.flash(), "flash", {}],
    ["remote", (w) => w.dravDesktop.setCaptureExcluded(1), "set_capture_excluded", { excluded: true }],
    ["remote", (w) => w.dravDesktop.setCaptureExcluded(), "set_capture_excluded", { excluded: false }],
    ["remote", (w) => w.dravDesktop.capture.sources(), "capture_sources", { thumbWidth: 320 }],
    ["remote", (w) => w.dravDesktop.capture.sources(0), "capture_sources", { thumbWidth: 320 }],
    ["remote", (w) => w.dravDesktop.capture.sources(null), "capture_sources", { thumbWidth: 320 }],
    ["remote", (w) => w.dravDesktop.capture.sources(""), "capture_sources", { thumbWidth: 320 }],
    ["remote", (w) => w.dravDesktop.capture.sources(NaN), "capture_sources", { thumbWidth: 320 }],
    ["remote", (w) => w.dravDesktop.capture.sources(640), "capture_sources", { thumbWidth: 640 }],
    ["local", (w) => w.dravLocal.windowControl("close"), "window_control", { action: "close" }],
    ["local", (w) => w.dravLocal.setServer(42), "connect_set_server", { input: "42" }],
    ["local", (w) => w.dravLocal.setServer(undefined), "connect_set_server", { input: "undefined" }],
    ["local", (w) => w.dravLocal.connectInfo(), "connect_info", {}],
  ];
  for (const [page, callIt, cmd, args] of cases) {
    test(`${callIt.toString().replace(/^\(w\) => w\./, "")} -> ${cmd} ${JSON.stringify(args)}`, () => {
      const { win, calls } = loadPage({ location: page === "local" ? LOCAL : REMOTE });
      const result = callIt(win);
      assert.equal(calls.length, 1);
      assert.equal(calls[0].cmd, cmd);
      assert.equal(typeof calls[0].args, "object");
      assert.deepEqual(plain(calls[0].args), args);
      assert.equal(result, calls[0].promise, "hands back the invoke promise");
    });
  }

  test("the command's answer and error text reach the page unchanged", async () => {
    const { win, calls } = loadPage();
    const answer = { closeToTray: true };
    const ok = win.dravDesktop.getSettings();
    calls[0].resolve(answer);
    assert.equal(await ok, answer);
    const refused = win.dravDesktop.flash();
    calls[1].reject("not allowed");
    await assert.rejects(refused, (err) => err === "not allowed");
  });
});

describe("shell events", () => {
  test("reach the subscribers of their name in order, as they came", () => {
    const { win } = loadPage();
    const seen = [];
    const status = { state: "downloading", progress: 0.5 };
    win.dravDesktop.onUpdateStatus((v) => seen.push(["status 1", v]));
    win.dravDesktop.onActivity((v) => seen.push(["activity", v]));
    win.dravDesktop.onUpdateStatus((v) => seen.push(["status 2", v]));
    win.__dravEmit("update-status", status);
    win.__dravEmit("activity", null);
    win.__dravEmit("other", 1);
    assert.deepEqual(seen, [["status 1", status], ["status 2", status], ["activity", null]]);
    assert.equal(seen[0][1], status);
  });

  test("push-to-talk payloads arrive as bools", () => {
    const { win } = loadPage();
    const seen = [];
    win.dravDesktop.onPushToTalk((v) => seen.push(v));
    for (const payload of [true, false, 0, 1, "", "down", null, undefined, {}]) {
      win.__dravEmit("ptt", payload);
    }
    assert.deepEqual(seen, [true, false, false, true, false, true, false, false, true]);
  });

  test("names that exist on Object.prototype are plain event names", () => {
    const { win } = loadPage();
    for (const name of ["toString", "__proto__", "constructor", "hasOwnProperty"]) {
      assert.doesNotThrow(() => win.__dravEmit(name, 1), name);
    }
    const seen = [];
    win.dravDesktop.onActivity((v) => seen.push(v));
    win.__dravEmit("toString", 1);
    win.__dravEmit("activity", 2);
    assert.deepEqual(seen, [2]);
  });

  test("a throwing subscriber does not stop the next one", () => {
    const { win } = loadPage();
    const seen = [];
    win.dravDesktop.onActivity(() => {
      throw new Error("page bug");
    });
    win.dravDesktop.onActivity("not a function");
    win.dravDesktop.onActivity((v) => seen.push(v));
    assert.doesNotThrow(() => win.__dravEmit("activity", "game"));
    assert.deepEqual(seen, ["game"]);
  });

  test("unsubscribing removes every subscription of that function", () => {
    const { win } = loadPage();
    const seen = [];
    const twice = (v) => seen.push(["twice", v]);
    const other = (v) => seen.push(["other", v]);
    const off = win.dravDesktop.onUpdateStatus(twice);
    win.dravDesktop.onUpdateStatus(other);
    win.dravDesktop.onUpdateStatus(twice);
    win.__dravEmit("update-status", 1);
    off();
    win.__dravEmit("update-status", 2);
    off();
    win.__dravEmit("update-status", 3);
    assert.deepEqual(seen, [["twice", 1], ["other", 1], ["twice", 1], ["other", 2], ["other", 3]]);
  });

  test("push-to-talk unsubscribe removes only its own wrapper", () => {
    const { win } = loadPage();
    const seen = [];
    const cb = (v) => seen.push(v);
    const off = win.dravDesktop.onPushToTalk(cb);
    win.dravDesktop.onPushToTalk(cb);
    off();
    win.__dravEmit("ptt", 1);
    assert.deepEqual(seen, [true]);
  });

  test("subscribing or unsubscribing during delivery affects later events only", () => {
    const { win } = loadPage();
    const seen = [];
    const late = (v) => seen.push(["late", v]);
    const last = (v) => seen.push(["last", v]);
    let offLast;
    win.dravDesktop.onActivity((v) => {
      seen.push(["first", v]);
      if (v === 1) {
        win.dravDesktop.onActivity(late);
        offLast();
      }
    });
    offLast = win.dravDesktop.onActivity(last);
    win.__dravEmit("activity", 1);
    win.__dravEmit("activity", 2);
    assert.deepEqual(seen, [["first", 1], ["last", 1], ["first", 2], ["late", 2]]);
  });

  test("__dravEmit cannot be replaced or deleted", () => {
    for (const location of [REMOTE, LOCAL]) {
      const { win, run } = loadPage({ location });
      const emit = win.__dravEmit;
      const desc = Object.getOwnPropertyDescriptor(win, "__dravEmit");
      assert.deepEqual(
        [desc.writable, desc.enumerable, desc.configurable],
        [false, false, false]
      );
      run("window.__dravEmit = () => {}");
      assert.equal(run("delete window.__dravEmit"), false);
      assert.throws(() => run('"use strict"; window.__dravEmit = null'), { name: "TypeError" });
      // (a node:vm global does not throw on a strict-mode delete, so ask Reflect instead)
      assert.equal(run('Reflect.deleteProperty(window, "__dravEmit")'), false);
      assert.throws(() => run('Object.defineProperty(window, "__dravEmit", { value: 1 })'), {
        name: "TypeError",
      });
      assert.equal(win.__dravEmit, emit);
    }
  });
});

describe("notifications", () => {
  test("the bridge's class replaces the page's, configurable and writable", () => {
    const { win } = loadPage();
    assert.notEqual(win.Notification, PageNotification);
    const desc = Object.getOwnPropertyDescriptor(win, "Notification");
    assert.equal(desc.configurable, true);
    assert.equal(desc.writable, true);
  });

  test("a page that locks Notification keeps its own class", () => {
    const setup =
      'Object.defineProperty(window, "Notification", { value: PageNotification, writable: false, configurable: false });';
    const { win } = loadPage({ setup });
    assert.equal(win.Notification, PageNotification);
    assert.equal(typeof win.dravDesktop, "object");
  });

  test("a notification keeps its fields and asks for a toast", () => {
    const { win, calls } = loadPage();
    const n = new win.Notification(123, { body: 45, tag: "t1" });
    assert.deepEqual(plain(n), {
      title: "123",
      body: "45",
      tag: "t1",
      onclick: null,
      onclose: null,
      onerror: null,
      onshow: null,
    });
    assert.equal(calls.length, 1);
    assert.equal(calls[0].cmd, "notify");
    assert.deepEqual(plain(calls[0].args), { title: "123", body: "45" });
    for (const method of ["close", "addEventListener", "removeEventListener"]) {
      assert.equal(n[method]("click", () => {}), undefined);
    }
  });

  test("without options the body and tag are empty", () => {
    const { win, calls } = loadPage();
    const n = new win.Notification("Hello");
    assert.equal(n.body, "");
    assert.equal(n.tag, "");
    assert.deepEqual(plain(calls[0].args), { title: "Hello", body: "" });
  });

  const pair = "\u{1F600}"; // two UTF-16 code units
  const cuts = [
    ["title of 300", "t".repeat(300), "", "t".repeat(200), ""],
    ["body of 500", "x", "b".repeat(500), "x", "b".repeat(400)],
    ["pair across the title cut", "t".repeat(199) + pair + "z", "", "t".repeat(199) + "\uD83D", ""],
    ["pair across the body cut", "x", "b".repeat(399) + pair, "x", "b".repeat(399) + "\uD83D"],
    ["pair ending at the title cut", "t".repeat(198) + pair + "z", "", "t".repeat(198) + pair, ""],
    ["exactly at the limits", "t".repeat(200), "b".repeat(400), "t".repeat(200), "b".repeat(400)],
  ];
  for (const [name, title, body, sentTitle, sentBody] of cuts) {
    test(`cuts in UTF-16 code units: ${name}`, () => {
      const { win, calls } = loadPage();
      const n = new win.Notification(title, { body });
      assert.equal(n.title, title, "the object keeps the whole title");
      assert.equal(n.body, body, "the object keeps the whole body");
      assert.equal(calls[0].args.title, sentTitle);
      assert.equal(calls[0].args.body, sentBody);
    });
  }

  test("a refused toast is swallowed", async () => {
    const { win, calls } = loadPage();
    const before = unhandled.length;
    assert.doesNotThrow(() => new win.Notification("x"));
    calls[0].reject("not allowed");
    await settle();
    assert.equal(unhandled.length, before);
  });

  test("permission is granted, read-only", () => {
    const { win, run } = loadPage();
    assert.equal(win.Notification.permission, "granted");
    run('Notification.permission = "denied"');
    assert.equal(win.Notification.permission, "granted");
  });

  test("requestPermission resolves granted, calling a given callback", async () => {
    const { win, calls } = loadPage();
    assert.equal(await win.Notification.requestPermission(), "granted");
    assert.equal(await win.Notification.requestPermission("not a function"), "granted");
    const seen = [];
    const answer = win.Notification.requestPermission((v) => seen.push(v));
    assert.deepEqual(seen, ["granted"]);
    assert.equal(await answer, "granted");
    assert.equal(calls.length, 0, "no prompt, no command");
  });
});

describe("capture.start", () => {
  // Starts a capture and waits until "capture_start" is asked for.
  async function started(onVideo, onAudio, options) {
    const page = loadPage();
    const pending = page.win.dravDesktop.capture.start(5, options, onVideo, onAudio);
    await settle();
    const [videoId, audioId] = [...page.callbacks.keys()];
    return { ...page, pending, videoId, audioId };
  }

  test("registers two channels and passes their references", async () => {
    const options = { fps: 30 };
    const { calls, pending, videoId, audioId, callbacks } = await started(() => {}, () => {}, options);
    assert.equal(callbacks.size, 2);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].cmd, "capture_start");
    assert.deepEqual(plain(calls[0].args), {
      source: "5",
      options,
      video: `__drav_channel__:${videoId}`,
      audio: `__drav_channel__:${audioId}`,
    });
    assert.equal(calls[0].args.options, options);
    calls[0].resolve("s1");
    await pending;
  });

  for (const options of [undefined, null, 0, ""]) {
    test(`options ${JSON.stringify(options)} becomes an empty object`, async () => {
      const { calls } = await started(() => {}, () => {}, options);
      assert.deepEqual(plain(calls[0].args.options), {});
      assert.equal(typeof calls[0].args.options, "object");
    });
  }

  test("gives a handle whose ack never rejects and whose stop releases the channels", async () => {
    const { calls, pending, videoId, audioId, removed } = await started(() => {}, () => {}, {});
    calls[0].resolve(42);
    const handle = await pending;
    assert.equal(handle.id, 42);
    assert.equal(Object.isFrozen(handle), false);
    assert.deepEqual(removed, []);

    const ackOk = handle.ack();
    assert.equal(calls[1].cmd, "capture_ack");
    assert.deepEqual(plain(calls[1].args), { id: 42 });
    calls[1].resolve(true);
    await ackOk;
    const ackFailed = handle.ack();
    calls[2].reject("no such session");
    assert.equal(await ackFailed, undefined);

    const before = unhandled.length;
    assert.equal(handle.stop(), undefined, "stop does not wait for the command");
    assert.equal(calls[3].cmd, "capture_stop");
    assert.deepEqual(plain(calls[3].args), { id: 42 });
    assert.deepEqual(removed.sort(), [videoId, audioId].sort());
    calls[3].reject("no such session");
    await settle();
    assert.equal(unhandled.length, before);
  });

  test("frames that came before the id are acknowledged once it is known, and only those", async () => {
    const seen = [];
    const { calls, pending, callbacks, videoId } = await started((m) => seen.push(m), () => {}, {});
    const frame = { message: new ArrayBuffer(8), index: 0 };
    callbacks.get(videoId)(frame);
    callbacks.get(videoId)({ message: new ArrayBuffer(0), index: 1 }); // the source went away
    callbacks.get(videoId)({ end: true });
    callbacks.get(videoId)({ ...frame, index: 2 });
    calls[0].resolve(7);
    await pending;
    assert.deepEqual(calls.slice(1).map((c) => [c.cmd, plain(c.args)]), [
      ["capture_ack", { id: 7 }],
      ["capture_ack", { id: 7 }],
    ]);
    assert.equal(seen.length, 3, "the page still sees every frame it is given");
    callbacks.get(videoId)({ ...frame, index: 3 });
    assert.equal(calls.length, 3, "a frame after the id is the page's to acknowledge");
  });

  test("a refused start acknowledges nothing", async () => {
    const { calls, pending, callbacks, videoId } = await started(() => {}, () => {}, {});
    callbacks.get(videoId)({ message: new ArrayBuffer(8), index: 0 });
    calls[0].reject("not allowed");
    await assert.rejects(pending, (e) => e === "not allowed");
    assert.equal(calls.length, 1);
  });

  test("channel callbacks hand payload and index to the page's functions", async () => {
    const video = [];
    const audio = [];
    const { callbacks, videoId, audioId } = await started(
      (m, i) => video.push([m, i]),
      (m, i) => audio.push([m, i])
    );
    const frame = new ArrayBuffer(8);
    const messages = [undefined, null, { end: true }, { message: frame, index: 3 }, { message: "b", index: 0, end: false }];
    for (const msg of messages) {
      callbacks.get(videoId)(msg);
      callbacks.get(audioId)(msg);
    }
    assert.deepEqual(video, [[frame, 3], ["b", 0]]);
    assert.equal(video[0][0], frame);
    assert.deepEqual(audio, [[frame, 3], ["b", 0]]);
  });

  test("a throwing onVideo is swallowed and a missing onAudio gets a no-op channel", async () => {
    let calledWith;
    const { callbacks, videoId, audioId } = await started((m) => {
      calledWith = m;
      throw new Error("decoder broke");
    });
    assert.equal(callbacks.size, 2);
    assert.doesNotThrow(() => callbacks.get(videoId)({ message: "f", index: 1 }));
    assert.equal(calledWith, "f");
    assert.equal(callbacks.get(audioId)({ message: "a", index: 1 }), undefined);
  });

  test("a refused start removes both channels and rejects with the same error", async () => {
    const { calls, pending, videoId, audioId, removed } = await started(() => {}, () => {});
    const error = "not allowed";
    calls[0].reject(error);
    await assert.rejects(pending, (err) => err === error);
    assert.deepEqual(removed.sort(), [videoId, audioId].sort());
  });

  test("errors of removing a channel are ignored", async () => {
    const ipc = makeIpc();
    ipc.ipc.unregisterCallback = (id) => {
      ipc.removed.push(id);
      throw new Error("gone");
    };
    const { win, calls, removed } = loadPage({ ipc });
    const refused = win.dravDesktop.capture.start("screen:0", {}, () => {});
    await settle();
    calls[0].reject("busy");
    await assert.rejects(refused, (err) => err === "busy");
    assert.equal(removed.length, 2);

    const ok = win.dravDesktop.capture.start("screen:0", {}, () => {});
    await settle();
    calls[1].resolve(9);
    const handle = await ok;
    assert.doesNotThrow(() => handle.stop());
    assert.equal(removed.length, 4);
  });
});
