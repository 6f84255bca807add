// What a new user meets when a local engine cannot run, in the settings page with the real form:
// the engine chip says why the engine does not start (program or model missing, a failed start)
// instead of "Starting engine…", and the CUDA card asks for NVIDIA's driver before it offers
// NVIDIA's terms.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness/kelo-page.mjs';
import { settingsView } from './harness/settings-page.mjs';
import { withForm, english, setValue, callCount } from './harness/settings-form.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const LOCAL = settingsView({ ui_language: 'en', transcription_mode: 'local', local_engine: 'whisper', model_name: 'base' });

const chip = () => {
  const element = document.getElementById('engine-health-chip');
  return {
    text: element.textContent,
    title: element.title,
    spinner: element.querySelector('.spinner-inline') !== null,
    state: [...element.classList].filter((c) => c.startsWith('health')),
  };
};

test('the chip names what keeps the chosen engine from starting, right after the change', async () => {
  const failure = (engine, problem, error) => ({ engine, running: false, provider: null, port: null, problem, error });
  const cases = [
    [
      'parakeet',
      failure('parakeet', 'program-missing', "Failed to find sidecar file 'sherpa-onnx-offline-websocket-server' or alternatives in candidates."),
      'Parakeet: server program not found',
    ],
    [
      'parakeet',
      failure('parakeet', 'model-missing', "Parakeet model file '/d/parakeet-v3/encoder.onnx' is missing. Please redownload the model."),
      'Parakeet: model not downloaded',
    ],
    ['whisper', failure('whisper', 'model-missing', 'Model file missing or incomplete at: "/d/models/ggml-base.bin".'), 'Whisper: model not downloaded'],
    ['parakeet', failure('parakeet', 'start-failed', 'cpu sidecar failed readiness: exit code: 1'), 'Parakeet: could not start'],
    ['whisper', failure('whisper', 'something-new', 'a reason of a later kind'), 'Whisper: could not start'],
  ];
  await withForm(browser, { settings: LOCAL }, async (kelo) => {
    for (const [engine, health, text] of cases) {
      await kelo.setAnswer('get_engine_health', { value: health });
      // The other engine first, so the change below is one.
      await setValue(kelo, 'select-local-engine', engine === 'whisper' ? 'parakeet' : 'whisper', 'change');
      await setValue(kelo, 'select-local-engine', engine, 'change');
      await kelo.tick(0);
      assert.deepEqual(await kelo.evaluate(chip), { text, title: health.error, spinner: false, state: ['health-warn'] }, text);
    }
    // Once a start is under way again (no failure known), the chip waits for it as before.
    await kelo.setAnswer('get_engine_health', { value: { engine: 'whisper', running: false, provider: null, port: null, problem: null, error: null } });
    await setValue(kelo, 'select-local-engine', 'whisper', 'change');
    await kelo.tick(700);
    assert.deepEqual(await kelo.evaluate(chip), { text: ` ${english.engine_starting}`, title: '', spinner: true, state: ['health-warn'] });
    await kelo.setAnswer('get_engine_health', { value: { engine: 'whisper', running: true, provider: 'cpu', port: 9000, problem: null, error: null } });
    await kelo.tick(700);
    assert.deepEqual(await kelo.evaluate(chip), { text: 'Whisper: server running (cpu, port 9000)', title: '', spinner: false, state: ['health-ok'] });
  });
});

test('without the NVIDIA driver the CUDA card says so and neither shows the terms nor downloads', async () => {
  const parakeet = settingsView({ ui_language: 'en', transcription_mode: 'local', local_engine: 'parakeet', model_name: 'parakeet-v3' });
  const answers = (driver) => ({
    get_downloaded_models: { value: ['parakeet-v3'] },
    check_gpu_downloaded: { value: false },
    check_nvidia_driver: { value: driver },
    check_nvidia_runtime_on_path: { value: false },
    download_gpu_binaries: { hold: true },
  });
  const status = () => ({
    text: document.getElementById('footer-status-text').textContent,
    error: document.querySelector('.footer-status').classList.contains('error'),
  });
  for (const driver of [false, true]) {
    await withForm(browser, { settings: parakeet, answers: answers(driver) }, async (kelo) => {
      await kelo.page.click('#tab-btn-speech');
      await kelo.waitFor(() => document.querySelector('#action-gpu-cuda .btn-download-card-model'), null, { message: 'CUDA offered' });
      await kelo.page.click('#action-gpu-cuda .btn-download-card-model');
      if (driver) {
        await kelo.waitFor(() => document.getElementById('custom-confirm-modal').open, null, { message: 'terms' });
        assert.equal(await callCount(kelo, 'check_nvidia_driver'), 1);
        return;
      }
      await kelo.waitFor((text) => document.getElementById('footer-status-text').textContent === text,
        english.gpu_no_nvidia_driver, { message: 'the missing driver said' });
      assert.deepEqual(await kelo.evaluate(status), { text: english.gpu_no_nvidia_driver, error: true });
      assert.equal(await kelo.evaluate(() => document.getElementById('custom-confirm-modal').open), false, 'no terms');
      assert.equal(await callCount(kelo, 'check_nvidia_runtime_on_path'), 0);
      assert.equal(await callCount(kelo, 'download_gpu_binaries'), 0);
      assert.equal(await kelo.evaluate(() => document.getElementById('action-gpu-cuda').hidden), false, 'the card stays idle');
    });
  }
});
