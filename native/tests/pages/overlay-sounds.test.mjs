// The overlay's synthesized cues, heard through a recording AudioContext: every theme's schedule
// against the cue table as data, the preferences, and a page that keeps working with no audio.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness/kelo-page.mjs';
import { withOverlay, read, hideCalls } from './harness/overlay-page.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The cue table: [delay in ms after the previous note, voice, ...arguments].
const CUES = {
  zen: {
    start: [[0, 'bowl', 174.61, 1.2, 0.08]],
    success: [[0, 'bowl', 174.61, 1.8, 0.07], [60, 'bowl', 261.63, 1.8, 0.06]],
    error: [[0, 'bowl', 174.61, 0.45, 0.07]],
  },
  rhodes: {
    start: [[0, 'rhodes', 440.0, 0.65, 0.07], [90, 'rhodes', 554.37, 0.8, 0.07]],
    success: [
      [0, 'rhodes', 220.0, 0.45, 0.06], [70, 'rhodes', 329.63, 0.45, 0.06], [70, 'rhodes', 440.0, 0.45, 0.06],
      [70, 'rhodes', 554.37, 0.45, 0.06], [70, 'rhodes', 659.25, 0.85, 0.06],
    ],
    error: [[0, 'rhodes', 554.37, 0.35, 0.07], [120, 'rhodes', 440.0, 0.55, 0.07]],
  },
  scifi: {
    start: [[0, 'scifi', 440.0, 880.0, 0.22, 0.055]],
    success: [[0, 'scifi', 523.25, 1046.5, 0.18, 0.05], [65, 'scifi', 783.99, 1567.98, 0.18, 0.045]],
    error: [[0, 'scifi', 587.33, 293.66, 0.28, 0.06]],
  },
  classic: {
    start: [[0, 'bell', 440.0, 0.45, 0.06], [90, 'bell', 659.25, 0.6, 0.06]],
    success: [
      [0, 'bell', 440.0, 0.35, 0.05], [70, 'bell', 554.37, 0.35, 0.05], [70, 'bell', 659.25, 0.45, 0.05],
      [70, 'bell', 880.0, 0.75, 0.05],
    ],
    error: [[0, 'bell', 659.25, 0.35, 0.06], [120, 'bell', 440.0, 0.5, 0.06]],
  },
};

// One oscillator as the voice table describes it; times relative to the note's start. Oscillators
// with the same `envelope` label share one gain node.
const osc = (type, frequency, peak, attack, decay, stop, envelope) => ({
  type, frequency, stop, envelope: [['set', 0.0001, 0], ['linear', peak, attack], ['exp', 0.0001, decay]], shared: envelope,
});
const VOICES = {
  bowl: (f, d, g) =>
    [[1, 1, 1], [1.5, 0.45, 0.8], [2.76, 0.3, 0.55]].flatMap(([ratio, level, length], p) =>
      [-0.7, 0.7].map((detune, k) =>
        osc('sine', [['set', f * ratio + detune, 0]], g * level, 0.015, d * length, d * length + 0.1, `${p}${k}`))),
  rhodes: (f, d, g) => [
    osc('triangle', [['set', f, 0]], 0.4 * g, 0.01, d, d + 0.1, 'triangle'),
    osc('sine', [['set', f, 0]], 0.7 * g, 0.01, d, d + 0.1, 'sine'),
  ],
  scifi: (f1, f2, d, g) => [
    osc('sine', [['set', f1, 0], ['exp', f2, d]], g, 0.012, d, d + 0.1, 'one'),
    osc('sine', [['set', f1 + 3, 0], ['exp', f2 + 3, d]], g, 0.012, d, d + 0.1, 'one'),
  ],
  bell: (f, d, g) => [
    osc('sine', [['set', f, 0]], g, 0.006, d, d + 0.1, '1'),
    osc('sine', [['set', 2 * f, 0]], 0.45 * g, 0.006, 0.7 * d, d + 0.1, '2'),
    osc('sine', [['set', 3 * f, 0]], 0.25 * g, 0.006, 0.4 * d, d + 0.1, '3'),
  ],
};

