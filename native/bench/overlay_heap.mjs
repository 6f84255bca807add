// The overlay page's JS heap over a long day of dictation, on the fake clock: "volume-level" at 50
// per second, a session every 10 s (preferences, "recording", "processing" at 7 s, then a success or,
// every third session, an error; the page hides itself), real Web Audio for the cues. Prints the
// heap in use after a full garbage collection at load and after every minute up to 10.
//
//   node native/bench/overlay_heap.mjs        (after ./scripts/setup.sh; needs no display)
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.KELO_REPO_DIR ||= path.resolve(here, '../..');
process.env.KELO_PAGE_POLICY_TOOL ||= path.resolve(here, '../../build/tests/pages/kelo_page_policy');
const { launchBrowser } = await import('../tests/pages/harness/kelo-page.mjs');
const { withOverlay } = await import('../tests/pages/harness/overlay-page.mjs');

// Runs in the page: `seconds` of simulated use, continuing from `start` seconds.
async function simulate({ start, seconds }) {
  const emit = window.__keloTest.emit;
  for (let s = start; s < start + seconds; s++) {
    const session = Math.floor(s / 10);
    switch (s % 10) {
      case 0:
        emit('overlay-preferences', {
          overlay_sounds: true,
          overlay_sound_theme: ['zen', 'rhodes', 'scifi', 'classic'][session % 4],
          overlay_sound_volume: 0.8,
          overlay_show_timer: true,
        });
        emit('selection-context-active', session % 2 === 0);
        emit('recording-state', 'recording');
        break;
      case 7:
        emit('recording-state', 'processing');
        break;
      case 8:
        if (session % 3 === 2) emit('recording-state', 'error:Local Whisper client failure');
        else emit('hide-overlay-requested', { status: 'success' });
        break;
      default:
    }
    for (let k = 0; k < 50; k++) {
      emit('volume-level', 0.05 + 0.5 * Math.abs(Math.sin((s * 50 + k) / 7)));
      await window.__keloClock.tickAsync(20);
    }
  }
}

async function heapAfterGc(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize;
}

const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;

const browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] });
try {
  await withOverlay(
    browser,
    // Real Web Audio: the recording stand-in would keep every note it was given.
    { realAudio: true },
    async (kelo) => {
      const cdp = await kelo.page.createCDPSession();
      await cdp.send('HeapProfiler.enable');
      const rows = [['load', await heapAfterGc(cdp)]];
      // In 10 s pieces, so no single call into the page outlasts the protocol's time limit.
      const run = async (from, to) => {
        for (let start = from; start < to; start += 10) await kelo.evaluate(simulate, { start, seconds: 10 });
      };
      for (let minute = 1; minute <= 10; minute++) {
        await run((minute - 1) * 60, minute * 60);
        rows.push([`${minute} min`, await heapAfterGc(cdp)]);
      }
      const calls = (await kelo.calls('hide_overlay_window')).length;
      for (const [at, bytes] of rows) console.log(`JS heap after GC at ${at.padEnd(6)} ${kib(bytes)}`);
      console.log(`growth from 1 to 10 min: ${kib(rows[10][1] - rows[1][1])}; ${calls} hides for 60 sessions`);
    },
  );
} finally {
  await browser.close();
}
