// The platform's script in the application world of the top frame, after
// Qt's web channel client. The page cannot see it. It hands the main world's
// bridge a port, carries the bridge's messages to the native side and back,
// tells the bridge where the document's channel socket is, passes presses on
// drag regions on (drag_regions.js, which comes before it), and tells the
// native side of the user's activations and of the document's own
// navigations to about: pages and to the local pages.
(() => {
  if (typeof qt === "undefined" || !qt.webChannelTransport) return;
  const { port1: port, port2 } = new MessageChannel();
  window.postMessage("__drav_ipc_port__", "*", [port2]);
  let native = null;
  let documentNumber = 0;
  watchDragRegions(() => { if (native && documentNumber) native.drag(documentNumber); });
  // The user's presses and keys in this document: each lets one address of
  // a desktop handler out. Escape is no activation.
  const activated = (event) => {
    if (event.isTrusted && native && documentNumber && event.key !== "Escape")
      native.activated(documentNumber);
  };
  for (const type of ["pointerdown", "keydown", "touchend"]) addEventListener(type, activated, true);
  // The document's own navigations to about: pages and to the local pages,
  // told before they start. The engine fires no navigate event for a
  // navigation that a frame of another origin starts.
  if (window.navigation) {
    navigation.addEventListener("navigate", (event) => {
      const target = event.destination.url;
      const told = target.startsWith("about:") || target.startsWith("drav-app:");
      if (native && documentNumber && !event.destination.sameDocument && told)
        native.navigating(documentNumber, target);
    });
  }
  new QWebChannel(qt.webChannelTransport, ({ objects: { drav } }) => {
    native = drav;
    const receive = (text) => {
      if (!text) return;
      const message = JSON.parse(text);
      if (message.d === documentNumber) port.postMessage(message);
    };
    drav.deliver.connect(receive);
    drav.hello((text) => {
      const { d, p, t } = JSON.parse(text);
      documentNumber = d;
      port.onmessage = ({ data }) => {
        if (data.k === "c") return drav.callback(documentNumber, data.id, data.alive === true);
        // Far too big for any command: refused here, before it crosses.
        if (data.args.length > 1048576) return port.postMessage({ i: data.id, e: "the call's arguments are too large" });
        drav.invoke(documentNumber, data.id, data.cmd, data.args, receive);
      };
      // The bridge opens the socket itself: bytes that came through here
      // would be copied twice more on their way over the port.
      if (p) port.postMessage({ p, t });
      // A new window draws nothing until its page has something to show.
      new PerformanceObserver((entries, observer) => {
        observer.disconnect();
        drav.painted(documentNumber);
      }).observe({ type: "paint", buffered: true });
    });
  });
})();
