// Injected by the shell before the page's own scripts. The page finds App's methods under
// window.go.main.App (each returns a promise) and the shell's events under window.runtime.
(() => {
  const channel = window.webkit.messageHandlers.tervik;
  const names = @METHODS@;
  const call = (m, a) =>
    channel.postMessage(JSON.stringify({ m, a })).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, "e")) throw new Error(reply.e);
      return reply.r;
    });
  const App = {};
  for (const n of names) App[n] = (...a) => call(n, a);
  Object.freeze(App);

  const listeners = new Map();
  const runtime = {
    // Returns a function that removes this listener.
    EventsOn(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(cb);
      return () => listeners.get(name)?.delete(cb);
    },
    EventsOff(name) {
      listeners.delete(name);
    },
  };
  // The shell's way in: one event with one value.
  const emit = (name, value) => {
    for (const cb of [...(listeners.get(name) || [])]) {
      try {
        cb(value);
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "go", { value: Object.freeze({ main: Object.freeze({ App }) }) });
  Object.defineProperty(window, "runtime", { value: Object.freeze(runtime) });
  Object.defineProperty(window, "__tervikEmit", { value: emit });
})();
