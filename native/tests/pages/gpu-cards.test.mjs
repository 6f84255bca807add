// The acceleration cards with the real settings form: what each local engine offers (Whisper has no
// Linux CUDA build) across engine switches and what the form saves, and the deletion of the chosen
// CUDA runtime saved as "cpu" after the autosave pause.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness/kelo-page.mjs';
import { settingsView } from './harness/settings-page.mjs';
import { withForm, english, setValue, savedObjects, callCount } from './harness/settings-form.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const PARAKEET_ON_CUDA = settingsView({
  ui_language: 'en',
  transcription_mode: 'local',
  local_engine: 'parakeet',
  model_name: 'parakeet-v3',
  local_acceleration: 'cuda',
});

function answers(overrides = {}) {
  return {
    get_downloaded_models: { value: ['base', 'parakeet-v3'] },
    check_gpu_downloaded: { value: true },
    check_nvidia_runtime_on_path: { value: true },
    delete_gpu_binaries: { value: null },
    ...overrides,
  };
}

const gpuCards = () => ({
  shown: [...document.querySelectorAll('.model-card[data-gpu]')].filter((c) => !c.hidden).map((c) => c.dataset.gpu),
  chosen: [...document.querySelectorAll('.model-card[data-gpu][aria-checked=true]')].map((c) => c.dataset.gpu),
  active: [...document.querySelectorAll('.model-card[data-gpu].active')].map((c) => c.dataset.gpu),
  tabStop: [...document.querySelectorAll('.model-card[data-gpu]')].filter((c) => c.tabIndex === 0).map((c) => c.dataset.gpu),
});

const kept = (kelo) => kelo.evaluate(async () => (await import('/model-cards.js')).cardState.activeLocalAcceleration);

async function openSpeechTab(kelo) {
  await kelo.page.click('#tab-btn-speech');
  await kelo.waitFor(() => document.querySelector('#action-gpu-cuda .btn-delete-card-model'), null, { message: 'CUDA installed' });
}

test('Whisper offers the CPU card only and keeps the CUDA choice for Parakeet across engine switches', async () => {
  await withForm(browser, { settings: PARAKEET_ON_CUDA, answers: answers() }, async (kelo) => {
    await openSpeechTab(kelo);
    const both = { shown: ['cpu', 'cuda'], chosen: ['cuda'], active: ['cuda'], tabStop: ['cuda'] };
    const cpuOnly = { shown: ['cpu'], chosen: ['cpu'], active: ['cpu'], tabStop: ['cpu'] };
    assert.deepEqual(await kelo.evaluate(gpuCards), both);

    await setValue(kelo, 'select-local-engine', 'whisper', 'change');
    assert.deepEqual(await kelo.evaluate(gpuCards), cpuOnly);
    assert.equal(await kept(kelo), 'cuda');
    await kelo.tick(1000);
    assert.deepEqual((await savedObjects(kelo)).map((s) => [s.local_engine, s.local_acceleration]), [['whisper', 'cuda']]);

    // The CPU card is the one in use: a click, Enter or an arrow on it changes and saves nothing.
    await kelo.page.click('[data-gpu=cpu] .model-card-name');
    await kelo.page.focus('[data-gpu=cpu]');
    for (const key of ['Enter', 'ArrowDown', 'ArrowUp']) await kelo.page.keyboard.press(key);
    await kelo.tick(1000);
    assert.deepEqual(await kelo.evaluate(gpuCards), cpuOnly);
    assert.equal(await kelo.evaluate(() => document.activeElement.dataset.gpu), 'cpu');
    assert.equal(await kept(kelo), 'cuda');
    assert.equal(await callCount(kelo, 'set_settings'), 1);
    await kelo.screenshot('gpu-cards-whisper');

    await setValue(kelo, 'select-local-engine', 'parakeet', 'change');
    assert.deepEqual(await kelo.evaluate(gpuCards), both);
    await kelo.tick(1000);
    assert.deepEqual((await savedObjects(kelo)).map((s) => [s.local_engine, s.local_acceleration]).at(-1), ['parakeet', 'cuda']);

    // Another window stores Whisper with "cuda": the reload offers the CPU card only, and keeps "cuda".
    await kelo.setAnswer('get_settings', { value: { ...PARAKEET_ON_CUDA, local_engine: 'whisper', model_name: 'base' } });
    const loads = await callCount(kelo, 'get_settings');
    await kelo.emit('settings-changed', null);
    await kelo.waitFor((n) => window.__keloTest.calls.filter((c) => c.cmd === 'get_settings' && c.settled).length > n, loads,
      { message: 'reloaded' });
    await kelo.waitFor((loaded) => document.getElementById('footer-status-text').textContent === loaded, english.status_loaded, { message: 'loaded' });
    assert.deepEqual(await kelo.evaluate(gpuCards), cpuOnly);
    assert.equal(await kept(kelo), 'cuda');
  });
});

test('deleting the chosen CUDA runtime through its card saves "cpu" after the autosave pause', async () => {
  await withForm(browser, { settings: PARAKEET_ON_CUDA, answers: answers() }, async (kelo) => {
    const { AUTOSAVE_DELAYED_MS } = await kelo.evaluate(async () => {
      const form = await import('/settings-form.js');
      return { AUTOSAVE_DELAYED_MS: form.AUTOSAVE_DELAYED_MS };
    });
    await openSpeechTab(kelo);
    assert.deepEqual((await kelo.evaluate(gpuCards)).chosen, ['cuda']);

    await kelo.page.click('#action-gpu-cuda .btn-delete-card-model');
    await kelo.waitFor(() => document.getElementById('custom-confirm-modal').open, null, { message: 'confirm' });
    await kelo.setAnswer('check_gpu_downloaded', { value: false });
    await kelo.page.click('#btn-confirm-ok');
    // The dialog answers once it has closed.
    await kelo.tick(200);
    await kelo.waitFor(() => document.querySelector('#action-gpu-cuda .btn-download-card-model'), null, { message: 'CUDA gone' });
    assert.deepEqual((await kelo.calls('delete_gpu_binaries')).map((c) => c.args), [{ provider: 'cuda' }]);
    assert.deepEqual(await kelo.evaluate(gpuCards), { shown: ['cpu', 'cuda'], chosen: ['cpu'], active: ['cpu'], tabStop: ['cpu'] });
    assert.equal(await kelo.evaluate(() => document.getElementById('footer-status-text').textContent), english.status_modified);

    await kelo.tick(AUTOSAVE_DELAYED_MS - 1);
    assert.equal(await callCount(kelo, 'set_settings'), 0, 'a deletion saves after the delayed pause');
    await kelo.tick(1);
    const saved = await savedObjects(kelo);
    assert.equal(saved.length, 1);
    assert.deepEqual([saved[0].local_engine, saved[0].local_acceleration], ['parakeet', 'cpu']);
    await kelo.tick(0);
    assert.equal(await kelo.evaluate(() => document.getElementById('footer-status-text').textContent), english.status_saved);
  });
});
