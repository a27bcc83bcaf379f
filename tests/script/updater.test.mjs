// Tests of the updater page (dist/updater.html and dist/updater.js), run in a
// node:vm context that stands in for the page: a document holding the elements
// updater.html declares, with class lists and styles, refusing markup.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const DIST = new URL("../../dist/", import.meta.url);
const SCRIPT = readFileSync(new URL("updater.js", DIST), "utf8");
const PAGE = readFileSync(new URL("updater.html", DIST), "utf8");

const READY_DETAIL = "DRAV will restart in a moment";
const ERROR_DETAIL = "DRAV is still on the current version. Try again from the green icon.";

class ClassList {
  constructor() {
    this.names = new Set();
  }
  add(name) {
    this.names.add(name);
  }
  remove(name) {
    this.names.delete(name);
  }
  contains(name) {
    return this.names.has(name);
  }
  toggle(name, force) {
    const on = force === undefined ? !this.names.has(name) : Boolean(force);
    if (on) this.names.add(name);
    else this.names.delete(name);
    return on;
  }
}

class Element {
  constructor(tag, id, classes) {
    this.tagName = tag.toUpperCase();
    this.id = id;
    this.textContent = "";
    this.classList = new ClassList();
    for (const name of classes) this.classList.add(name);
    this.style = { width: "" };
  }
  set innerHTML(_) {
    throw new Error(`markup set on ${this.id || this.tagName}`);
  }
  set outerHTML(_) {
    throw new Error(`markup set on ${this.id || this.tagName}`);
  }
  insertAdjacentHTML() {
    throw new Error(`markup set on ${this.id || this.tagName}`);
  }
}

// The page's elements with an id or a class, with the texts and classes the
// markup gives them, so the script and the page must agree.
function loadPage() {
  const byId = new Map();
  const byClass = new Map();
  const tags = /<([a-z0-9]+)\b([^>]*)>([^<]*)/g;
  for (const [, tag, attributes, text] of PAGE.matchAll(tags)) {
    const id = /\bid="([^"]+)"/.exec(attributes)?.[1] ?? "";
    const classes = (/\bclass="([^"]+)"/.exec(attributes)?.[1] ?? "").split(/\s+/).filter(Boolean);
    if (!id && classes.length === 0) continue;
    const element = new Element(tag, id, classes);
    element.textContent = text.trim();
    if (id) byId.set(id, element);
    for (const name of classes) if (!byClass.has(name)) byClass.set(name, element);
  }
  const document = {
    getElementById: (id) => byId.get(id) ?? null,
    querySelector: (selector) => (selector.startsWith(".") ? byClass.get(selector.slice(1)) ?? null : null),
  };
  const window = {};
  const context = vm.createContext({ window, document });
  window.window = window;
  vm.runInContext(SCRIPT, context, { filename: "updater.js" });
  const el = (id) => byId.get(id);
  return {
    update: (status) => window.dravUpdate(status),
    window,
    main: byClass.get("updater"),
    title: el("title"),
    bar: el("bar"),
    fill: el("fill"),
    detail: el("detail"),
    version: el("version"),
  };
}

// What the page shows: heading, detail, version, bar and main classes, fill width.
function shown(page) {
  return {
    title: page.title.textContent,
    detail: page.detail.textContent,
    version: page.version.textContent,
    indeterminate: page.bar.classList.contains("indeterminate"),
    width: page.fill.style.width,
    error: page.main.classList.contains("error"),
    done: page.main.classList.contains("done"),
  };
}

describe("updater page markup", () => {
  test("declares the elements, texts and policy the shell relies on", () => {
    assert.match(PAGE, /<html lang="en">/);
    assert.match(PAGE, /<meta charset="utf-8">/);
    assert.match(
      PAGE,
      /<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'self'; script-src 'self'">/,
    );
    assert.match(PAGE, /<title>Updating DRAV<\/title>/);
    assert.match(PAGE, /<main class="updater" role="status" aria-live="polite">/);
    assert.match(PAGE, /<div class="mark" aria-hidden="true">/);
    assert.match(PAGE, /<svg viewBox="0 0 862 862"/);
    assert.match(PAGE, /<script src="updater\.js"><\/script>\s*<\/body>/);
    // No inline style or script for the policy to refuse.
    assert.doesNotMatch(PAGE, /\sstyle=/);
    assert.doesNotMatch(PAGE, /<script>/);
  });

  test("draws the same closed outline three times, the strokes measured in fractions", () => {
    const paths = [...PAGE.matchAll(/<path class="([^"]+)"([^>]*)\sd="([^"]+)"/g)];
    assert.deepEqual(
      paths.map(([, name]) => name),
      ["mark-fill", "mark-line", "mark-run"],
    );
    assert.equal(new Set(paths.map(([, , , d]) => d)).size, 1);
    assert.match(paths[0][3], /Z$/);
    assert.deepEqual(
      paths.map(([, , attributes]) => /pathLength="1"/.test(attributes)),
      [false, true, true],
    );
  });

  test("starts in its markup state", () => {
    const page = loadPage();
    assert.deepEqual(shown(page), {
      title: "Updating DRAV",
      detail: "Getting ready\u2026",
      version: "",
      indeterminate: false,
      width: "",
      error: false,
      done: false,
    });
  });
});

