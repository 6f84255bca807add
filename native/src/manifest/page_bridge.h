// The script placed into every page before its own: the global IPC object `window.kelo` with
// invoke(name, args) -> Promise and listen(event, callback) -> Promise<unlisten>. It talks to the
// window's own message handler; events arrive through window.__keloDeliverEvent and listening stays
// in the page. Raw bytes (an ArrayBuffer or a typed array) are sent as a bytes payload, which no
// command takes; arguments are never written to the console.
#pragma once

#include <string_view>

namespace kelo::manifest {

inline constexpr std::string_view kPageBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelo;
  const listeners = new Map();
  let nextId = 1;
  const tag = (value) => Object.prototype.toString.call(value);
  function isBytes(value) {
    return ArrayBuffer.isView(value) || tag(value) === '[object ArrayBuffer]' ||
      tag(value) === '[object SharedArrayBuffer]';
  }
  function invoke(cmd, args) {
    if (!handler) return Promise.reject('IPC is unavailable');
    const name = String(cmd);
    let message;
    try {
      message = isBytes(args) ? JSON.stringify({ cmd: name, bytes: true })
        : JSON.stringify({ cmd: name, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('invalid args for command `' + name + '`: not expressible as JSON');
    }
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
