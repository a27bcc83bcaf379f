// Tests of the connect page script (dist/connect.js), run in a node:vm context that
// stands in for the page: a document whose elements are the ones connect.html declares
// (by id), recording elements that refuse markup, and a recording window.dravLocal
// whose promises the test settles itself.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync } from "node:fs";
import vm from "node:vm";

const DIST = new URL("../../dist/", import.meta.url);
const SCRIPT = readFileSync(new URL("connect.js", DIST), "utf8");
const PAGE = readFileSync(new URL("connect.html", DIST), "utf8");

const CHECKING = "Checking\u2026";
const CALL_FAILED = "Couldn't check that address. Try again.";
const unreachable = (server) =>
  `Couldn't reach ${server}. Check your connection, or choose another server.`;

const unhandled = [];
process.on("unhandledRejection", (reason) => unhandled.push(reason));

const settle = () => new Promise((resolve) => setImmediate(resolve));

// A promise the test resolves or rejects later.
function pending() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// An element of the page: records listeners, keeps text and value, refuses markup.
class Element {
  constructor(tag, id) {
    this.tagName = tag.toUpperCase();
    this.id = id;
    this.textContent = "";
    this.value = "";
    this.disabled = false;
    this.focused = false;
    this.listeners = new Map();
  }
  focus() {
    this.focused = true;
  }
  addEventListener(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(listener);
  }
  // Calls the listeners as the browser would; gives back the event.
  dispatch(type) {
    const event = {
      type,
      target: this,
      defaultPrevented: false,
      preventDefault() {
        this.defaultPrevented = true;
      },
    };
    for (const listener of this.listeners.get(type) ?? []) listener(event);
    return event;
  }
  set innerHTML(_) {
    throw new Error(`markup set on #${this.id}`);
  }
  set outerHTML(_) {
    throw new Error(`markup set on #${this.id}`);
  }
  insertAdjacentHTML() {
    throw new Error(`markup set on #${this.id}`);
  }
}

// The elements that connect.html declares with an id, so that the script and the page
// must agree on them.
function pageElements() {
  const elements = new Map();
  for (const [, tag, id] of PAGE.matchAll(/<([a-z0-9]+)\b[^>]*\bid="([^"]+)"/g))
    elements.set(id, new Element(tag, id));
  return elements;
}

// A window.dravLocal stand-in that records every call.
function makeLocal() {
  const calls = [];
  const record = (method) => (...args) => {
    const call = { method, args, ...pending() };
    calls.push(call);
    return call.promise;
  };
  const local = {
    windowControl: record("windowControl"),
    setServer: record("setServer"),
    connectInfo: record("connectInfo"),
  };
  const of = (method) => calls.filter((call) => call.method === method);
  return { local, calls, of };
}

// Runs the script in a fresh page stand-in.
function loadPage({ search = "", shell = makeLocal(), withShell = true } = {}) {
  const elements = pageElements();
  const document = {
    getElementById: (id) => elements.get(id) ?? null,
    write() {
      throw new Error("document.write");
    },
  };
  const context = vm.createContext({
    document,
    location: { search, href: `drav-app://local/connect.html${search}` },
    URLSearchParams,
  });
  vm.runInContext("globalThis.window = globalThis;", context);
  if (withShell) context.dravLocal = shell.local;
  vm.runInContext(SCRIPT, context, { filename: "connect.js" });
  const el = (id) => elements.get(id);
  return { shell, el, status: () => el("err").textContent };
}

