// Boot script of extension guest frames: announces readiness to the host page.
(() => {
  "use strict";
  if (window.parent && window.parent !== window) {
    window.parent.postMessage({ type: "quorvy-extension-guest-ready" }, "*");
  }
})();
