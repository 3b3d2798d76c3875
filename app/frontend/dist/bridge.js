// The page's only way out: the desktop program's App object, reached through a WebKit script message
// handler named "tervik" (Linux) or the WebView2 host channel chrome.webview (Windows). Everything
// the page asks of the program goes through bridge.invoke.
//
// Contract with the shell:
//   page -> shell: window.webkit.messageHandlers.tervik.postMessage({id, method, args}), or
//     window.chrome.webview.postMessage({id, method, args})
//     method is an App method name ("Call", "Version", ...), args its arguments as JSON values.
//   shell -> page, either
//     - the promise that postMessage returns (a handler registered with reply) resolves with the result, or
//     - the shell evaluates window.tervikReply(id, result) (or window.tervikReply(id, null, errorText)), or
//     - (WebView2) the shell posts {id, result} or {id, error} back to chrome.webview.
//   shell -> page events: window.tervikEvent(name, value), for example tervikEvent("visible", false);
//     over WebView2 a posted {event, value}.
// Without either channel (the page opened in a plain browser) bridge.available is false.
(function () {
  "use strict";
  const pending = new Map();
  const listeners = new Map();
  let seq = 0;

  function handler() {
    const w = window.webkit;
    if (w && w.messageHandlers && w.messageHandlers.tervik) return w.messageHandlers.tervik;
    const c = window.chrome;
    return c && c.webview && typeof c.webview.postMessage === "function" ? c.webview : null;
  }

  function invoke(method, ...args) {
    const h = handler();
    if (!h) return Promise.reject(new Error("окно запущено не из tervik"));
    const id = ++seq;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      let sent;
      try {
        sent = h.postMessage({ id, method, args });
      } catch (e) {
        pending.delete(id);
        reject(e);
        return;
      }
      if (sent && typeof sent.then === "function") {
        sent.then(
          (v) => { if (pending.delete(id)) resolve(v); },
          (e) => { if (pending.delete(id)) reject(e instanceof Error ? e : new Error(String(e))); });
      }
    });
  }

  window.tervikReply = function (id, result, error) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (error) p.reject(new Error(String(error)));
    else p.resolve(result);
  };

  window.tervikEvent = function (name, value) {
    for (const fn of listeners.get(name) || []) {
      try { fn(value); } catch (e) { /* one listener's fault must not stop the others */ }
    }
  };

  // WebView2 answers and events arrive as messages of the host.
  const host = window.chrome && window.chrome.webview;
  if (host && typeof host.addEventListener === "function") {
    host.addEventListener("message", (e) => {
      const m = e && e.data;
      if (!m || typeof m !== "object") return;
      if (typeof m.event === "string") window.tervikEvent(m.event, m.value);
      else if (typeof m.id === "number") window.tervikReply(m.id, m.result, m.error);
    });
  }

  window.bridge = {
    get available() { return handler() !== null; },
    invoke,
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(fn);
    },
  };
})();