const round = (x) => Math.round(x * 1e6) / 1e6;
const roundEvents = (events) => events.map(([kind, value, at]) => [kind, round(value), round(at)]);
// Sharing told by groups of oscillator indices, so node ids and labels compare alike.
const sharing = (labels) => labels.map((label) => labels.indexOf(label));

function expectedCue(notes) {
  let at = 0;
  return notes.map(([delay, voice, ...args]) => {
    at += delay;
    const oscillators = VOICES[voice](...args);
    return {
      at: round(at / 1000),
      oscillators: oscillators.map(({ shared, ...rest }) => ({
        ...rest,
        frequency: roundEvents(rest.frequency),
        envelope: roundEvents(rest.envelope),
        stop: round(rest.stop),
      })),
      sharing: sharing(oscillators.map((o) => o.shared)),
    };
  });
}

// The notes among the recorded nodes: oscillators grouped by their start, each with the envelope
// it feeds; every envelope must feed the master gain, and the master gain the output.
function recordedCue(nodes, master) {
  const byId = new Map(nodes.map((node) => [node.id, node]));
  const starts = [...new Set(nodes.filter((n) => n.kind === 'oscillator').map((n) => n.started))].sort((a, b) => a - b);
  return starts.map((t0) => {
    const oscillators = nodes.filter((n) => n.kind === 'oscillator' && n.started === t0);
    for (const o of oscillators) {
      assert.equal(o.outputs.length, 1);
      assert.deepEqual(byId.get(o.outputs[0]).outputs, [master], 'envelope -> master gain');
    }
    const relative = (events) => events.map(([kind, value, at]) => [kind, round(value), round(at - t0)]);
    return {
      at: round(t0 - starts[0]),
      oscillators: oscillators.map((o) => ({
        type: o.type,
        frequency: relative(o.frequency),
        stop: round(o.stopped - t0),
        envelope: relative(byId.get(o.outputs[0]).gain),
      })),
      sharing: sharing(oscillators.map((o) => o.outputs[0])),
    };
  });
}

const contexts = (kelo) => kelo.evaluate(() => window.__keloAudio.contexts());
const preferences = (overrides = {}) => ({
  overlay_sounds: true,
  overlay_sound_theme: 'zen',
  overlay_sound_volume: 0.8,
  overlay_show_timer: true,
  ...overrides,
});
const TRIGGERS = {
  start: ['recording-state', 'recording'],
  success: ['hide-overlay-requested', { status: 'success' }],
  error: ['recording-state', 'error:Recording stop error'],
};

// Plays one cue and returns the nodes it made.
async function play(kelo, event, payload) {
  const before = (await contexts(kelo))[0]?.nodes.length ?? 0;
  await kelo.emit(event, payload);
  await kelo.tick(1000);
  const [context] = await contexts(kelo);
  return context ? context.nodes.slice(Math.max(before, 1)) : [];
}

test('each theme plays its start, success and error cues exactly as the cue table schedules them', async () => {
  for (const theme of Object.keys(CUES)) {
    await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
      await kelo.emit('overlay-preferences', preferences({ overlay_sound_theme: theme }));
      for (const [cue, [event, payload]] of Object.entries(TRIGGERS)) {
        const nodes = await play(kelo, event, payload);
        assert.deepEqual(recordedCue(nodes, 0), expectedCue(CUES[theme][cue]), `${theme} ${cue}`);
      }
      const [context] = await contexts(kelo);
      const master = context.nodes[0];
      assert.deepEqual(master.outputs, ['destination']);
      assert.equal(master.value, 0.8, 'the master gain starts at the volume');
      assert.ok(context.resumeCalls >= 1, 'a suspended context is asked to resume');
      assert.equal((await contexts(kelo)).length, 1, 'one context for the life of the page');
    });
  }
});