describe("the status line at load", () => {
  const cases = [
    ["", ""],
    ["?error=unreachable", unreachable("the server")],
    ["?error=unreachable&server=", unreachable("the server")],
    ["?server=chat.example.org&error=unreachable", unreachable("chat.example.org")],
    ["?error=unreachable&server=https%3A%2F%2Fchat.example.org%3A8443", unreachable("https://chat.example.org:8443")],
    // Markup in the address is shown as the characters it is made of.
    ["?error=unreachable&server=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", unreachable("<img src=x onerror=alert(1)>")],
    ["?error=unreachable&server=%26amp%3B", unreachable("&amp;")],
    ["?error=Unreachable&server=x", ""],
    ["?error=unreachable%20&server=x", ""],
    ["?error=offline&server=x", ""],
    ["?error=&server=x", ""],
    ["?server=x", ""],
  ];
  for (const [search, expected] of cases) {
    test(search || "(no query)", () => {
      const page = loadPage({ search });
      assert.equal(page.status(), expected);
    });
  }

  test("the cannot-reach message shows even when the bridge is missing", () => {
    const page = loadPage({ search: "?error=unreachable", withShell: false });
    assert.equal(page.status(), unreachable("the server"));
  });

  test("the field has the focus, bridge or not", () => {
    for (const withShell of [true, false]) assert.equal(loadPage({ withShell }).el("u").focused, true);
  });
});

describe("the field filled from connectInfo", () => {
  const answers = [
    ["current first", { baked: "https://chat.drav.example", current: "https://mine.example" }, "https://mine.example"],
    ["baked when none is stored", { baked: "https://chat.drav.example", current: "" }, "https://chat.drav.example"],
    ["a stored text that is no address", { baked: "https://chat.drav.example", current: "not a url" }, "not a url"],
    ["nothing when both are empty", { baked: "", current: "" }, "typed"],
    ["nothing for a null answer", null, "typed"],
    ["texts only", { baked: 7, current: ["x"] }, "typed"],
  ];
  for (const [name, answer, expected] of answers) {
    test(name, async () => {
      const page = loadPage();
      await settle();
      const [info] = page.shell.of("connectInfo");
      assert.deepEqual(info.args, []);
      page.el("u").value = "typed";
      info.resolve(answer);
      await settle();
      assert.equal(page.el("u").value, expected);
      assert.equal(page.status(), "");
    });
  }

  test("a failed call leaves the field as it is", async () => {
    const page = loadPage();
    await settle();
    page.el("u").value = "typed";
    page.shell.of("connectInfo")[0].reject("not allowed");
    await settle();
    assert.equal(page.el("u").value, "typed");
    assert.equal(page.status(), "");
  });

  test("a bridge that throws at once, or none at all, leaves the page working", async () => {
    const gone = () => {
      throw new Error("gone");
    };
    const throwing = { local: { windowControl: gone, setServer: gone, connectInfo: gone } };
    for (const page of [loadPage({ shell: throwing }), loadPage({ withShell: false })]) {
      await settle();
      assert.equal(page.el("u").value, "");
      page.el("u").value = "chat.example.org";
      page.el("f").dispatch("submit");
      await settle();
      assert.equal(page.status(), CALL_FAILED);
      assert.equal(page.el("go").disabled, false);
    }
  });
});

