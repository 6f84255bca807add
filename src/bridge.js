// The page's only way to the native side: named commands and events through the shell's global IPC
// object. The page never emits events.
function ipc() {
  return window.kelo;
}

export function invoke(command, args = {}) {
  const bridge = ipc();
  if (!bridge || typeof bridge.invoke !== 'function') return Promise.reject('IPC is unavailable');
  return bridge.invoke(command, args);
}

export function listen(event, handler) {
  const bridge = ipc();
  if (!bridge || typeof bridge.listen !== 'function') return Promise.reject('IPC is unavailable');
  return bridge.listen(event, handler);
}
