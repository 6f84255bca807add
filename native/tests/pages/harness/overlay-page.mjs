// The overlay window's page in the harness: the window's size, the command answers the native side
// gives the `overlay` window, a recording stand-in for Web Audio, and a read-out of what the page
// shows.
import { withPage } from './kelo-page.mjs';

// Runs in the page before its scripts (self-contained): an AudioContext that makes no sound and
// records every node, parameter change and schedule into window.__keloAudio. `throws` makes every
// construction fail, as on a machine without audio.
export function installRecordingAudio(config) {
  const contexts = [];
  let constructions = 0;

  class Param {
    constructor(value) {
      this.current = value;
      this.events = [];
    }
    get value() {
      return this.current;
    }
    set value(v) {
      this.current = v;
      this.events.push(['value', v]);
    }
    setValueAtTime(v, t) {
      this.events.push(['set', v, t]);
      return this;
    }
    linearRampToValueAtTime(v, t) {
      this.events.push(['linear', v, t]);
      return this;
    }
    exponentialRampToValueAtTime(v, t) {
      this.events.push(['exp', v, t]);
      return this;
    }
  }

  class Node {
    constructor(context, kind) {
      this.context = context;
      this.kind = kind;
      this.id = context.nodes.length;
      this.outputs = [];
      context.nodes.push(this);
    }
    connect(target) {
      this.outputs.push(target === this.context.destination ? 'destination' : target.id);
      return target;
    }
  }

  class Oscillator extends Node {
    constructor(context) {
      super(context, 'oscillator');
      this.type = 'sine';
      this.frequency = new Param(440);
      this.started = null;
      this.stopped = null;
    }
    start(t) {
      this.started = t;
    }
    stop(t) {
      this.stopped = t;
    }
  }

  class Gain extends Node {
    constructor(context) {
      super(context, 'gain');
      this.gain = new Param(1);
    }
  }

  class RecordingAudioContext {
    constructor() {
      constructions += 1;
      if (config && config.throws) throw new Error('no audio output device');
      this.nodes = [];
      this.destination = { kind: 'destination' };
      this.state = 'suspended';
      this.resumeCalls = 0;
      this.suspendCalls = 0;
      this.origin = Date.now();
      contexts.push(this);
    }
    // The audio clock follows the page's (fake) clock, 5 s ahead so no note starts at zero.
    get currentTime() {
      return 5 + (Date.now() - this.origin) / 1000;
    }
    resume() {
      this.resumeCalls += 1;
      this.state = 'running';
      return Promise.resolve();
    }
    suspend() {
      this.suspendCalls += 1;
      this.state = 'suspended';
      return Promise.resolve();
    }
    createGain() {
      return new Gain(this);
    }
    createOscillator() {
      return new Oscillator(this);
    }
  }

  const describe = (node) => {
    const out = { id: node.id, kind: node.kind, outputs: node.outputs.slice() };
    if (node.kind === 'oscillator') {
      Object.assign(out, {
        type: node.type,
        frequency: node.frequency.events.slice(),
        started: node.started,
        stopped: node.stopped,
      });
    } else {
      Object.assign(out, { gain: node.gain.events.slice(), value: node.gain.current });
    }
    return out;
  };

  Object.defineProperty(window, 'AudioContext', { value: RecordingAudioContext, configurable: true, writable: true });
  Object.defineProperty(window, 'webkitAudioContext', { value: RecordingAudioContext, configurable: true, writable: true });
  window.__keloAudio = {
    constructions: () => constructions,
    contexts: () =>
      contexts.map((context) => ({
        state: context.state,
        resumeCalls: context.resumeCalls,
        suspendCalls: context.suspendCalls,
        nodes: context.nodes.map(describe),
      })),
  };
}

// What the page shows, read in one go.
export function readOverlay() {
  const pill = document.getElementById('overlay-pill');
  const box = document.getElementById('overlay-status');
  const text = document.getElementById('overlay-status-text');
  const badge = document.getElementById('overlay-context-badge');
  return {
    visible: pill.classList.contains('visible'),
    status: text.textContent,
    statusShown: !box.hidden && getComputedStyle(box).display !== 'none',
    statusElements: text.children.length,
    error: box.classList.contains('error'),
    badgeShown: !badge.hidden && getComputedStyle(badge).display !== 'none',
    badgeText: document.getElementById('overlay-context-text').textContent,
    bars: [...document.querySelectorAll('.sound-bar')].map((bar) => ({
      height: Number(bar.getAttribute('height')),
      y: Number(bar.getAttribute('y')),
      fill: bar.getAttribute('fill'),
    })),
  };
}

export const overlayReady = () => window.__keloTest.listenerCount('overlay-preferences') > 0;

// The refusal the shell gives the overlay's `get_settings`: the window holds no grant for it.
export const REFUSED_SETTINGS = { error: 'Command get_settings not allowed by ACL' };

// Opens overlay.html at the window's 160 x 80 with Web Audio recorded. Options as openPage's, plus
// `audio` (the recording stand-in's config), `realAudio` (the browser's own Web Audio instead) and
// `pauseTransitions` (CSS transitions hold still, so only the page's fail-safe ends a fade and every
// hide follows the fake clock).
export async function withOverlay(browser, options, body) {
  const { audio = {}, realAudio = false, pauseTransitions = false, ...rest } = options;
  return withPage(
    browser,
    {
      path: '/overlay.html',
      viewport: { width: 160, height: 80 },
      ...rest,
      answers: { get_settings: REFUSED_SETTINGS, hide_overlay_window: { value: null }, ...(rest.answers || {}) },
      prepare: [...(realAudio ? [] : [[installRecordingAudio, audio]]), ...(rest.prepare || [])],
    },
    async (kelo) => {
      await kelo.waitFor(overlayReady, null, { message: 'overlay listeners' });
      if (pauseTransitions) {
        const session = await kelo.page.createCDPSession();
        await session.send('Animation.enable');
        await session.send('Animation.setPlaybackRate', { playbackRate: 0 });
      }
      await body(kelo);
    },
  );
}

export const read = (kelo) => kelo.evaluate(readOverlay);
export const hideCalls = async (kelo) => (await kelo.calls('hide_overlay_window')).length;
