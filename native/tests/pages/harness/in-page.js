// Runs in the page before any of its own scripts (serialised by puppeteer, so it must stay
// self-contained): the browser language, seeded local storage, a stub of the shell's global IPC
// object that records calls and answers them, a fake clock, and a record of policy violations.
export function installTestEnvironment(config) {
  if (config.language) {
    const language = config.language;
    Object.defineProperty(Navigator.prototype, 'language', { get: () => language, configurable: true });
    Object.defineProperty(Navigator.prototype, 'languages', { get: () => [language], configurable: true });
  }
  // Seeds once per page, so a reload keeps what the page stored.
  if (config.storage && !window.sessionStorage.getItem('__keloSeeded')) {
    window.localStorage.clear();
    for (const [key, value] of Object.entries(config.storage)) window.localStorage.setItem(key, value);
    window.sessionStorage.setItem('__keloSeeded', '1');
  }

  const violations = [];
  document.addEventListener(
    'securitypolicyviolation',
    (event) => {
      violations.push({
        directive: event.violatedDirective,
        blocked: event.blockedURI,
        sample: event.sample,
        source: event.sourceFile,
        line: event.lineNumber,
      });
    },
    true,
  );

  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const calls = [];
  const held = [];
  const listeners = new Map();
  const answers = Object.assign({}, config.answers || {});
  const consumed = new Map();

  function answerFor(command) {
    const answer = answers[command];
    if (answer && Array.isArray(answer.sequence)) {
      const used = consumed.get(command) || 0;
      consumed.set(command, used + 1);
      return answer.sequence[Math.min(used, answer.sequence.length - 1)];
    }
    return answer;
  }

  function settleWith(call, answer, resolve, reject) {
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) reject(answer.error);
    else resolve(clone(answer ? answer.value : null));
  }

  function invoke(command, args) {
    const call = {
      cmd: String(command),
      args: args === undefined ? {} : clone(args),
      at: Date.now(),
      settled: false,
      ok: null,
      result: undefined,
    };
    calls.push(call);
    const answer = answerFor(call.cmd);
    const promise = new Promise((resolve, reject) => {
      if (!answer) reject(`Command ${call.cmd} not found`);
      else if (answer.hold) held.push({ call, resolve, reject });
      else settleWith(call, answer, resolve, reject);
    });
    return promise.then(
      (value) => {
        Object.assign(call, { settled: true, ok: true, result: clone(value) });
        return value;
      },
      (error) => {
        Object.assign(call, { settled: true, ok: false, result: error });
        throw error;
      },
    );
  }

  function listen(event, callback) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(callback);
    return Promise.resolve(() => listeners.get(name).delete(callback));
  }

  Object.defineProperty(window, 'kelo', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
  });

  // The test's side of the stub.
  window.__keloTest = {
    calls,
    violations,
    setAnswer(command, answer) {
      answers[command] = answer;
      consumed.delete(command);
    },
    // Answers the oldest held call of the command; false when none is held.
    release(command, answer) {
      const at = held.findIndex((entry) => entry.call.cmd === command);
      if (at < 0) return false;
      const [entry] = held.splice(at, 1);
      settleWith(entry.call, answer, entry.resolve, entry.reject);
      return true;
    },
    heldCount(command) {
      return held.filter((entry) => entry.call.cmd === command).length;
    },
    emit(event, payload) {
      const set = listeners.get(String(event));
      if (!set) return 0;
      for (const callback of Array.from(set)) {
        try {
          callback({ event: String(event), payload: clone(payload) });
        } catch (error) {
          console.error(error);
        }
      }
      return set.size;
    },
    listenerCount(event) {
      return listeners.has(event) ? listeners.get(event).size : 0;
    },
  };

  if (config.fakeClock) {
    const timers = window.__keloFakeTimers.withGlobal(window);
    window.__keloClock = timers.install({
      now: config.now,
      toFake: [
        'setTimeout',
        'clearTimeout',
        'setInterval',
        'clearInterval',
        'Date',
        'requestAnimationFrame',
        'cancelAnimationFrame',
      ],
    });
  }
}
