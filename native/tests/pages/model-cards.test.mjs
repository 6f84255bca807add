// The model and GPU cards: choosing only installed cards, downloads with progress, installing,
// cancel and errors, deletion with its engine and acceleration follow-ups, NVIDIA's terms, the
// keyboard, and native texts kept as text. The stub replays the event sequences that the native
// download tests check.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness/kelo-page.mjs';
import { withSettings, settingsView, loggedLines } from './harness/settings-page.mjs';

const EN = { kelo_ui_lang: 'en' };
const HOSTILE = '<img src=x onerror="window.__owned=1">';
// The CUDA card is offered with the Parakeet engine only (Whisper has no Linux CUDA build).
const PARAKEET = { get_settings: { value: settingsView({ local_engine: 'parakeet' }) } };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function cardAnswers(overrides = {}) {
  return {
    get_downloaded_models: { value: ['base'] },
    check_gpu_downloaded: { value: false },
    check_nvidia_runtime_on_path: { value: false },
    download_model_command: { hold: true },
    cancel_model_download: { value: null },
    delete_model_command: { value: null },
    download_gpu_binaries: { hold: true },
    cancel_gpu_download: { value: null },
    delete_gpu_binaries: { value: null },
    ...overrides,
  };
}

// Shows the local model section (the engine controls do this in local mode) and records what the
// cards ask of the settings form.
async function prepareCards(kelo) {
  await kelo.page.click('#tab-btn-speech');
  await kelo.evaluate(async () => {
    document.getElementById('local-engine-section').hidden = false;
    const cards = await import('/model-cards.js');
    window.__formCalls = [];
    cards.connectCardsToForm({
      markSettingsModified: (immediate) => window.__formCalls.push(`modified:${immediate ? 'immediate' : 'delayed'}`),
      updateLocalEngineUI: () => window.__formCalls.push('engine-ui'),
      refreshEngineHealth: () => window.__formCalls.push('health'),
      kickEngineStatusPolling: () => window.__formCalls.push('poll'),
    });
    window.__cardState = cards.cardState;
  });
  await kelo.waitFor(() => [...document.querySelectorAll('.model-card[data-model] .model-card-action')]
    .every((action) => action.childElementCount > 0) && document.querySelector('#action-gpu-cuda button'),
  null, { message: 'filled cards' });
}

const formCalls = (kelo) => kelo.evaluate(() => window.__formCalls.splice(0));
const chosen = (kelo) => kelo.evaluate(() => ({
  models: [...document.querySelectorAll('.model-card[data-model][aria-checked=true]')].map((c) => c.dataset.model),
  active: [...document.querySelectorAll('.model-card[data-model].active')].map((c) => c.dataset.model),
  gpu: [...document.querySelectorAll('.model-card[data-gpu][aria-checked=true]')].map((c) => c.dataset.gpu),
  state: { ...window.__cardState },
}));
const card = (key) => {
  const progress = document.getElementById(`progress-${key}`);
  const action = document.getElementById(`action-${key}`);
  return {
    progressShown: !progress.hidden,
    installing: progress.classList.contains('installing'),
    pct: document.getElementById(`pct-${key}`).textContent,
    fill: document.getElementById(`fill-${key}`).style.width,
    spinner: progress.querySelector('.spinner-inline') !== null,
    cancel: progress.querySelector('.btn-cancel-download') !== null,
    actionShown: !action.hidden,
    download: action.querySelector('.btn-download-card-model') !== null,
    ready: action.querySelector('.model-badge') !== null,
    remove: action.querySelector('.btn-delete-card-model') !== null,
  };
};
const status = () => ({
  text: document.getElementById('footer-status-text').textContent,
  state: ['success', 'modified', 'error'].find((s) => document.querySelector('.footer-status').classList.contains(s)),
});
const settle = (kelo) => kelo.tick(0);

