// The script placed into every page before its own: the global IPC object `window.kelo` with
// invoke(name, args) -> Promise and listen(event, callback) -> Promise<unlisten>. It talks to the
// window's own message handler; events arrive through window.__keloDeliverEvent.
#pragma once

#include <string_view>

namespace kelo::manifest {

inline constexpr std::string_view kPageBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelo;
  const listeners = new Map();
  let nextId = 1;
  function invoke(cmd, args) {
    if (!handler) return Promise.reject('IPC is unavailable');
    const message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return handler.postMessage(message).then(
      (text) => JSON.parse(text),
      (error) => { throw (error && typeof error.message === 'string') ? error.message : String(error); });
  }
  function listen(event, callback) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return Promise.resolve(() => { const set = listeners.get(event); if (set) set.delete(id); });
  }
  Object.defineProperty(window, '__keloDeliverEvent', {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const callback of Array.from(set.values())) {
        try { callback({ event, payload }); } catch (e) { console.error(e); }
      }
    },
    writable: false, configurable: false,
  });
  Object.defineProperty(window, 'kelo', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false,
  });
})();)JS";

}  // namespace kelo::manifest
