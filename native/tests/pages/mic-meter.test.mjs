// The microphone test: level curve, attack and decay, the peak mark's hold and fall, the empty bar
// under the floor, the speech hangover, stopping on leaving the tab, the start/stop race, and the
// page's heap under an hour's worth of level events on the fake clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, ARTIFACTS_DIR } from './harness/kelo-page.mjs';
import { withSettings, loggedLines } from './harness/settings-page.mjs';

const EN = { kelo_ui_lang: 'en' };
const FRAME_MS = 16;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function micAnswers(overrides = {}) {
  return { start_mic_meter: { value: null }, stop_mic_meter: { value: null }, get_history: { value: [] }, ...overrides };
}

const meter = () => {
  const button = document.getElementById('btn-toggle-mic-meter');
  const peak = document.getElementById('mic-meter-peak');
  return {
    button: button.textContent,
    active: button.classList.contains('active'),
    fill: document.getElementById('mic-meter-fill').style.width,
    peak: peak.style.left,
    peakOpacity: peak.style.opacity,
    speaking: document.getElementById('mic-vad-indicator').classList.contains('speaking'),
    vad: document.getElementById('mic-vad-text').textContent,
  };
};
const level = (kelo, volume, isSpeech = false) => kelo.emit('mic-meter-level', { volume, is_speech: isSpeech });

async function startTest(kelo) {
  await kelo.page.click('#tab-btn-speech');
  await kelo.page.click('#btn-toggle-mic-meter');
  await kelo.waitFor(() => document.getElementById('btn-toggle-mic-meter').classList.contains('active'), null, { message: 'test running' });
}

test('levels: the curve, attack and decay, the peak hold and fall, and an empty bar under the floor', async () => {
  await withSettings(browser, { storage: EN, answers: micAnswers() }, async (kelo) => {
    // Levels before a test are ignored.
    await level(kelo, 0.5, true);
    await kelo.tick(FRAME_MS * 10);
    assert.deepEqual(await kelo.evaluate(meter), {
      button: 'Test microphone', active: false, fill: '', peak: '', peakOpacity: '', speaking: false, vad: 'Silence',
    });

    await startTest(kelo);
    assert.equal((await kelo.calls('start_mic_meter')).length, 1);
    assert.equal((await kelo.evaluate(meter)).button, 'Stop test');

    // 0.125 settles near 100 × 0.25^0.6 ≈ 43.5; the first frame takes 35 % of the way.
    await level(kelo, 0.125);
    await kelo.tick(FRAME_MS);
    assert.equal((await kelo.evaluate(meter)).fill, `${(43.527 * 0.35).toFixed(1)}%`);
    await kelo.tick(FRAME_MS * 60);
    assert.equal((await kelo.evaluate(meter)).fill, '43.5%');

    for (const volume of [0.5, 0.9, 7]) {
      await level(kelo, volume);
      await kelo.tick(FRAME_MS * 60);
      assert.equal((await kelo.evaluate(meter)).fill, '100%', String(volume));
    }

    // Quiet: decay is slow (8 % a frame) and ends at an empty bar once under 0.3; the peak falls to 0.
    await level(kelo, 0);
    await kelo.tick(FRAME_MS * 300);
    const quiet = await kelo.evaluate(meter);
    assert.deepEqual([quiet.fill, quiet.peak, quiet.peakOpacity], ['0%', '0%', '0']);

    // A loud burst: the peak holds 25 frames after its last rise, then falls 0.7 per frame.
    const peakAt = async () => Number.parseFloat((await kelo.evaluate(meter)).peak);
    await level(kelo, 0.5);
    await kelo.tick(FRAME_MS * 5);
    const top = await peakAt();
    assert.equal(top, Number((100 * (1 - 0.65 ** 5)).toFixed(1)));
    assert.equal((await kelo.evaluate(meter)).peakOpacity, '1');
    await level(kelo, 0);
    for (let frame = 1; frame <= 25; frame += 1) {
      await kelo.tick(FRAME_MS);
      assert.equal(await peakAt(), top, `frame ${frame}`);
    }
    await kelo.tick(FRAME_MS);
    assert.equal(await peakAt(), Number((top - 0.7).toFixed(1)));
    await kelo.tick(FRAME_MS);
    assert.equal(await peakAt(), Number((top - 1.4).toFixed(1)));
    // A level whose target is under the floor never shows.
    await level(kelo, 0.00001);
    await kelo.tick(FRAME_MS * 300);
    assert.equal((await kelo.evaluate(meter)).fill, '0%');
    // Missing or nonsense volumes count as 0.
    await kelo.emit('mic-meter-level', { is_speech: false });
    await kelo.emit('mic-meter-level', { volume: -3, is_speech: false });
    await kelo.tick(FRAME_MS * 5);
    assert.equal((await kelo.evaluate(meter)).fill, '0%');
  });
});

