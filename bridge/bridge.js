// DRAV page bridge, injected into the top frame of every main-window page at document start.
// Provides window.dravDesktop (window.dravLocal on the local drav-app pages) and window.__dravEmit for shell events.
// The shell replaces each __DRAV_INFO__ with the bridge information JSON at start.
(() => {
  "use strict";

  // Already set up in this page: never define anything twice.
  if (window.dravDesktop || window.dravLocal) return;

  // Without the platform's command bridge nothing here could work, so define nothing at all.
  const ipc = window.__dravIpc;
  if (!ipc || typeof ipc.invoke !== "function") return;

  const call = (cmd, args = {}) => ipc.invoke(cmd, args);

  // For fire-and-forget commands: the answer if there is one, never a rejection.
  const quiet = (cmd, args) => {
    try {
      return Promise.resolve(ipc.invoke(cmd, args)).catch(() => undefined);
    } catch (_) {
      return Promise.resolve(undefined);
    }
  };

  const forget = (callbackId) => {
    try {
      ipc.unregisterCallback(callbackId);
    } catch (_) {
      // the callback dies with the page anyway
    }
  };

  // Shell events: event name -> subscribers in subscription order.
  const subscribers = Object.create(null);

  const emit = (name, value) => {
    // Deliver over a copy, so (un)subscribing during delivery only affects later events.
    const list = subscribers[name] ? subscribers[name].slice() : [];
    for (const callback of list) {
      try {
        callback(value);
      } catch (_) {
        // one failing subscriber must not starve the others
      }
    }
  };

  Object.defineProperty(window, "__dravEmit", {
    value: emit,
    writable: false,
    configurable: false,
    enumerable: false,
  });

  const on = (name, callback) => {
    (subscribers[name] || (subscribers[name] = [])).push(callback);
    return () => {
      const list = subscribers[name];
      if (list) subscribers[name] = list.filter((entry) => entry !== callback);
    };
  };

  const info = __DRAV_INFO__;

  const loc = window.location || {};
  const isLocalPage = loc.hostname === "local" || loc.protocol === "drav-app:";

  if (isLocalPage) {
    window.dravLocal = Object.freeze({
      windowControl: (action) => call("window_control", { action }),
      setServer: (url) => call("connect_set_server", { input: String(url) }),
      connectInfo: () => call("connect_info"),
    });
    return;
  }

  const CHANNEL_PREFIX = "__drav_channel__:";

  // A channel callback: skips the platform's end marker, hands payload and index to the page.
  const channelHandler = (fn) => (msg) => {
    if (!msg || msg.end === true) return;
    try {
      fn(msg.message, msg.index);
    } catch (_) {
      // a failing page handler must not break the channel
    }
  };

  const startCapture = async (source, options, onVideo, onAudio) => {
    // Frames can come before "capture_start" answers, when the page has no
    // handle to acknowledge them with; the session sends no more while two
    // are unacknowledged, so those are acknowledged here once the id is known.
    let id;
    let framesBeforeId = 0;
    const countEarlyFrame = (msg) => {
      if (id === undefined && msg && msg.end !== true && msg.message && msg.message.byteLength > 0) framesBeforeId++;
    };
    const video = channelHandler(onVideo);
    const videoId = ipc.transformCallback((msg) => {
      countEarlyFrame(msg);
      video(msg);
    });
    const audioId = ipc.transformCallback(
      typeof onAudio === "function" ? channelHandler(onAudio) : () => {}
    );
    const release = () => {
      forget(videoId);
      forget(audioId);
    };

    try {
      id = await ipc.invoke("capture_start", {
        source: String(source),
        options: options || {},
        video: CHANNEL_PREFIX + videoId,
        audio: CHANNEL_PREFIX + audioId,
      });
    } catch (err) {
      release();
      throw err;
    }
    for (; framesBeforeId > 0; framesBeforeId--) quiet("capture_ack", { id });

    return {
      id,
      ack: () => quiet("capture_ack", { id }),
      stop: () => {
        quiet("capture_stop", { id });
        release();
      },
    };
  };

  const capture = Object.freeze({
    sources: (thumbWidth) => call("capture_sources", { thumbWidth: thumbWidth || 320 }),
    start: startCapture,
  });

  window.dravDesktop = Object.freeze({
    version: String(info.version),
    platform: String(info.platform),
    shell: "drav-desktop",
    capabilities: Object.freeze({ ...info.capabilities }),
    setPushToTalk: (code) => call("set_ptt", { code: code == null ? null : String(code) }),
    onPushToTalk: (callback) => on("ptt", (pressed) => callback(Boolean(pressed))),
    setWindowMaterial: (material) => call("set_material", { material }),
    windowControl: (action) => call("window_control", { action }),
    setPerformance: (value) => call("set_performance", { value }),
    setLaunchOnStartup: (enabled) => call("set_startup", { enabled: Boolean(enabled) }),
    restart: () => call("restart_app"),
    refreshInterface: () => call("refresh"),
    getSettings: () => call("get_settings"),
    setCloseToTray: (value) => call("set_close_to_tray", { value: Boolean(value) }),
    changeServer: () => call("change_server"),
    getUpdateStatus: () => call("update_status"),
    checkForUpdates: () => call("check_updates"),
    restartToUpdate: () => call("restart_to_update"),
    downloadUpdate: () => call("download_update"),
    onUpdateStatus: (callback) => on("update-status", callback),
    onActivity: (callback) => on("activity", callback),
    flash: () => call("flash"),
    setCaptureExcluded: (excluded) =>
      call("set_capture_excluded", { excluded: Boolean(excluded) }),
    capture,
  });

  // Web notifications become native toasts through the shell's "notify" command.
  class DRAVNotification {
    constructor(title, options) {
      const opts = options || {};
      this.title = String(title);
      this.body = opts.body != null ? String(opts.body) : "";
      this.tag = opts.tag != null ? opts.tag : "";
      this.onclick = null;
      this.onclose = null;
      this.onerror = null;
      this.onshow = null;
      quiet("notify", { title: this.title.slice(0, 200), body: this.body.slice(0, 400) });
    }

    close() {}

    addEventListener() {}

    removeEventListener() {}

    static get permission() {
      return "granted";
    }

    static requestPermission(callback) {
      if (typeof callback === "function") callback("granted");
      return Promise.resolve("granted");
    }
  }

  try {
    Object.defineProperty(window, "Notification", {
      value: DRAVNotification,
      configurable: true,
      writable: true,
    });
  } catch (_) {
    // the page locked its own Notification class; keep it
  }
})();
