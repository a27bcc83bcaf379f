// The connect page: the user types a chat server's address and the shell checks,
// stores and loads it. Every text shown here is set as plain text, never as markup.
"use strict";
(() => {
  const form = document.getElementById("f");
  const field = document.getElementById("u");
  const button = document.getElementById("go");
  const status = document.getElementById("err");
  const shell = window.dravLocal;

  // Shown when the shell fails the call outright instead of answering.
  const CALL_FAILED = "Couldn't check that address. Try again.";

  const show = (text) => {
    status.textContent = text;
  };

  // A call to the shell as a promise, also when the bridge is missing or throws at once.
  const call = (method, ...args) => Promise.resolve().then(() => shell[method](...args));

  const query = new URLSearchParams(location.search);
  if (query.get("error") === "unreachable") {
    const server = query.get("server") || "the server";
    show("Couldn't reach " + server + ". Check your connection, or choose another server.");
  }

  // The field takes the keys at once, also when the page replaced another
  // one: autofocus alone is not honoured after every navigation.
  field.focus();

  call("connectInfo").then(
    (info) => {
      const text = (value) => (typeof value === "string" ? value : "");
      const address = text(info && info.current) || text(info && info.baked);
      if (address) field.value = address;
    },
    () => {},
  );

  // The browser fires "submit" only once its own validation passed, so an empty
  // field never gets here. While one check runs, a second submission is ignored.
  let checking = false;
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (checking) return;
    checking = true;
    button.disabled = true;
    show("Checking\u2026");
    let answer;
    try {
      answer = await call("setServer", field.value);
    } catch {
      answer = { ok: false, reason: CALL_FAILED };
    }
    checking = false;
    button.disabled = false;
    if (answer && answer.ok === true) show("");
    else show(answer && typeof answer.reason === "string" ? answer.reason : CALL_FAILED);
  });

  const control = (action) => call("windowControl", action).catch(() => {});
  document.getElementById("minimise").addEventListener("click", () => control("minimize"));
  document.getElementById("close").addEventListener("click", () => control("close"));
})();