test('an unknown theme plays zen; "cancel" and a status-less hide play the error and success cues', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('overlay-preferences', preferences({ overlay_sound_theme: 'marimba' }));
    assert.deepEqual(recordedCue(await play(kelo, ...TRIGGERS.start), 0), expectedCue(CUES.zen.start));
    await kelo.emit('overlay-preferences', preferences({ overlay_sound_theme: '' }));
    assert.deepEqual(recordedCue(await play(kelo, ...TRIGGERS.start), 0), expectedCue(CUES.zen.start));

    await kelo.emit('overlay-preferences', preferences({ overlay_sound_theme: 'classic' }));
    const cancel = await play(kelo, 'hide-overlay-requested', { status: 'cancel' });
    assert.deepEqual(recordedCue(cancel, 0), expectedCue(CUES.classic.error));
    for (const payload of [null, {}, { status: null }]) {
      const nodes = await play(kelo, 'hide-overlay-requested', payload);
      assert.deepEqual(recordedCue(nodes, 0), expectedCue(CUES.classic.success), JSON.stringify(payload));
    }
  });
});

test('sounds off from load make no audio context; a volume change sets the master gain at once', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('overlay-preferences', preferences({ overlay_sounds: false }));
    for (const [event, payload] of Object.values(TRIGGERS)) {
      await kelo.emit(event, payload);
      await kelo.tick(300);
    }
    assert.equal(await kelo.evaluate(() => window.__keloAudio.constructions()), 0);
  });

  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('overlay-preferences', preferences({ overlay_sound_volume: 0.5 }));
    await kelo.emit('recording-state', 'recording');
    await kelo.tick(250);
    await kelo.emit('overlay-preferences', preferences({ overlay_sound_volume: 0 }));
    let [context] = await contexts(kelo);
    const now = 5.25; // the stand-in's audio clock, 250 ms after the context was made
    assert.deepEqual(context.nodes[0].gain, [['value', 0.5], ['set', 0, now]], 'volume 0, at the current audio time');

    // Absent or non-numeric volume falls back to 0.8; sounds off silences later cues.
    await kelo.emit('overlay-preferences', { overlay_sound_volume: '0.3' });
    [context] = await contexts(kelo);
    assert.deepEqual(context.nodes[0].gain.at(-1), ['set', 0.8, now]);
    const made = context.nodes.length;
    await kelo.emit('overlay-preferences', preferences({ overlay_sounds: false }));
    await kelo.emit('recording-state', 'error:x');
    await kelo.tick(300);
    assert.equal((await contexts(kelo))[0].nodes.length, made, 'silent once sounds are off');
  });
});

test('the delayed notes of a cue play on after a preference change; cues overlap', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('overlay-preferences', preferences({ overlay_sound_theme: 'rhodes' }));
    await kelo.emit('recording-state', 'processing');
    await kelo.emit('hide-overlay-requested', { status: 'success' });
    await kelo.emit('overlay-preferences', preferences({ overlay_sound_theme: 'zen', overlay_sounds: false }));
    await kelo.tick(1000);
    const [context] = await contexts(kelo);
    assert.deepEqual(recordedCue(context.nodes.slice(1), 0), expectedCue(CUES.rhodes.success));
  });

  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('overlay-preferences', preferences({ overlay_sound_theme: 'classic' }));
    await kelo.emit('recording-state', 'recording');
    await kelo.emit('recording-state', 'error:Microphone start error');
    await kelo.tick(1000);
    const [context] = await contexts(kelo);
    const oscillators = context.nodes.filter((n) => n.kind === 'oscillator');
    assert.equal(oscillators.length, 3 * 4, 'both notes of both cues');
    assert.ok(oscillators.every((o) => o.stopped - o.started > 0.3), 'the error cue stopped nothing early');
  });
});