test('an uninstalled card is not chosen; downloading moves the bar, installs at 99.9 and chooses on success', async () => {
  await withSettings(browser, { storage: EN, answers: cardAnswers() }, async (kelo) => {
    await prepareCards(kelo);
    // The settings come first; the cards are filled once the start-up has them.
    assert.equal((await kelo.calls())[0].cmd, 'get_settings');
    assert.deepEqual(await kelo.evaluate(card, 'base'), {
      progressShown: false, installing: false, pct: '0%', fill: '', spinner: false, cancel: false,
      actionShown: true, download: false, ready: true, remove: true,
    });

    // A click on the card of a model that is not installed asks and changes nothing.
    const asked = (await kelo.calls('get_downloaded_models')).length;
    await kelo.page.click('[data-model=tiny] .model-card-name');
    await kelo.waitFor((n) => window.__keloTest.calls.filter((c) => c.cmd === 'get_downloaded_models').length > n, asked);
    await settle(kelo);
    assert.deepEqual((await chosen(kelo)).models, ['base']);

    // Its download button downloads without choosing it.
    await kelo.page.click('#action-tiny .btn-download-card-model');
    assert.deepEqual((await kelo.calls('download_model_command')).map((c) => c.args), [{ modelName: 'tiny' }]);
    assert.deepEqual((await chosen(kelo)).models, ['base']);
    assert.deepEqual(await kelo.evaluate(status), { text: "Starting download for model 'tiny'...", state: 'success' });
    let tiny = await kelo.evaluate(card, 'tiny');
    assert.equal(tiny.progressShown && tiny.cancel && !tiny.actionShown, true);
    assert.equal(tiny.pct, '0%');

    // A second click on the same card's download starts nothing (the button is hidden; call it).
    await kelo.evaluate(async () => (await import('/model-cards.js')).downloadModelCard('tiny'));
    assert.equal((await kelo.calls('download_model_command')).length, 1);

    const progress = [
      [{ model: 'tiny', downloaded: 10, total: 100, percentage: 42.4, done: false, status: null }, '42%', '42%', false],
      [{ model: 'tiny', downloaded: 10, total: 100, percentage: 'x', done: false, status: null }, '0%', '0%', false],
      [{ model: 'tiny', downloaded: 99, total: 100, percentage: 99.4, done: false, status: null }, '99%', '99%', false],
      [{ model: 'tiny', downloaded: 99, total: 100, percentage: 99.9, done: false, status: null }, null, '100%', true],
      [{ model: 'tiny', downloaded: 100, total: 100, percentage: 100, done: false, status: 'installing' }, null, '100%', true],
    ];
    for (const [payload, pct, fill, installing] of progress) {
      await kelo.emit('model-download-progress', payload);
      tiny = await kelo.evaluate(card, 'tiny');
      assert.equal(tiny.installing, installing, JSON.stringify(payload));
      assert.equal(tiny.fill, fill, JSON.stringify(payload));
      if (installing) {
        assert.equal(tiny.spinner, true);
        assert.equal(tiny.pct, ' Installing…');
      } else {
        assert.equal(tiny.pct, pct);
      }
      if (pct === '42%') await kelo.screenshot('model-cards-downloading');
    }
    await kelo.screenshot('model-cards-installing');

    // The final event: success text, card idle (it stays the page's download until the command ends).
    await kelo.setAnswer('get_downloaded_models', { value: ['base', 'tiny'] });
    await kelo.emit('model-download-progress', { model: 'tiny', downloaded: 100, total: 100, percentage: 100, done: true, status: 'done' });
    assert.deepEqual(await kelo.evaluate(status), { text: "Model 'tiny' downloaded!", state: 'success' });
    tiny = await kelo.evaluate(card, 'tiny');
    assert.equal(!tiny.progressShown && tiny.actionShown && !tiny.cancel && !tiny.installing, true);

    await formCalls(kelo);
    await kelo.release('download_model_command', { value: null });
    await kelo.waitFor(() => document.querySelector('#action-tiny .btn-delete-card-model'), null, { message: 'tiny installed' });
    const after = await chosen(kelo);
    assert.deepEqual([after.models, after.active], [['tiny'], ['tiny']]);
    assert.equal(after.state.selectedModelName, 'tiny');
    assert.equal(after.state.lastSelectedWhisperModel, 'tiny');
    assert.deepEqual((await formCalls(kelo)).filter((c) => c.startsWith('modified')), ['modified:immediate']);
    await kelo.screenshot('model-cards-idle');
  });
});

