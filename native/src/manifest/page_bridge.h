// The script placed into every page before its own: the global IPC object `window.kelo` with
// invoke(name, args) -> Promise and listen(event, callback) -> Promise<unlisten>. It talks to the
// window's own message handler; a call carries an id, and its answer comes back like an event,
// through window.__keloSettle(id, ok, text), so the native side never builds a script value of its
// own. Ids start with a random token per document, so an answer meant for a page that has since
// been replaced settles nothing. Events arrive through window.__keloDeliverEvent and listening
// stays in the page. Raw bytes (an ArrayBuffer or a typed array) are sent as a bytes payload, which
// no command takes; arguments are never written to the console.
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
  const pending = new Map();
  let nextCall = 1;
  const token = (() => {
    const bytes = new Uint32Array(2);
    try { window.crypto.getRandomValues(bytes); } catch (e) {
      bytes[0] = Math.random() * 0x100000000; bytes[1] = Date.now();
    }
    return Array.from(bytes, (b) => b.toString(36)).join('');
  })();
  function invoke(cmd, args) {
    if (!handler) return Promise.reject('IPC is unavailable');
    const name = String(cmd);
    const id = token + ':' + nextCall++;
    let message;
    try {
      message = isBytes(args) ? JSON.stringify({ cmd: name, id, bytes: true })
        : JSON.stringify({ cmd: name, id, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('invalid args for command `' + name + '`: not expressible as JSON');
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        handler.postMessage(message);
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message !== undefined ? e.message : e));
      }
    });
  }
  Object.defineProperty(window, '__keloSettle', {
    value: (id, ok, text) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) {
        call.reject(String(text));
        return;
      }
      let value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        call.reject('invalid answer to a command: ' + String(e && e.message));
        return;
      }
      call.resolve(value);
    },
    writable: false, configurable: false,
  });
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