test('with no audio context to be had, the page still shows its states and hides itself', async () => {
  await withOverlay(browser, { pauseTransitions: true, audio: { throws: true } }, async (kelo) => {
    await kelo.emit('recording-state', 'recording');
    let view = await read(kelo);
    assert.equal(view.visible, true);
    assert.equal(view.status, '0:00');

    await kelo.emit('recording-state', 'processing');
    await kelo.emit('recording-state', 'error:Recording stop error');
    await kelo.tick(2500 + 1200);
    assert.equal(await hideCalls(kelo), 1, 'the error still hides');

    await kelo.emit('recording-state', 'processing');
    await kelo.emit('hide-overlay-requested', { status: 'cancel' });
    view = await read(kelo);
    assert.equal(view.visible, false);
    await kelo.tick(1200);
    assert.equal(await hideCalls(kelo), 2, 'a hide request still hides');
    await kelo.emit('overlay-preferences', preferences({ overlay_sound_volume: 0.2 }));
    assert.ok(kelo.consoleErrors.filter((line) => line.startsWith('Overlay sound failed:')).length >= 3);
    assert.ok((await kelo.evaluate(() => window.__keloAudio.constructions())) >= 3, 'each cue tries again');
  });
});

// The window's preparation at start-up builds the audio output, so the first start cue does not.
test('a preparation builds the audio output ahead of the first cue, asleep; none while sounds are off', async () => {
  const prepare = (kelo) => kelo.evaluate(() => window.dispatchEvent(new Event('kelo-prepare')));
  const constructions = (kelo) => kelo.evaluate(() => window.__keloAudio.constructions());
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await prepare(kelo);
    let [context] = await contexts(kelo);
    assert.equal(await constructions(kelo), 1);
    assert.deepEqual({ state: context.state, resumeCalls: context.resumeCalls }, { state: 'suspended', resumeCalls: 0 });
    assert.deepEqual(context.nodes.map((n) => n.kind), ['gain'], 'the master gain alone, no note');
    await prepare(kelo);
    assert.equal(await constructions(kelo), 1, 'built once');

    await kelo.emit('recording-state', 'recording');
    [context] = await contexts(kelo);
    assert.equal(context.state, 'running');
    assert.equal(context.resumeCalls, 1);
    assert.ok(context.nodes.length > 1, 'the start cue plays on the prepared output');
  });

  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('overlay-preferences', preferences({ overlay_sounds: false }));
    await prepare(kelo);
    assert.equal(await constructions(kelo), 0);
  });

  // Without audio the preparation is only logged.
  await withOverlay(browser, { pauseTransitions: true, audio: { throws: true } }, async (kelo) => {
    await prepare(kelo);
    assert.ok(kelo.consoleErrors.some((line) => line.startsWith('Overlay sound failed:')));
  });
});

// A running context renders silence in the web process all day; between cues it must sleep.
test('the audio context is suspended once the last note has stopped and resumed for the next cue', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const state = async () => {
      const [context] = await contexts(kelo);
      return { state: context.state, suspendCalls: context.suspendCalls, resumeCalls: context.resumeCalls };
    };
    await kelo.emit('overlay-preferences', preferences());
    // zen start: one bowl of 1.2 s, its last oscillator stopping 1.3 s after the cue.
    await kelo.emit('recording-state', 'recording');
    await kelo.tick(1300);
    assert.deepEqual(await state(), { state: 'running', suspendCalls: 0, resumeCalls: 1 }, 'still sounding');
    await kelo.tick(400);
    assert.deepEqual(await state(), { state: 'suspended', suspendCalls: 1, resumeCalls: 1 }, 'asleep after the cue');
    await kelo.tick(5000);
    assert.equal((await state()).suspendCalls, 1, 'nothing more while asleep');

    // The next cue wakes it; a cue that starts while another sounds keeps it awake to its own end.
    await kelo.emit('recording-state', 'recording');
    assert.deepEqual(await state(), { state: 'running', suspendCalls: 1, resumeCalls: 2 });
    await kelo.tick(1000);
    await kelo.emit('recording-state', 'error:Microphone start error'); // bowl of 0.45 s: stops at 1.55 s
    await kelo.tick(650);
    assert.equal((await state()).state, 'running', 'the later cue is still sounding');
    await kelo.tick(300);
    assert.deepEqual(await state(), { state: 'suspended', suspendCalls: 2, resumeCalls: 2 });
    const oscillators = (await contexts(kelo))[0].nodes.filter((n) => n.kind === 'oscillator');
    assert.equal(oscillators.length, 3 * 6, 'all three cues were scheduled in full');
  });
});