test('a finished download leaves the card chosen meanwhile; a refresh never resets a running download', async () => {
  await withSettings(browser, { storage: EN, answers: cardAnswers({ get_downloaded_models: { value: ['base', 'tiny'] } }) }, async (kelo) => {
    await prepareCards(kelo);
    await kelo.page.click('#action-small .btn-download-card-model');
    await kelo.emit('model-download-progress', { model: 'small', downloaded: 5, total: 10, percentage: 50, done: false, status: null });

    // Siblings refresh: another download ends, the language changes; the running card is untouched.
    await kelo.emit('model-download-progress', { model: 'medium', downloaded: 1, total: 1, percentage: 100, done: true, status: 'done' });
    await kelo.evaluate(() => {
      const select = document.getElementById('select-ui-lang');
      select.value = 'de';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await kelo.waitFor(() => document.querySelector('#action-tiny .btn-delete-card-model')?.title === 'Löschen',
      null, { message: 'German cards' });
    await settle(kelo);
    const small = await kelo.evaluate(card, 'small');
    assert.deepEqual([small.progressShown, small.cancel, small.actionShown, small.pct, small.fill], [true, true, false, '50%', '50%']);

    // The user chooses an installed card while small downloads: small is not chosen at its end.
    await kelo.page.click('[data-model=tiny] .model-card-name');
    await kelo.waitFor(() => document.querySelector('[data-model=tiny]').classList.contains('active'), null, { message: 'tiny chosen' });
    await kelo.setAnswer('get_downloaded_models', { value: ['base', 'small', 'tiny'] });
    await kelo.release('download_model_command', { value: null });
    await kelo.waitFor(() => document.querySelector('#action-small .btn-delete-card-model'), null, { message: 'small installed' });
    assert.deepEqual((await chosen(kelo)).models, ['tiny']);
  });
});

test('cancel shows the cancelled text and restores the download button; other failures are errors, shown as text', async () => {
  await withSettings(browser, { storage: EN, answers: cardAnswers({ cancel_model_download: { hold: true } }) }, async (kelo) => {
    await prepareCards(kelo);
    await kelo.page.click('#action-medium .btn-download-card-model');
    const beforeClick = (await kelo.calls('get_downloaded_models')).length;
    await kelo.page.click('#progress-medium .btn-cancel-download');
    assert.deepEqual((await kelo.calls('cancel_model_download')).map((c) => c.args), [{ modelName: 'medium' }]);
    assert.equal(await kelo.evaluate(() => document.querySelector('#progress-medium .btn-cancel-download').disabled), true);
    // The cancel click never reached the card.
    assert.equal((await kelo.calls('get_downloaded_models')).length, beforeClick);
    // A failed cancel enables the button again.
    await kelo.release('cancel_model_download', { error: 'Invalid model name' });
    await kelo.waitFor(() => !document.querySelector('#progress-medium .btn-cancel-download').disabled, null, { message: 'enabled again' });

    await kelo.release('download_model_command', { error: "Download of 'ggml-medium.bin' was Cancelled; partial data was kept" });
    await kelo.waitFor(() => !document.querySelector('#action-medium').hidden, null, { message: 'idle' });
    await settle(kelo);
    assert.deepEqual(await kelo.evaluate(status), { text: 'Download cancelled', state: 'success' });
    const medium = await kelo.evaluate(card, 'medium');
    assert.deepEqual([medium.progressShown, medium.cancel, medium.download], [false, false, true]);

    // The engine's text goes to the native log; the status line and the card name the model and
    // the cause in one sentence.
    const failed = (cause) => `Could not download Small: ${cause}.`;
    const url = '(https://huggingface.co/ggml-small.bin)';
    for (const [error, expected] of [
      ["SHA-256 verification failed for 'ggml-small.bin': expected AB, got cd",
        failed('the downloaded file is damaged (checksum mismatch)')],
      [`Failed to download 'ggml-small.bin': error sending request for url ${url}: dns error: libcurl error: ` +
          "Couldn't resolve host name (Could not resolve host: huggingface.co)", failed('no network connection')],
      [`Failed to download 'ggml-small.bin': error sending request for url ${url}: connection error: libcurl ` +
          "error: Couldn't connect to server; Network is unreachable (os error 101)", failed('no network connection')],
      [`Failed to download 'ggml-small.bin': error sending request for url ${url}: operation timed out: ` +
          'libcurl error: Timeout was reached (Connection timed out after 20001 milliseconds)',
        failed('the server did not answer in time')],
      ["Download of 'ggml-small.bin' stalled for more than 30 seconds; partial data was kept",
        failed('the server did not answer in time')],
      ["Failed to download 'ggml-small.bin': HTTP 404 Not Found", failed('the server answered HTTP 404')],
      ['Not enough free disk space for ggml-small.bin: need at least 1042000000 bytes, 5000 available',
        failed('the disk is full')],
      ["Failed to write partial artifact '/m/ggml-small.bin.part': No space left on device (os error 28)",
        failed('the disk is full')],
      ["Connection failed while downloading 'ggml-small.bin': error reading response body from url " +
          `${url}: connection error: libcurl error: Failure when receiving data from the peer; partial data was kept`,
        failed('the connection was interrupted')],
      [HOSTILE, failed('an unexpected error; the diagnostic report has the details')],
    ]) {
      await kelo.page.click('#action-small .btn-download-card-model');
      assert.equal(await kelo.evaluate(() => document.querySelector('[data-model=small] .model-card-status')), null,
        'a new download clears the card\'s last failure');
      await kelo.release('download_model_command', { error });
      await kelo.waitFor(() => !document.querySelector('#action-small').hidden, null, { message: 'idle' });
      await settle(kelo);
      assert.deepEqual(await kelo.evaluate(status), { text: expected, state: 'error' }, error);
      assert.equal(await kelo.evaluate(() => document.querySelector('[data-model=small] .model-card-status').textContent),
        expected, error);
    }
    // The card keeps the failure when the status line moves on (another tab, another click).
    await kelo.page.click('#tab-btn-general');
    await kelo.page.click('#tab-btn-speech');
    assert.notEqual((await kelo.evaluate(status)).state, 'error');
    assert.equal(await kelo.evaluate(() => document.querySelector('[data-model=small] .model-card-status').textContent),
      failed('an unexpected error; the diagnostic report has the details'));
    // A model name in an event is text too.
    await kelo.emit('model-download-progress', { model: HOSTILE, downloaded: 1, total: 1, percentage: 100, done: true, status: 'done' });
    assert.equal((await kelo.evaluate(status)).text, `Model '${HOSTILE}' downloaded!`);
    assert.equal(await kelo.evaluate(() => document.querySelectorAll('img').length + (window.__owned ? 1 : 0)), 0);
  });
});

test('deleting a model asks first; deleting the active Parakeet switches the engine to Whisper', async () => {
  const answers = cardAnswers({ get_downloaded_models: { value: ['base', 'parakeet-v3'] } });
  await withSettings(browser, { storage: EN, answers }, async (kelo) => {
    await prepareCards(kelo);
    await kelo.evaluate(() => {
      document.getElementById('select-local-engine').value = 'parakeet';
      document.getElementById('group-parakeet-models').hidden = false;
    });
    await kelo.waitFor(() => document.querySelector('#action-parakeet-v3 .btn-delete-card-model'), null, { message: 'parakeet installed' });

    // Declined: nothing deleted.
    await kelo.page.click('#action-parakeet-v3 .btn-delete-card-model');
    const dialog = () => ({
      open: document.getElementById('custom-confirm-modal').open,
      title: document.getElementById('confirm-modal-title').textContent,
      message: document.getElementById('confirm-modal-message').textContent,
      ok: document.getElementById('btn-confirm-ok').textContent,
      cancel: document.getElementById('btn-confirm-cancel').textContent,
    });
    assert.deepEqual(await kelo.evaluate(dialog), {
      open: true, title: 'Delete model', message: "Are you sure you want to delete the local model 'parakeet-v3'?",
      ok: 'Delete', cancel: 'Cancel',
    });
    await kelo.page.click('#btn-confirm-cancel');
    await kelo.tick(200);
    assert.equal((await kelo.calls('delete_model_command')).length, 0);

    await formCalls(kelo);
    await kelo.setAnswer('get_downloaded_models', { value: ['base'] });
    await kelo.page.click('#action-parakeet-v3 .btn-delete-card-model');
    await kelo.page.click('#btn-confirm-ok');
    await kelo.tick(200);
    await kelo.waitFor(() => document.querySelector('#action-parakeet-v3 .btn-download-card-model'), null, { message: 'parakeet gone' });
    assert.deepEqual((await kelo.calls('delete_model_command')).map((c) => c.args), [{ modelName: 'parakeet-v3' }]);
    assert.equal(await kelo.evaluate(() => document.getElementById('select-local-engine').value), 'whisper');
    assert.deepEqual(await formCalls(kelo), ['engine-ui', 'modified:delayed', 'health']);
    assert.deepEqual(await kelo.evaluate(status), { text: 'Model deleted', state: 'success' });

    // A Whisper model with the Whisper engine: no engine change; a failure is a short error, its
    // cause (as text) in the log.
    await kelo.setAnswer('delete_model_command', { error: HOSTILE });
    await kelo.page.click('#action-base .btn-delete-card-model');
    await kelo.page.click('#btn-confirm-ok');
    await kelo.tick(200);
    await kelo.waitFor(() => document.querySelector('.footer-status.error'), null, { message: 'error' });
    assert.deepEqual(await kelo.evaluate(status), {
      text: "Could not delete 'base'. The details are in the diagnostic report (About tab).",
      state: 'error',
    });
    assert.deepEqual(await loggedLines(kelo), [['ERROR', 'Models', `Failed to delete model base: ${HOSTILE}`]]);
    assert.equal(await kelo.evaluate(() => document.querySelectorAll('img').length), 0);
    assert.deepEqual((await formCalls(kelo)).filter((c) => c !== 'health'), []);
  });
});

test("NVIDIA's terms: asked only when the libraries are not on the path; declining downloads nothing", async () => {
  await withSettings(browser, { storage: EN, answers: cardAnswers(PARAKEET) }, async (kelo) => {
    await prepareCards(kelo);
    await kelo.page.click('#action-gpu-cuda .btn-download-card-model');
    await kelo.waitFor(() => document.getElementById('custom-confirm-modal').open, null, { message: 'terms' });
    const terms = await kelo.evaluate(() => ({
      title: document.getElementById('confirm-modal-title').textContent,
      ok: document.getElementById('btn-confirm-ok').textContent,
      links: document.getElementById('confirm-modal-links').textContent,
      buttons: [...document.querySelectorAll('.modal-link-button')].map((b) => b.textContent),
    }));
    assert.equal(terms.title, 'NVIDIA licence terms');
    assert.equal(terms.ok, 'Accept and download');
    assert.deepEqual(terms.buttons, ['CUDA Toolkit licence', 'cuDNN licence']);
    await kelo.tick(20);
    await kelo.screenshot('model-cards-nvidia-terms');
    // A link opens NVIDIA's page in the system browser and leaves the dialog open.
    await kelo.page.click('.modal-link-button');
    assert.deepEqual((await kelo.calls('open_url')).map((c) => c.args.url), ['https://docs.nvidia.com/cuda/archive/11.8.0/eula/index.html']);
    await kelo.page.click('.modal-link-button:last-of-type');
    assert.match((await kelo.calls('open_url'))[1].args.url, /^https:\/\/docs\.nvidia\.com\/deeplearning\/cudnn\/.*850/);
    assert.equal(await kelo.evaluate(() => document.getElementById('custom-confirm-modal').open), true);

    await kelo.page.keyboard.press('Escape');
    await kelo.tick(200);
    assert.equal((await kelo.calls('download_gpu_binaries')).length, 0);
    assert.equal(await kelo.evaluate(() => document.getElementById('progress-gpu-cuda').hidden), true);

    // Accepted: downloads with the terms accepted.
    await kelo.page.click('#action-gpu-cuda .btn-download-card-model');
    await kelo.waitFor(() => document.getElementById('custom-confirm-modal').open, null, { message: 'terms' });
    await kelo.page.click('#btn-confirm-ok');
    await kelo.tick(200);
    await kelo.waitFor(() => window.__keloTest.calls.some((c) => c.cmd === 'download_gpu_binaries'), null, { message: 'download' });
    assert.deepEqual((await kelo.calls('download_gpu_binaries')).map((c) => c.args), [{ provider: 'cuda', acceptedNvidiaTerms: true }]);
    assert.deepEqual(await kelo.evaluate(status), { text: "Starting download for model 'CUDA'...", state: 'success' });

    // GPU progress: bar, installing, done.
    await kelo.emit('gpu-download-progress', { provider: 'cuda', downloaded: 5, total: 10, percentage: 49.6, done: false, status: null });
    let cuda = await kelo.evaluate(card, 'gpu-cuda');
    assert.deepEqual([cuda.pct, cuda.fill, cuda.installing, cuda.cancel], ['50%', '50%', false, true]);
    await kelo.emit('gpu-download-progress', { provider: 'cuda', downloaded: 10, total: 10, percentage: 100, done: false, status: 'installing' });
    cuda = await kelo.evaluate(card, 'gpu-cuda');
    assert.deepEqual([cuda.installing, cuda.spinner, cuda.fill], [true, true, '100%']);
    await kelo.setAnswer('check_gpu_downloaded', { value: true });
    await kelo.emit('gpu-download-progress', { provider: 'cuda', downloaded: 10, total: 10, percentage: 100, done: true, status: 'done' });
    cuda = await kelo.evaluate(card, 'gpu-cuda');
    assert.deepEqual([cuda.progressShown, cuda.actionShown, cuda.installing, cuda.cancel], [false, true, false, false]);
    await kelo.release('download_gpu_binaries', { value: null });
    await kelo.waitFor(() => document.querySelector('#action-gpu-cuda .btn-delete-card-model'), null, { message: 'cuda installed' });
  });

  await withSettings(browser, {
    storage: EN,
    answers: cardAnswers({
      ...PARAKEET, check_nvidia_runtime_on_path: { value: true }, download_gpu_binaries: { error: 'GPU download cancelled by user' },
    }),
  }, async (kelo) => {
    await prepareCards(kelo);
    await kelo.page.click('#action-gpu-cuda .btn-download-card-model');
    await kelo.waitFor(() => window.__keloTest.calls.some((c) => c.cmd === 'download_gpu_binaries' && c.settled), null, { message: 'download' });
    await settle(kelo);
    assert.equal(await kelo.evaluate(() => document.getElementById('custom-confirm-modal').open), false);
    assert.deepEqual((await kelo.calls('download_gpu_binaries')).map((c) => c.args), [{ provider: 'cuda', acceptedNvidiaTerms: false }]);
    await kelo.waitFor(() => !document.getElementById('action-gpu-cuda').hidden, null, { message: 'idle' });
    assert.deepEqual(await kelo.evaluate(status), { text: 'Download cancelled', state: 'success' });

    await kelo.setAnswer('download_gpu_binaries', { error: HOSTILE });
    await kelo.page.click('#action-gpu-cuda .btn-download-card-model');
    await kelo.waitFor(() => document.querySelector('.footer-status.error'), null, { message: 'error' });
    assert.deepEqual(await kelo.evaluate(status), {
      text: 'Could not download NVIDIA CUDA: an unexpected error; the diagnostic report has the details.',
      state: 'error',
    });
    assert.equal(await kelo.evaluate(() => document.querySelectorAll('img').length), 0);
  });
});

test('choosing CUDA needs the runtime; deleting the chosen CUDA runtime chooses the CPU and marks the form', async () => {
  await withSettings(browser, { storage: EN, answers: cardAnswers(PARAKEET) }, async (kelo) => {
    await prepareCards(kelo);
    const asked = (await kelo.calls('check_gpu_downloaded')).length;
    await kelo.page.click('[data-gpu=cuda] .model-card-name');
    await kelo.waitFor((n) => window.__keloTest.calls.filter((c) => c.cmd === 'check_gpu_downloaded' && c.settled).length > n, asked, { message: 'asked' });
    await settle(kelo);
    assert.deepEqual((await chosen(kelo)).gpu, ['cpu']);

    await kelo.setAnswer('check_gpu_downloaded', { value: true });
    await kelo.evaluate(async () => (await import('/model-cards.js')).updateGpuCardStates());
    await formCalls(kelo);
    await kelo.page.click('[data-gpu=cuda] .model-card-name');
    await kelo.waitFor(() => document.querySelector('[data-gpu=cuda]').classList.contains('active'), null, { message: 'cuda chosen' });
    assert.deepEqual(await formCalls(kelo), ['modified:delayed', 'poll']);

    await kelo.page.click('#action-gpu-cuda .btn-delete-card-model');
    assert.equal(await kelo.evaluate(() => document.getElementById('confirm-modal-title').textContent), 'Delete model');
    await kelo.setAnswer('check_gpu_downloaded', { value: false });
    await kelo.page.click('#btn-confirm-ok');
    await kelo.tick(200);
    await kelo.waitFor(() => document.querySelector('#action-gpu-cuda .btn-download-card-model'), null, { message: 'cuda gone' });
    assert.deepEqual((await kelo.calls('delete_gpu_binaries')).map((c) => c.args), [{ provider: 'cuda' }]);
    const after = await chosen(kelo);
    assert.deepEqual([after.gpu, after.state.activeLocalAcceleration], [['cpu'], 'cpu']);
    assert.deepEqual(await formCalls(kelo), ['modified:delayed']);
  });
});

test('keyboard: arrows wrap in a group and skip the hidden DirectML card; Enter and Space choose installed cards', async () => {
  const answers = cardAnswers({
    ...PARAKEET, get_downloaded_models: { value: ['base', 'small', 'large-v3-turbo'] }, check_gpu_downloaded: { value: true },
  });
  await withSettings(browser, { storage: EN, answers }, async (kelo) => {
    await prepareCards(kelo);
    const focused = () => document.activeElement.dataset.model || document.activeElement.dataset.gpu || null;
    const waitAsked = async (n) => kelo.waitFor(
      (count) => window.__keloTest.calls.filter((c) => c.cmd === 'get_downloaded_models' && c.settled).length >= count, n);
    let asked = (await kelo.calls('get_downloaded_models')).length;

    await kelo.evaluate(() => document.querySelector('[data-model=base]').focus());
    const steps = [
      ['ArrowDown', 'small', 'small'], ['ArrowRight', 'medium', 'small'], ['ArrowUp', 'small', 'small'],
      ['ArrowLeft', 'base', 'base'], ['ArrowLeft', 'tiny', 'base'], ['ArrowUp', 'large-v3-turbo', 'large-v3-turbo'],
      ['ArrowDown', 'tiny', 'large-v3-turbo'],
    ];
    for (const [key, focus, picked] of steps) {
      await kelo.page.keyboard.press(key);
      await waitAsked(++asked);
      await settle(kelo);
      assert.equal(await kelo.evaluate(focused), focus, key);
      assert.deepEqual((await chosen(kelo)).models, [picked], key);
    }
    // Enter and Space on an uninstalled card change nothing; on an installed one they choose it.
    for (const key of ['Enter', ' ']) {
      await kelo.page.keyboard.press(key);
      await waitAsked(++asked);
      await settle(kelo);
      assert.deepEqual((await chosen(kelo)).models, ['large-v3-turbo'], key);
    }
    await kelo.evaluate(() => document.querySelector('[data-model=small]').focus());
    await kelo.page.keyboard.press(' ');
    await waitAsked(++asked);
    await settle(kelo);
    assert.deepEqual((await chosen(kelo)).models, ['small']);
    // A key press from a button inside a card is the button's.
    await kelo.evaluate(() => document.querySelector('#action-small .btn-delete-card-model').focus());
    await kelo.page.keyboard.press('ArrowDown');
    await settle(kelo);
    assert.equal(await kelo.evaluate(() => document.activeElement.classList.contains('btn-delete-card-model')), true);

    // GPU cards: CUDA ↔ CPU, never the hidden DirectML card.
    await formCalls(kelo);
    await kelo.evaluate(() => document.querySelector('[data-gpu=cuda]').focus());
    for (const [key, expected] of [['ArrowDown', 'cpu'], ['ArrowDown', 'cuda'], ['ArrowUp', 'cpu'], ['ArrowRight', 'cuda']]) {
      await kelo.page.keyboard.press(key);
      await kelo.waitFor((gpu) => document.querySelector(`[data-gpu=${gpu}]`).classList.contains('active'), expected);
      assert.equal(await kelo.evaluate(focused), expected, key);
    }
    // Arrows choose without polling; Enter on the chosen card polls.
    assert.equal((await formCalls(kelo)).includes('poll'), false);
    await kelo.page.keyboard.press('Enter');
    await kelo.waitFor(() => window.__formCalls.includes('poll'), null, { message: 'poll' });
  });
});

test('a failed download names the model as its card does and the cause in the interface language', async () => {
  const answers = cardAnswers({ get_downloaded_models: { value: [] } });
  await withSettings(browser, { storage: { kelo_ui_lang: 'tr' }, answers }, async (kelo) => {
    await prepareCards(kelo);
    await kelo.evaluate(() => {
      document.getElementById('group-parakeet-models').hidden = false;
    });
    await kelo.page.click('#action-parakeet-v3 .btn-download-card-model');
    await kelo.release('download_model_command', {
      error: "Failed to download 'encoder.onnx': error sending request for url (https://huggingface.co/x/encoder.int8.onnx): " +
        "dns error: libcurl error: Couldn't resolve host name (Could not resolve host: huggingface.co)",
    });
    await kelo.waitFor(() => document.querySelector('[data-model="parakeet-v3"] .model-card-status'), null, { message: 'failure shown' });
    const shown = () => document.querySelector('[data-model="parakeet-v3"] .model-card-status').textContent;
    assert.equal(await kelo.evaluate(shown), 'Parakeet TDT 0.6b v3 (int8) indirilemedi: ağ bağlantısı yok.');
    assert.equal((await kelo.evaluate(status)).text, 'Parakeet TDT 0.6b v3 (int8) indirilemedi: ağ bağlantısı yok.');
    // A change of language words the kept failure anew.
    await kelo.page.click('#tab-btn-general');
    await kelo.page.click('#select-ui-lang');
    await kelo.page.click('#select-panel-ui-lang .select-panel-item[data-value="de"]');
    await kelo.waitFor((text) => document.querySelector('[data-model="parakeet-v3"] .model-card-status').textContent !== text,
      'Parakeet TDT 0.6b v3 (int8) indirilemedi: ağ bağlantısı yok.', { message: 'translated' });
    assert.equal(await kelo.evaluate(shown), 'Parakeet TDT 0.6b v3 (int8) konnte nicht heruntergeladen werden: keine Netzwerkverbindung.');
  });
});