test('speech: gaps under 220 ms stay speech; leaving the Speech tab stops the test and loads the history', async () => {
  await withSettings(browser, { storage: EN, answers: micAnswers() }, async (kelo) => {
    await startTest(kelo);
    await level(kelo, 0.3, true);
    assert.deepEqual(await kelo.evaluate(() => [document.getElementById('mic-vad-indicator').classList.contains('speaking'),
      document.getElementById('mic-vad-text').textContent]), [true, 'Speech detected']);
    await level(kelo, 0.3, false);
    await kelo.tick(200);
    await level(kelo, 0.3, true);
    await level(kelo, 0.3, false);
    await kelo.tick(219);
    assert.equal((await kelo.evaluate(meter)).speaking, true);
    await level(kelo, 0.3, false); // a further silent level does not restart the hangover
    await kelo.tick(2);
    assert.deepEqual([(await kelo.evaluate(meter)).speaking, (await kelo.evaluate(meter)).vad], [false, 'Silence']);

    await level(kelo, 0.5, true);
    await kelo.tick(FRAME_MS * 10);
    await kelo.page.click('#tab-btn-history');
    await kelo.waitFor(() => !document.getElementById('btn-toggle-mic-meter').classList.contains('active'), null, { message: 'stopped' });
    assert.equal((await kelo.calls('stop_mic_meter')).length, 1);
    assert.equal((await kelo.calls('get_history')).length, 1);
    assert.deepEqual(await kelo.evaluate(meter), {
      button: 'Test microphone', active: false, fill: '0%', peak: '0%', peakOpacity: '0', speaking: false, vad: 'Silence',
    });
    // No frame loop remains: later levels draw nothing.
    await level(kelo, 0.5, true);
    await kelo.tick(FRAME_MS * 10);
    assert.equal((await kelo.evaluate(meter)).fill, '0%');
    // Leaving another tab does not stop anything.
    await kelo.page.click('#tab-btn-about');
    assert.equal((await kelo.calls('stop_mic_meter')).length, 1);
  });
});