describe("window.dravUpdate", () => {
  const cases = [
    {
      name: "downloading without a percent slides",
      status: { state: "downloading", version: "1.4.0" },
      expect: { title: "Downloading update", detail: "Starting download\u2026", indeterminate: true, width: "0%" },
    },
    {
      name: "downloading at 0 % slides",
      status: { state: "downloading", version: "1.4.0", percent: 0 },
      expect: { title: "Downloading update", detail: "Starting download\u2026", indeterminate: true, width: "0%" },
    },
    {
      name: "downloading with percent null slides",
      status: { state: "downloading", percent: null },
      expect: { detail: "Starting download\u2026", indeterminate: true, width: "0%" },
    },
    {
      name: "42.6 % is shown as 43 %",
      status: { state: "downloading", percent: 42.6 },
      expect: { detail: "43%", indeterminate: false, width: "43%" },
    },
    {
      name: "a half rounds upwards",
      status: { state: "downloading", percent: 2.5 },
      expect: { detail: "3%", width: "3%" },
    },
    {
      name: "above 100 is held at 100",
      status: { state: "downloading", percent: 250 },
      expect: { detail: "100%", indeterminate: false, width: "100%" },
    },
    {
      name: "a negative percent slides",
      status: { state: "downloading", percent: -7 },
      expect: { detail: "Starting download\u2026", indeterminate: true, width: "0%" },
    },
    {
      name: "ready",
      status: { state: "ready", version: "1.4.0" },
      expect: { title: "Installing update", detail: READY_DETAIL, indeterminate: true, width: "" },
    },
    {
      name: "installing",
      status: { state: "installing", version: null },
      expect: { title: "Installing update", detail: READY_DETAIL, indeterminate: true, width: "", version: "" },
    },
    {
      name: "restarting fills the bar and marks the page done",
      status: { state: "restarting", version: "1.4.0" },
      expect: { title: "Restarting DRAV", detail: "See you in a second", indeterminate: false, width: "100%", done: true },
    },
    {
      name: "error empties the bar and marks the page, never showing the message",
      status: { state: "error", version: "1.4.0", message: "<b>disk full</b>" },
      expect: {
        title: "Update didn\u2019t finish",
        detail: ERROR_DETAIL,
        indeterminate: false,
        width: "0",
        error: true,
      },
    },
    ...["checking", "available", "none", "idle", "something new"].map((state) => ({
      name: `unknown to the page: ${state}`,
      status: { state, version: "1.4.0" },
      expect: { title: "Updating DRAV", detail: "Getting ready\u2026", indeterminate: true, width: "" },
    })),
  ];

  for (const c of cases) {
    test(c.name, () => {
      const page = loadPage();
      page.update(c.status);
      const version = typeof c.status.version === "string" ? `Version ${c.status.version}` : "";
      // Every key a case names, plus the marks and version line every case has.
      const expected = { version, error: false, done: false, ...c.expect };
      const actual = shown(page);
      for (const key of Object.keys(expected)) assert.deepEqual(actual[key], expected[key], key);
    });
  }

  test("the version line is empty without a version, for null and for an empty text", () => {
    const page = loadPage();
    for (const version of [undefined, null, "", 14]) {
      page.update({ state: "downloading", version: "1.4.0" });
      assert.equal(page.version.textContent, "Version 1.4.0");
      page.update({ state: "downloading", version });
      assert.equal(page.version.textContent, "", String(version));
    }
  });

  test("leaving error or restarting clears their marks on the page", () => {
    const page = loadPage();
    page.update({ state: "error", version: "1.4.0", message: "x" });
    page.update({ state: "downloading", version: "1.4.0", percent: 10 });
    assert.equal(page.main.classList.contains("error"), false);
    page.update({ state: "restarting", version: "1.4.0" });
    page.update({ state: "installing", version: "1.4.0" });
    assert.equal(page.main.classList.contains("done"), false);
  });

  test("a state the page does not know keeps the fill width it had", () => {
    const page = loadPage();
    page.update({ state: "downloading", percent: 30 });
    page.update({ state: "checking" });
    assert.equal(page.fill.style.width, "30%");
    assert.equal(page.bar.classList.contains("indeterminate"), true);
  });

  test("texts from the status reach the page as plain text", () => {
    const page = loadPage();
    page.update({ state: "downloading", version: "<img src=x onerror=alert(1)>", percent: 5 });
    assert.equal(page.version.textContent, "Version <img src=x onerror=alert(1)>");
  });

  test("returns nothing", () => {
    const page = loadPage();
    assert.equal(page.update({ state: "ready" }), undefined);
  });
});
