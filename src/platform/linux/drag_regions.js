// The platform's reader of drag regions, in the application world of the top
// frame. The engine computes app-region (and -webkit-app-region) but does
// nothing with it: a primary-button press whose nearest element with a
// region says "drag" (not "no-drag") goes to the native side, which moves
// the window, and the page sees nothing of that press.
function watchDragRegions(pressed) {
  const regionOf = (element) => {
    const style = getComputedStyle(element);
    return style.getPropertyValue("app-region") || style.getPropertyValue("-webkit-app-region");
  };
  const inDragRegion = (path) => {
    for (const node of path) {
      if (!(node instanceof Element)) continue;
      const region = regionOf(node);
      if (region === "drag") return true;
      if (region === "no-drag") return false;
    }
    return false;
  };
  // From a press on a drag region until the next press: the rest of that
  // press belongs to the window manager, not to the page.
  let swallowing = false;
  const swallow = (event) => {
    event.stopImmediatePropagation();
    event.preventDefault();
  };
  window.addEventListener("pointerdown", (event) => {
    swallowing = false;
    if (!event.isTrusted || event.pointerType !== "mouse" || event.button !== 0) return;
    if (!inDragRegion(event.composedPath())) return;
    swallowing = true;
    swallow(event);
    pressed();
  }, true);
  for (const type of ["mousedown", "pointerup", "mouseup", "click", "dblclick"])
    window.addEventListener(type, (event) => { if (swallowing && event.isTrusted) swallow(event); }, true);
}
