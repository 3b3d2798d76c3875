// The test page's half of the shell's channel (the real page carries its own, same contract):
// window.bridge.invoke(method, ...args) posts {id, method, args} to the "tervik" handler and gives
// its reply promise; the shell's events arrive as window.tervikEvent(name, value).
(() => {
  "use strict";
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tervik;
  const on = new Map();
  let id = 0;
  window.tervikEvent = (name, value) => (on.get(name) || []).forEach((fn) => fn(value));
  window.bridge = {
    available: !!h,
    invoke(method, ...args) {
      if (!h) return Promise.reject(new Error("окно запущено не из tervik"));
      return h.postMessage({ id: ++id, method, args }).catch((e) => {
        throw e instanceof Error ? e : new Error(String(e));
      });
    },
    on(name, fn) {
      on.set(name, [...(on.get(name) || []), fn]);
    },
  };
})();
