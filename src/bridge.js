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

// A line of the page's own in Kelo's diagnostics log; a failure to log goes to the console.
export function logEvent(level, tag, message) {
  return invoke('log_frontend_event', { level, tag, session: null, message }).catch((error) =>
    console.error('Failed to log frontend event', error),
  );
}

// A failure the status line names in one short sentence: its cause goes to the console and the log.
export function logCause(tag, what, error) {
  console.error(what, error);
  return logEvent('ERROR', tag, `${what}: ${error instanceof Error ? error.message : String(error)}`);
}
