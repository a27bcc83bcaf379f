// The updater page: the shell calls window.dravUpdate with each update status and
// the page redraws its heading, bar, detail line and version from it. Every text
// is set as plain text, never as markup.
"use strict";
(() => {
  const page = document.querySelector(".updater");
  const title = document.getElementById("title");
  const bar = document.getElementById("bar");
  const fill = document.getElementById("fill");
  const detail = document.getElementById("detail");
  const version = document.getElementById("version");

  // Whole per cent, halves upwards, within 0..100; 0 for anything not a number.
  const percentOf = (value) => {
    const number = typeof value === "number" && Number.isFinite(value) ? value : 0;
    return Math.min(100, Math.max(0, Math.floor(number + 0.5)));
  };

  const draw = (heading, line) => {
    title.textContent = heading;
    detail.textContent = line;
  };

  window.dravUpdate = (u) => {
    const status = u && typeof u === "object" ? u : {};
    const state = status.state;
    version.textContent =
      typeof status.version === "string" && status.version !== "" ? "Version " + status.version : "";
    page.classList.toggle("error", state === "error");
    page.classList.toggle("done", state === "restarting");

    switch (state) {
      case "downloading": {
        const pct = percentOf(status.percent);
        bar.classList.toggle("indeterminate", pct === 0);
        fill.style.width = pct + "%";
        draw("Downloading update", pct > 0 ? pct + "%" : "Starting download\u2026");
        break;
      }
      case "ready":
      case "installing":
        bar.classList.add("indeterminate");
        fill.style.width = "";
        draw("Installing update", "DRAV will restart in a moment");
        break;
      case "restarting":
        bar.classList.remove("indeterminate");
        fill.style.width = "100%";
        draw("Restarting DRAV", "See you in a second");
        break;
      case "error":
        bar.classList.remove("indeterminate");
        fill.style.width = "0";
        draw("Update didn\u2019t finish", "DRAV is still on the current version. Try again from the green icon.");
        break;
      default:
        bar.classList.add("indeterminate");
        draw("Updating DRAV", "Getting ready\u2026");
    }
  };
})();
