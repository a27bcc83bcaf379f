// The command bridge of the platform, injected before every other script in
// the top frame of each page. It defines window.__dravIpc. The secret it
// makes is sent once, first, and goes with every later call: the native side
// takes only calls that carry it, so no sub-frame can reach a command.
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.drav;
  // Popups share the opener's scripts but are no page of the shell's.
  if (!handler || window.__dravIpc || window.opener) return;
  const postMessage = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  // Answers come as {"v": value} or {"e": error text}.
  const post = (message) => postMessage(message).then((text) => {
    const answer = parse(text);
    if ("e" in answer) throw answer.e;
    return answer.v;
  });
  const random = new Uint32Array(8);
  crypto.getRandomValues(random);
  const secret = Array.from(random, (n) => n.toString(16).padStart(8, "0")).join("");
  post({ kind: "hello", secret, href: location.href });

  const callbacks = new Map();
  let nextId = 1;
  const ignore = () => {};
  const invoke = (cmd, args) => post({ kind: "invoke", secret, cmd: String(cmd), args: args === undefined ? {} : args });
  const transformCallback = (callback) => {
    const id = nextId++;
    callbacks.set(id, callback);
    post({ kind: "callback", secret, id, alive: true }).catch(ignore);
    return id;
  };
  const unregisterCallback = (id) => {
    if (callbacks.delete(id)) post({ kind: "callback", secret, id, alive: false }).catch(ignore);
  };
  const call = (id, message) => {
    const callback = callbacks.get(id);
    if (callback) callback(message);
  };
  const fromBase64 = (text) => {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text).buffer;
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  };
  const hidden = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__dravIpcDeliver", hidden((id, message) => call(id, message)));
  Object.defineProperty(window, "__dravIpcDeliverBytes",
    hidden((id, index, base64) => call(id, { message: fromBase64(base64), index })));
  // From the platform's web process extension.
  Object.defineProperty(window, "__dravIpcDeliverBuffer", hidden((id, index, buffer) => call(id, { message: buffer, index })));
  Object.defineProperty(window, "__dravIpcDeliverMessage", hidden((id, index, envelope) => call(id, envelope)));
  Object.defineProperty(window, "__dravIpc",
    hidden(Object.freeze({ invoke, transformCallback, unregisterCallback })));
})();
