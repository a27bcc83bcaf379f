// The command bridge of the platform in the page's main world, injected
// before every other script in the top frame of each page. It defines
// window.__dravIpc. Its messages travel over a port that the platform's
// application-world script hands to this document before any page script
// runs; only that script can reach the native side. Channel messages come
// over the document's channel socket, which the bridge opens where that
// script tells it, with the one-time token it is given.
(() => {
  if (window.__dravIpc) return;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const NativeWebSocket = window.WebSocket;
  let port = null;
  const waiting = [];
  const send = (message) => {
    if (port) port.postMessage(message);
    else waiting.push(message);
  };

  const calls = new Map();
  let nextCall = 1;
  const callbacks = new Map();
  let nextId = 1;
  const fromBase64 = (text) => {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  };
  // Channel messages {c, m}, bytes {c, x, b} or, as text, {c, x, s}.
  const deliver = (data) => {
    const callback = callbacks.get(data.c);
    if (!callback) return;
    if (data.b !== undefined) callback({ message: data.b, index: data.x });
    else if (data.s !== undefined) callback({ message: fromBase64(data.s), index: data.x });
    else callback(data.m);
  };
  // Text: a message {c, m}, or the head {c, x} of the bytes that follow in
  // the next binary message, whose ArrayBuffer goes to the callback as it came.
  let socketOpened = false;
  const openChannelSocket = (socketPort, token) => {
    if (socketOpened) return;
    socketOpened = true;
    const socket = new NativeWebSocket("ws://127.0.0.1:" + socketPort + "/");
    socket.binaryType = "arraybuffer";
    socket.onopen = () => socket.send(token);
    let head = null;
    socket.onmessage = ({ data }) => {
      if (typeof data !== "string") {
        if (head) deliver({ c: head.c, x: head.x, b: data });
        head = null;
        return;
      }
      const message = parse(data);
      if (message.m === undefined) head = message;
      else deliver(message);
    };
    socket.onerror = () => {};  // the page's policy may forbid the socket: messages then come as text
  };
  // Answers {i, v} or {i, e}; the channel socket {p, t}; channel messages.
  const receive = ({ data }) => {
    if (data.i !== undefined) {
      const call = calls.get(data.i);
      if (!call) return;
      calls.delete(data.i);
      if ("e" in data) call.reject(data.e);
      else call.resolve(data.v);
      return;
    }
    if (data.p !== undefined) return openChannelSocket(data.p, data.t);
    deliver(data);
  };
  window.addEventListener("message", (event) => {
    if (port || event.source !== window || event.data !== "__drav_ipc_port__" || event.ports.length !== 1) return;
    event.stopImmediatePropagation();
    port = event.ports[0];
    port.onmessage = receive;
    for (const message of waiting.splice(0)) port.postMessage(message);
  }, true);

  // Calls {k: "i", id, cmd, args as JSON text}; callback notices {k: "c", id, alive}.
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const text = stringify(args === undefined ? {} : args);
    const id = nextCall++;
    calls.set(id, { resolve, reject });
    send({ k: "i", id, cmd: String(cmd), args: text === undefined ? "{}" : text });
  });
  const transformCallback = (callback) => {
    const id = nextId++;
    callbacks.set(id, callback);
    send({ k: "c", id, alive: true });
    return id;
  };
  const unregisterCallback = (id) => {
    if (callbacks.delete(id)) send({ k: "c", id, alive: false });
  };
  Object.defineProperty(window, "__dravIpc", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback }),
    writable: false, configurable: false, enumerable: false,
  });
})();