describe("submitting the form", () => {
  // A page whose connectInfo has answered, with text in the field.
  async function readyPage(text) {
    const page = loadPage();
    await settle();
    page.shell.of("connectInfo")[0].resolve({ baked: "https://chat.drav.example", current: "" });
    await settle();
    page.el("u").value = text;
    return page;
  }

  test("a check disables the button, then shows the shell's reason as text", async () => {
    const page = await readyPage("  chat.example.org  ");
    const event = page.el("f").dispatch("submit");
    assert.equal(event.defaultPrevented, true);
    assert.equal(page.el("go").disabled, true);
    assert.equal(page.status(), CHECKING);
    await settle();
    const checks = page.shell.of("setServer");
    assert.equal(checks.length, 1);
    // The text goes as typed: the shell trims it.
    assert.deepEqual(checks[0].args, ["  chat.example.org  "]);

    const reason = "<b>Couldn't</b> reach &amp; <img src=x onerror=alert(1)>";
    checks[0].resolve({ ok: false, reason });
    await settle();
    assert.equal(page.status(), reason);
    assert.equal(page.el("go").disabled, false);
    assert.equal(page.el("u").value, "  chat.example.org  ");
  });

  test("a second submission while a check runs starts nothing", async () => {
    const page = await readyPage("chat.example.org");
    page.el("f").dispatch("submit");
    await settle();
    // Enter in the field while the button is disabled.
    const again = page.el("f").dispatch("submit");
    assert.equal(again.defaultPrevented, true);
    await settle();
    assert.equal(page.shell.of("setServer").length, 1);
    assert.equal(page.status(), CHECKING);
    assert.equal(page.el("go").disabled, true);

    page.shell.of("setServer")[0].resolve({ ok: false, reason: "Enter an https:// address, for example https://chat.example.com" });
    await settle();
    // Once it answered, the next submission checks again.
    page.el("u").value = "https://chat.example.org";
    page.el("f").dispatch("submit");
    await settle();
    const checks = page.shell.of("setServer");
    assert.equal(checks.length, 2);
    assert.deepEqual(checks[1].args, ["https://chat.example.org"]);
    checks[1].resolve({ ok: true });
    await settle();
    assert.equal(page.status(), "");
    assert.equal(page.el("go").disabled, false);
  });

  test("a field of blanks goes to the shell, whose refusal shows", async () => {
    const page = await readyPage("   ");
    page.el("f").dispatch("submit");
    await settle();
    const [check] = page.shell.of("setServer");
    assert.deepEqual(check.args, ["   "]);
    check.resolve({ ok: false, reason: "Enter an https:// address, for example https://chat.example.com" });
    await settle();
    assert.equal(page.status(), "Enter an https:// address, for example https://chat.example.com");
  });

  const failures = [
    ["a rejected call", (check) => check.reject("not allowed")],
    ["an answer that is no object", (check) => check.resolve(undefined)],
    ["a refusal without a reason", (check) => check.resolve({ ok: false })],
    ["a truthy ok that is not true", (check) => check.resolve({ ok: "yes" })],
  ];
  for (const [name, settleCheck] of failures) {
    test(`${name} shows a fixed text and gives the button back`, async () => {
      const page = await readyPage("chat.example.org");
      page.el("f").dispatch("submit");
      await settle();
      settleCheck(page.shell.of("setServer")[0]);
      await settle();
      assert.equal(page.status(), CALL_FAILED);
      assert.equal(page.el("go").disabled, false);
    });
  }

  // The browser runs its own validation (the field is required) before it fires
  // "submit"; a click handler on the button would run ahead of that.
  test("only the form's submit event starts a check", async () => {
    const page = await readyPage("");
    page.el("go").dispatch("click");
    page.el("u").dispatch("keydown");
    await settle();
    assert.equal(page.shell.of("setServer").length, 0);
    assert.equal(page.status(), "");
  });
});

describe("the title bar buttons", () => {
  for (const [id, action] of [["minimise", "minimize"], ["close", "close"]]) {
    test(`${id} asks the shell to ${action} the window`, async () => {
      const page = loadPage();
      page.el(id).dispatch("click");
      await settle();
      const controls = page.shell.of("windowControl");
      assert.equal(controls.length, 1);
      assert.deepEqual(controls[0].args, [action]);
      controls[0].reject("not allowed");
      await settle();
      assert.deepEqual(unhandled, []);
    });
  }
});

describe("connect.html", () => {
  // The page's content security policy admits only files of its own origin.
  test("has no inline script, style or event handler", () => {
    assert.doesNotMatch(PAGE, /<script\b(?![^>]*\bsrc=)[^>]*>/);
    assert.doesNotMatch(PAGE, /<style\b/);
    assert.doesNotMatch(PAGE, /\sstyle=/);
    assert.doesNotMatch(PAGE, /\son[a-z]+=/);
  });

  test("refers to files of the local pages folder by relative name", () => {
    const refs = [...PAGE.matchAll(/\b(?:src|href)="([^"]+)"/g)].map((match) => match[1]);
    assert.deepEqual(refs.sort(), ["connect.js", "icon.png", "style.css"]);
    for (const ref of refs) assert.ok(existsSync(new URL(ref, DIST)), ref);
  });
});
