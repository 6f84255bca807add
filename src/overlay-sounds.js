// The overlay's cues, synthesized with Web Audio: no sound file exists anywhere. One audio context
// and one master gain are made at the first cue that plays (or when the window is prepared at
// start-up, suspended until then) and live as long as the page; every note
// builds its own oscillators and gain nodes, which end 0.1 s after the note. Between cues the
// context is suspended: a running context keeps the web process rendering silence all day.
(function () {
  'use strict';

  const FLOOR = 0.0001; // exponential envelopes cannot reach zero
  const TAIL = 0.1; // seconds an oscillator runs past its envelope
  const SUSPEND_MARGIN_MS = 250; // after the last oscillator's stop, before the context sleeps

  // Voice name -> [frequency or glide, duration in s, gain]; `after` is the delay in ms from the
  // previous note of the same cue.
  const CUES = {
    zen: {
      start: [{ voice: 'bowl', args: [174.61, 1.2, 0.08] }],
      success: [
        { voice: 'bowl', args: [174.61, 1.8, 0.07] },
        { after: 60, voice: 'bowl', args: [261.63, 1.8, 0.06] },
      ],
      error: [{ voice: 'bowl', args: [174.61, 0.45, 0.07] }],
    },
    rhodes: {
      start: [
        { voice: 'rhodes', args: [440.0, 0.65, 0.07] },
        { after: 90, voice: 'rhodes', args: [554.37, 0.8, 0.07] },
      ],
      success: [
        { voice: 'rhodes', args: [220.0, 0.45, 0.06] },
        { after: 70, voice: 'rhodes', args: [329.63, 0.45, 0.06] },
        { after: 70, voice: 'rhodes', args: [440.0, 0.45, 0.06] },
        { after: 70, voice: 'rhodes', args: [554.37, 0.45, 0.06] },
        { after: 70, voice: 'rhodes', args: [659.25, 0.85, 0.06] },
      ],
      error: [
        { voice: 'rhodes', args: [554.37, 0.35, 0.07] },
        { after: 120, voice: 'rhodes', args: [440.0, 0.55, 0.07] },
      ],
    },
    scifi: {
      start: [{ voice: 'scifi', args: [440.0, 880.0, 0.22, 0.055] }],
      success: [
        { voice: 'scifi', args: [523.25, 1046.5, 0.18, 0.05] },
        { after: 65, voice: 'scifi', args: [783.99, 1567.98, 0.18, 0.045] },
      ],
      error: [{ voice: 'scifi', args: [587.33, 293.66, 0.28, 0.06] }],
    },
    classic: {
      start: [
        { voice: 'bell', args: [440.0, 0.45, 0.06] },
        { after: 90, voice: 'bell', args: [659.25, 0.6, 0.06] },
      ],
      success: [
        { voice: 'bell', args: [440.0, 0.35, 0.05] },
        { after: 70, voice: 'bell', args: [554.37, 0.35, 0.05] },
        { after: 70, voice: 'bell', args: [659.25, 0.45, 0.05] },
        { after: 70, voice: 'bell', args: [880.0, 0.75, 0.05] },
      ],
      error: [
        { voice: 'bell', args: [659.25, 0.35, 0.06] },
        { after: 120, voice: 'bell', args: [440.0, 0.5, 0.06] },
      ],
    },
  };

  let enabled = true;
  let theme = 'zen';
  let volume = 0.8;
  let context = null;
  let globalGain = null;
  let lastStop = 0; // audio time at which the last scheduled oscillator stops
  let suspendTimer = null;
  let suspending = false; // a suspend is under way: its state still reads "running"

  function makeContext() {
    const Context = window.AudioContext || window.webkitAudioContext;
    if (typeof Context !== 'function') throw new Error('Web Audio is unavailable');
    const made = new Context();
    const gain = made.createGain();
    gain.gain.value = volume;
    gain.connect(made.destination);
    context = made;
    globalGain = gain;
    watchState(made);
  }

  function audioContext() {
    if (!context) makeContext();
    if (context.state === 'suspended' || suspending) {
      // Not awaited: a context the system keeps suspended leaves the cues silent.
      const resumed = context.resume();
      if (resumed && typeof resumed.catch === 'function') resumed.catch(() => {});
    }
    return context;
  }

  // 0.0001 at t0, linear rise to the peak by t0 + attack, exponential fall to 0.0001 at t0 + decay.
  function envelope(ctx, t0, peak, attack, decay) {
    const node = ctx.createGain();
    node.gain.setValueAtTime(FLOOR, t0);
    node.gain.linearRampToValueAtTime(peak, t0 + attack);
    node.gain.exponentialRampToValueAtTime(FLOOR, t0 + decay);
    node.connect(globalGain);
    return node;
  }

  // Suspends the context once every scheduled oscillator has stopped; the next note resumes it.
  // Only a running context is watched: a suspended one has nothing to stop, and one the system
  // keeps suspended must not be polled. A resume that completes later arms the watch again.
  function suspendWhenSilent() {
    if (suspendTimer !== null) clearTimeout(suspendTimer);
    const wait = Math.max(0, (lastStop - context.currentTime) * 1000) + SUSPEND_MARGIN_MS;
    suspendTimer = setTimeout(() => {
      suspendTimer = null;
      if (context.state !== 'running' || suspending || typeof context.suspend !== 'function') return;
      if (context.currentTime < lastStop) {
        suspendWhenSilent();
        return;
      }
      suspendNow();
    }, wait);
  }

  function suspendNow() {
    if (context.state !== 'running' || suspending || typeof context.suspend !== 'function') return;
    suspending = true;
    const done = () => {
      suspending = false;
    };
    const suspended = context.suspend();
    if (suspended && typeof suspended.then === 'function') suspended.then(done, done);
    else done();
  }

  // Builds the audio output ahead of the first cue, suspended until a cue plays: the window's
  // preparation at start-up asks for it, since building the first one holds the page's thread for
  // a while, and the first start cue (and with it the pill's first drawing) would wait for that.
  // Nothing while sounds are off or once it is built; a failure is only logged.
  function prepare() {
    if (!enabled || context) return;
    try {
      makeContext();
      suspendNow();
    } catch (error) {
      console.error('Overlay sound failed:', error);
    }
  }

  function watchState(ctx) {
    if (typeof ctx.addEventListener !== 'function') return;
    ctx.addEventListener('statechange', () => {
      if (ctx.state === 'running' && !suspending && suspendTimer === null) suspendWhenSilent();
    });
  }

  function oscillator(ctx, type, frequency, into, t0, stopAt) {
    const osc = ctx.createOscillator();
    osc.type = type;
    osc.frequency.setValueAtTime(frequency, t0);
    osc.connect(into);
    osc.start(t0);
    osc.stop(stopAt);
    lastStop = Math.max(lastStop, stopAt);
    return osc;
  }

  // A singing bowl: three partials, each a pair of sines 1.4 Hz apart, so they beat.
  function playBowl(frequency, duration, gain) {
    const ctx = audioContext();
    const t0 = ctx.currentTime;
    for (const [ratio, level, length] of [
      [1, 1, 1],
      [1.5, 0.45, 0.8],
      [2.76, 0.3, 0.55],
    ]) {
      const decay = duration * length;
      for (const detune of [-0.7, 0.7]) {
        const env = envelope(ctx, t0, gain * level, 0.015, decay);
        oscillator(ctx, 'sine', frequency * ratio + detune, env, t0, t0 + decay + TAIL);
      }
    }
  }

  function playRhodes(frequency, duration, gain) {
    const ctx = audioContext();
    const t0 = ctx.currentTime;
    for (const [type, level] of [
      ['triangle', 0.4],
      ['sine', 0.7],
    ]) {
      const env = envelope(ctx, t0, gain * level, 0.01, duration);
      oscillator(ctx, type, frequency, env, t0, t0 + duration + TAIL);
    }
  }

  // Two sines gliding together, 3 Hz apart, through one envelope.
  function playSciFi(from, to, duration, gain) {
    const ctx = audioContext();
    const t0 = ctx.currentTime;
    const env = envelope(ctx, t0, gain, 0.012, duration);
    for (const offset of [0, 3]) {
      const osc = oscillator(ctx, 'sine', from + offset, env, t0, t0 + duration + TAIL);
      osc.frequency.exponentialRampToValueAtTime(to + offset, t0 + duration);
    }
  }

  function playBell(frequency, duration, gain) {
    const ctx = audioContext();
    const t0 = ctx.currentTime;
    for (const [ratio, level, length] of [
      [1, 1, 1],
      [2, 0.45, 0.7],
      [3, 0.25, 0.4],
    ]) {
      const env = envelope(ctx, t0, gain * level, 0.006, duration * length);
      oscillator(ctx, 'sine', frequency * ratio, env, t0, t0 + duration + TAIL);
    }
  }

  const VOICES = { bowl: playBowl, rhodes: playRhodes, scifi: playSciFi, bell: playBell };

  // A cue that cannot sound (no audio context can be made) is logged and skipped, so the caller's
  // hides and state changes still happen.
  function playNote(note) {
    try {
      VOICES[note.voice](...note.args);
      suspendWhenSilent();
    } catch (error) {
      console.error('Overlay sound failed:', error);
    }
  }

  // The theme is read when the cue starts; its delayed notes play even if the preferences change.
  function playCue(name) {
    if (!enabled) return;
    const notes = (CUES[theme] || CUES.zen)[name];
    playNote(notes[0]);
    const next = (index) => {
      if (index >= notes.length) return;
      setTimeout(() => {
        playNote(notes[index]);
        next(index + 1);
      }, notes[index].after);
    };
    next(1);
  }

  function setPreferences(soundsEnabled, soundTheme, soundVolume) {
    enabled = soundsEnabled;
    theme = soundTheme;
    volume = soundVolume;
    if (globalGain) {
      try {
        globalGain.gain.setValueAtTime(volume, context.currentTime);
      } catch (error) {
        console.error('Overlay sound volume failed:', error);
      }
    }
  }

  Object.defineProperty(window, 'keloOverlaySounds', {
    value: Object.freeze({
      setPreferences,
      prepare,
      playThemeStart: () => playCue('start'),
      playThemeSuccess: () => playCue('success'),
      playThemeError: () => playCue('error'),
    }),
    writable: false,
    configurable: false,
  });
})();