test('a stop while the start is awaited wins: the late start is stopped again and draws nothing', async () => {
  await withSettings(browser, { storage: EN, answers: micAnswers({ start_mic_meter: { hold: true } }) }, async (kelo) => {
    await kelo.page.click('#tab-btn-speech');
    await kelo.page.click('#btn-toggle-mic-meter');
    await kelo.page.click('#btn-toggle-mic-meter');
    await kelo.waitFor(() => window.__keloTest.calls.filter((c) => c.cmd === 'stop_mic_meter' && c.settled).length === 1, null, { message: 'stop' });
    await kelo.release('start_mic_meter', { value: null });
    await kelo.waitFor(() => window.__keloTest.calls.filter((c) => c.cmd === 'stop_mic_meter').length === 2, null, { message: 'second stop' });
    await level(kelo, 0.5, true);
    await kelo.tick(FRAME_MS * 10);
    const state = await kelo.evaluate(meter);
    assert.deepEqual([state.button, state.active, state.fill, state.speaking], ['Test microphone', false, '0%', false]);

    // Start, stop, start again before the first start answers: the older answer leaves the newer test alone.
    await kelo.page.click('#btn-toggle-mic-meter');
    await kelo.page.click('#btn-toggle-mic-meter');
    await kelo.waitFor(() => window.__keloTest.calls.filter((c) => c.cmd === 'stop_mic_meter' && c.settled).length === 3, null, { message: 'stop' });
    await kelo.page.click('#btn-toggle-mic-meter');
    await kelo.release('start_mic_meter', { value: null });
    await kelo.release('start_mic_meter', { value: null });
    await kelo.waitFor(() => document.getElementById('btn-toggle-mic-meter').classList.contains('active'), null, { message: 'running' });
    await kelo.tick(0);
    assert.equal((await kelo.calls('stop_mic_meter')).length, 3);
    await level(kelo, 0.5);
    await kelo.tick(FRAME_MS * 60);
    assert.equal((await kelo.evaluate(meter)).fill, '100%');

    // The page going away during a test stops the native meter.
    await kelo.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    assert.equal((await kelo.calls('stop_mic_meter')).length, 4);
  });
});

test('a failed start stops the test, shows a short error and logs the cause', async () => {
  const error = 'No input device <img src=x onerror="window.__owned=1">';
  await withSettings(browser, { storage: EN, answers: micAnswers({ start_mic_meter: { error } }) }, async (kelo) => {
    await kelo.page.click('#tab-btn-speech');
    await kelo.page.click('#btn-toggle-mic-meter');
    await kelo.waitFor(() => document.querySelector('.footer-status.error'), null, { message: 'error' });
    assert.equal(
      await kelo.evaluate(() => document.getElementById('footer-status-text').textContent),
      'Could not start the microphone. The details are in the diagnostic report (About tab).',
    );
    assert.deepEqual(await loggedLines(kelo), [['ERROR', 'Microphone', `Failed to start the microphone test: ${error}`]]);
    assert.equal((await kelo.calls('stop_mic_meter')).length, 1);
    assert.equal((await kelo.evaluate(meter)).button, 'Test microphone');
    assert.equal(await kelo.evaluate(() => document.querySelectorAll('img').length + (window.__owned ? 1 : 0)), 0);
  });
});

test('heap after collection at 1 and 10 minutes of levels at 60 per second grows by at most 1 MiB', { timeout: 600000 }, async () => {
  await withSettings(browser, { storage: EN, answers: micAnswers() }, async (kelo) => {
    await startTest(kelo);
    const session = await kelo.page.createCDPSession();
    const heapAfterGc = async () => {
      await session.send('HeapProfiler.collectGarbage');
      return (await session.send('Runtime.getHeapUsage')).usedSize;
    };
    // One second of levels: a spoken phrase pattern, one event and one sixtieth of a second each.
    const run = (seconds) => kelo.evaluate((count) => {
      for (let second = 0; second < count; second += 1) {
        for (let i = 0; i < 60; i += 1) {
          window.__keloTest.emit('mic-meter-level', { volume: (i % 12) / 24, is_speech: i % 40 < 25 });
          window.__keloClock.tick(1000 / 60);
        }
      }
    }, seconds);
    for (let chunk = 0; chunk < 6; chunk += 1) await run(10);
    const oneMinute = await heapAfterGc();
    for (let chunk = 0; chunk < 54; chunk += 1) await run(10);
    const tenMinutes = await heapAfterGc();
    const figures = { oneMinuteBytes: oneMinute, tenMinutesBytes: tenMinutes, growthBytes: tenMinutes - oneMinute };
    fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
    fs.writeFileSync(path.join(ARTIFACTS_DIR, 'mic-meter-heap.json'), `${JSON.stringify(figures, null, 2)}\n`);
    console.log('mic meter heap after GC:', JSON.stringify(figures));
    assert.ok(figures.growthBytes <= 1024 * 1024, JSON.stringify(figures));
    assert.equal((await kelo.evaluate(meter)).active, true);
  });
});
