// The settings form: loading, autosave (fake clock), the save object and its order of calls, key
// handling, failures, and the reaction to "settings-changed".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, REPO_DIR } from './harness/kelo-page.mjs';
import { settingsView, loggedLines } from './harness/settings-page.mjs';
import { withForm, formFilled, english, click, setValue, callCount, savedObjects } from './harness/settings-form.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('a load fills every control from the SettingsView and saves nothing', async () => {
  const view = settingsView({
    transcription_mode: 'local',
    api_provider: 'groq',
    custom_api_url: 'https://asr.example.test/v1',
    custom_model_name: 'my/model',
    model_name: 'small',
    hotkey: 'Ctrl+Shift+F8',
    streaming_enabled: true,
    toggle_enabled: true,
    language: 'de',
    dictionary: 'Kelo, commit',
    autostart: true,
    automatic_update_checks: true,
    overlay_sounds: false,
    overlay_sound_theme: 'scifi',
    overlay_sound_volume: 0.346,
    cloud_fallback_enabled: false,
    local_engine: 'whisper',
    copy_context_on_start: true,
    local_acceleration: 'cuda',
    log_speech_text: true,
    overlay_show_timer: false,
    has_api_key_groq: true,
  });
  await withForm(browser, { settings: view }, async (kelo) => {
    const form = await kelo.evaluate(async () => {
      const $ = (id) => document.getElementById(id);
      const { formState } = await import('/settings-form.js');
      const { cardState } = await import('/model-cards.js');
      return {
        local: $('radio-local').checked,
        cloud: $('radio-cloud').checked,
        provider: $('select-provider').value,
        url: $('input-custom-url').value,
        model: $('input-custom-model').value,
        hotkey: $('input-hotkey').value,
        language: $('select-language').value,
        engine: $('select-local-engine').value,
        dictionary: $('textarea-dictionary').value,
        switches: [
          'checkbox-toggle', 'checkbox-cloud-fallback', 'checkbox-autostart', 'checkbox-automatic-update-checks',
          'checkbox-streaming', 'checkbox-sounds', 'checkbox-selection-edit-enabled', 'setting-log-speech-text',
          'checkbox-overlay-show-timer',
        ].map((id) => $(id).checked),
        theme: $('select-sound-theme').value,
        volume: [$('range-sound-volume').value, $('volume-value-label').textContent],
        soundGroups: [$('sound-theme-group').hidden, $('sound-volume-group').hidden],
        chosenModel: [...document.querySelectorAll('.model-card.active[data-model]')].map((c) => c.dataset.model),
        chosenGpu: [...document.querySelectorAll('.model-card.active[data-gpu]')].map((c) => c.dataset.gpu),
        state: {
          selected: cardState.selectedModelName,
          lastWhisper: cardState.lastSelectedWhisperModel,
          gpu: cardState.activeLocalAcceleration,
          present: formState.apiKeyPresent,
          modified: formState.settingsModified,
        },
        keyPlaceholder: $('input-api-key').placeholder,
        status: $('footer-status-text').textContent,
        statusState: document.querySelector('.footer-status').className,
      };
    });
    assert.deepEqual(form, {
      local: true,
      cloud: false,
      provider: 'groq',
      url: 'https://asr.example.test/v1',
      model: 'my/model',
      hotkey: 'Ctrl+Shift+F8',
      language: 'de',
      engine: 'whisper',
      dictionary: 'Kelo, commit',
      switches: [true, false, true, true, true, false, true, true, false],
      theme: 'scifi',
      volume: ['35', '35%'],
      soundGroups: [true, true],
      chosenModel: ['small'],
      // Whisper runs on the CPU only; the CUDA choice is kept for Parakeet.
      chosenGpu: ['cpu'],
      state: {
        selected: 'small',
        lastWhisper: 'small',
        gpu: 'cuda',
        present: { gemini: false, openai: false, groq: true, huggingface: false, custom: false },
        modified: false,
      },
      keyPlaceholder: english.key_saved_placeholder,
      status: english.status_loaded,
      statusState: 'footer-status success',
    });
    await kelo.tick(10000);
    assert.equal(await callCount(kelo, 'set_settings'), 0, 'the first load marks nothing');
  });
});

test('missing values take their defaults; the default server address is the native one', async () => {
  const header = fs.readFileSync(path.join(REPO_DIR, 'native/src/settings/settings.h'), 'utf8');
  const native = /kDefaultCustomApiUrl\s*=\s*"([^"]+)"/.exec(header)[1];
  const view = { ui_language: 'en', has_api_key_gemini: false };
  await withForm(browser, { settings: view }, async (kelo) => {
    const form = await kelo.evaluate(async () => {
      const $ = (id) => document.getElementById(id);
      const { DEFAULT_CUSTOM_API_URL } = await import('/settings-form.js');
      return {
        constant: DEFAULT_CUSTOM_API_URL,
        placeholder: $('input-custom-url').placeholder,
        url: $('input-custom-url').value,
        model: $('input-custom-model').value,
        provider: $('select-provider').value,
        hotkey: $('input-hotkey').value,
        language: $('select-language').value,
        engine: $('select-local-engine').value,
        fallback: $('checkbox-cloud-fallback').checked,
        sounds: $('checkbox-sounds').checked,
        timer: $('checkbox-overlay-show-timer').checked,
        autostart: $('checkbox-autostart').checked,
        theme: $('select-sound-theme').value,
        volume: $('range-sound-volume').value,
        device: $('select-audio-device').value,
        model_card: document.querySelector('.model-card.active[data-model]').dataset.model,
      };
    });
    assert.deepEqual(form, {
      constant: native,
      placeholder: native,
      url: native,
      model: 'openai/whisper-large-v3-turbo',
      provider: 'gemini',
      hotkey: 'Alt+V',
      language: 'auto',
      engine: 'whisper',
      fallback: true,
      sounds: true,
      timer: true,
      autostart: false,
      theme: 'zen',
      volume: '80',
      device: 'default',
      model_card: 'base',
    });
  });
});

test('autosave: three switches within 80 ms make one save 80 ms after the last; typing saves 700 ms after the last key', async () => {
  await withForm(browser, {}, async (kelo) => {
    await click(kelo, 'checkbox-toggle');
    await kelo.tick(30);
    await click(kelo, 'checkbox-autostart');
    await kelo.tick(30);
    await click(kelo, 'setting-log-speech-text');
    assert.equal(await kelo.evaluate(() => document.getElementById('footer-status-text').textContent), english.status_modified);
    await kelo.tick(79);
    assert.equal(await callCount(kelo, 'set_settings'), 0);
    await kelo.tick(1);
    assert.equal(await callCount(kelo, 'set_settings'), 1);
    const [saved] = await savedObjects(kelo);
    assert.deepEqual([saved.toggle_enabled, saved.autostart, saved.log_speech_text], [true, true, true]);
    assert.equal(await kelo.evaluate(() => document.getElementById('footer-status-text').textContent), english.status_saved);

    // The dictionary is shown in local mode with Whisper.
    await click(kelo, 'radio-local');
    await kelo.tick(80);
    assert.equal(await callCount(kelo, 'set_settings'), 2);
    await click(kelo, 'tab-btn-speech');
    await kelo.page.focus('#textarea-dictionary');
    for (const letter of 'Kelo') {
      await kelo.page.keyboard.type(letter);
      await kelo.tick(500);
    }
    assert.equal(await callCount(kelo, 'set_settings'), 2, 'no save while the user types');
    await kelo.tick(199);
    assert.equal(await callCount(kelo, 'set_settings'), 2);
    await kelo.tick(1);
    assert.equal(await callCount(kelo, 'set_settings'), 3);
    assert.equal((await savedObjects(kelo))[2].dictionary, 'Kelo');
  });
});

test('a change during a save leads to exactly one more save, 80 ms after the first ended', async () => {
  await withForm(browser, { answers: { set_settings: { hold: true } } }, async (kelo) => {
    await click(kelo, 'checkbox-toggle');
    await kelo.tick(80);
    assert.equal(await callCount(kelo, 'set_settings'), 1);
    await click(kelo, 'checkbox-autostart');
    await kelo.tick(1000);
    await click(kelo, 'checkbox-sounds');
    await kelo.tick(1000);
    assert.equal(await callCount(kelo, 'set_settings'), 1, 'one save at a time');
    assert.equal(await kelo.evaluate(() => document.getElementById('footer-status-text').textContent), english.status_modified);
    await kelo.release('set_settings', { value: null });
    await kelo.tick(0);
    assert.equal(await kelo.evaluate(() => document.getElementById('footer-status-text').textContent), english.status_modified);
    await kelo.tick(79);
    assert.equal(await callCount(kelo, 'set_settings'), 1);
    await kelo.tick(1);
    assert.equal(await callCount(kelo, 'set_settings'), 2);
    const second = (await savedObjects(kelo))[1];
    assert.deepEqual([second.autostart, second.overlay_sounds], [true, false]);
    await kelo.release('set_settings', { value: null });
    await kelo.tick(30000);
    assert.equal(await callCount(kelo, 'set_settings'), 2);
    assert.equal(await kelo.evaluate(() => document.getElementById('footer-status-text').textContent), english.status_ready);
  });
});

test('the status returns to ready 3 s after a save, not while a newer change waits', async () => {
  await withForm(browser, { answers: { set_settings: { hold: true } } }, async (kelo) => {
    const status = () => kelo.evaluate(() => document.getElementById('footer-status-text').textContent);
    await click(kelo, 'checkbox-toggle');
    await kelo.tick(80);
    await kelo.release('set_settings', { value: null });
    await kelo.tick(2999);
    assert.equal(await status(), english.status_saved);
    await kelo.tick(1);
    assert.equal(await status(), english.status_ready);

    await click(kelo, 'checkbox-toggle');
    await kelo.tick(80);
    await kelo.release('set_settings', { value: null });
    await kelo.tick(1000);
    await setValue(kelo, 'textarea-dictionary', 'x', 'input');
    await kelo.tick(600);
    assert.equal(await status(), english.status_modified);
    await kelo.tick(1400);
    assert.equal(await status(), english.status_saving, 'the newer change is being saved, and ready does not cover it');
  });
});

test('keys: sent after set_settings in provider order, kept per provider, a failed one sent again', async () => {
  // Typing into the key field half under the footer scrolls the content to it, smoothly unless
  // motion is reduced: a click aimed at the provider select while that scroll runs can miss it.
  await withForm(
    browser,
    {
      reducedMotion: true,
      settings: settingsView({ ui_language: 'en', has_api_key_groq: true }),
      answers: { set_provider_key: { sequence: [{ value: null }, { error: 'API key is invalid or too long' }, { value: null }] } },
    },
    async (kelo) => {
      await click(kelo, 'tab-btn-speech');
      const pick = async (provider) => {
        await kelo.page.click('#select-provider');
        await kelo.page.click(`#select-panel-provider .select-panel-item[data-value="${provider}"]`);
      };
      await pick('openai');
      await kelo.tick(80);
      assert.equal(await callCount(kelo, 'set_settings'), 1);
      await kelo.page.type('#input-api-key', ' sk-openai ');
      await pick('custom');
      await kelo.page.type('#input-api-key', 'custom-key');
      await pick('groq');
      assert.deepEqual(
        await kelo.evaluate(() => [document.getElementById('input-api-key').value, document.getElementById('input-api-key').placeholder]),
        ['', english.key_saved_placeholder],
      );
      await kelo.tick(80);
      const order = (await kelo.calls()).filter((c) => ['set_settings', 'set_provider_key'].includes(c.cmd)).slice(1);
      assert.deepEqual(
        order.map((c) => [c.cmd, c.args.provider ?? c.args.settings.api_provider, c.args.key]),
        [
          ['set_settings', 'groq', undefined],
          ['set_provider_key', 'openai', 'sk-openai'],
          ['set_provider_key', 'custom', 'custom-key'],
        ],
      );
      assert.ok(kelo.consoleErrors.some((text) => text.includes('Failed to save custom key:')));
      assert.equal(
        await kelo.evaluate(() => document.getElementById('footer-status-text').textContent),
        `${english.status_save_error} (custom)`,
      );
      assert.equal(await kelo.evaluate(() => document.querySelector('.footer-status').classList.contains('error')), true);
      await pick('custom');
      assert.equal(await kelo.evaluate(() => document.getElementById('input-api-key').value), 'custom-key', 'the failed key stays');
      await pick('openai');
      assert.deepEqual(
        await kelo.evaluate(() => [document.getElementById('input-api-key').value, document.getElementById('input-api-key').placeholder]),
        ['', english.key_saved_placeholder],
      );
      await kelo.tick(80);
      const keys = (await kelo.calls('set_provider_key')).map((c) => [c.args.provider, c.args.key]);
      assert.deepEqual(keys, [['openai', 'sk-openai'], ['custom', 'custom-key'], ['custom', 'custom-key']]);
    },
  );
});

test('a key typed again while the previous one is sent is not lost', async () => {
  await withForm(browser, { answers: { set_provider_key: { hold: true } } }, async (kelo) => {
    const leave = () => kelo.evaluate(() => document.getElementById('input-api-key').blur());
    await click(kelo, 'tab-btn-speech');
    await kelo.page.type('#input-api-key', 'first');
    await leave();
    await kelo.tick(80);
    await kelo.waitFor(() => window.__keloTest.heldCount('set_provider_key') === 1);
    await kelo.page.type('#input-api-key', '-second');
    await kelo.release('set_provider_key', { value: null });
    await kelo.tick(0);
    assert.equal(await kelo.evaluate(() => document.getElementById('input-api-key').value), 'first-second');
    await leave();
    await kelo.tick(80);
    await kelo.waitFor(() => window.__keloTest.heldCount('set_provider_key') === 1);
    await kelo.release('set_provider_key', { value: null });
    assert.deepEqual((await kelo.calls('set_provider_key')).map((c) => c.args.key), ['first', 'first-second']);
  });
});

test('a failed save keeps its error and the form modified, is tried again after 2, 4, 8, 16 s, and the next change saves at once', async () => {
  const message = 'Dictionary exceeds the 4096-character limit';
  await withForm(browser, { answers: { set_settings: { error: message } } }, async (kelo) => {
    const shown = () =>
      kelo.evaluate(async () => {
        const { formState } = await import('/settings-form.js');
        return [
          document.getElementById('footer-status-text').textContent,
          document.querySelector('.footer-status').classList.contains('error'),
          formState.settingsModified,
        ];
      });
    await click(kelo, 'checkbox-toggle');
    await kelo.tick(80);
    // Each pause doubles; the error stays shown while the form waits for the next try.
    for (const [pause, calls] of [[2000, 2], [4000, 3], [8000, 4], [16000, 5]]) {
      await kelo.tick(pause - 1);
      assert.equal(await callCount(kelo, 'set_settings'), calls - 1, `no try before ${pause} ms`);
      assert.deepEqual(await shown(), [english.status_save_failed, true, true]);
      await kelo.tick(1);
      assert.equal(await callCount(kelo, 'set_settings'), calls, `a try after ${pause} ms`);
    }
    assert.equal(await callCount(kelo, 'set_provider_key'), 0, 'no key goes when the record failed');
    // The cause is written to the log at each try; the status line keeps to its short sentence.
    assert.deepEqual(new Set((await loggedLines(kelo)).map((line) => line.join(' | '))), new Set([`ERROR | Settings | Failed to save settings: ${message}`]));
    assert.equal((await loggedLines(kelo)).length, 5);
    await click(kelo, 'checkbox-autostart');
    await kelo.tick(80);
    assert.equal(await callCount(kelo, 'set_settings'), 6);
    // The pause never grows past a minute; a save that goes through ends the tries.
    await kelo.tick(60000);
    assert.equal(await callCount(kelo, 'set_settings'), 7);
    await kelo.setAnswer('set_settings', { value: null });
    await kelo.tick(60000);
    assert.equal(await callCount(kelo, 'set_settings'), 8);
    await kelo.tick(3000);
    assert.deepEqual(await shown(), [english.status_ready, false, false]);
    await kelo.tick(600000);
    assert.equal(await callCount(kelo, 'set_settings'), 8);
  });
});

test('the save object: 25 members in order, the two without controls carried from the load', async () => {
  const view = settingsView({ ui_language: 'en', voice_punctuation: true, whisper_keep_in_memory: false, overlay_sound_volume: 0.5 });
  await withForm(browser, { settings: view, answers: { get_audio_input_devices: { value: ['Mic A'] } } }, async (kelo) => {
    await click(kelo, 'checkbox-streaming');
    await setValue(kelo, 'input-custom-url', '  https://asr.example.test/v1  ', 'input');
    await setValue(kelo, 'input-custom-model', ' m ', 'input');
    await setValue(kelo, 'textarea-dictionary', ' words ', 'input');
    await kelo.tick(700);
    const [saved] = await savedObjects(kelo);
    assert.deepEqual(Object.entries(saved), [
      ['transcription_mode', 'cloud'],
      ['ui_language', 'en'],
      ['api_provider', 'gemini'],
      ['custom_api_url', 'https://asr.example.test/v1'],
      ['custom_model_name', 'm'],
      ['model_name', 'base'],
      ['hotkey', 'Alt+V'],
      ['streaming_enabled', true],
      ['toggle_enabled', false],
      ['language', 'auto'],
      ['dictionary', ' words '],
      ['cloud_fallback_enabled', true],
      ['autostart', false],
      ['automatic_update_checks', false],
      ['local_engine', 'whisper'],
      ['local_acceleration', 'cpu'],
      ['overlay_sounds', true],
      ['overlay_sound_theme', 'zen'],
      ['overlay_sound_volume', 0.5],
      ['copy_context_on_start', false],
      ['audio_input_device', 'default'],
      ['log_speech_text', false],
      ['overlay_show_timer', true],
      ['voice_punctuation', true],
      ['whisper_keep_in_memory', false],
    ]);
  });
});

test('"settings-changed": ignored before the first load; with unsaved changes it brings in the rest; after a save; a clean form reloads', async () => {
  await withForm(browser, { answers: { get_settings: { hold: true } }, waitForStartup: false, waitForForm: false }, async (kelo) => {
    // The start-up's settings answer, which the first load uses, is held.
    await kelo.waitFor(() => window.__keloTest.heldCount('get_settings') === 1, null, { message: 'the held load' });
    await click(kelo, 'checkbox-toggle');
    await kelo.emit('settings-changed');
    await kelo.tick(1000);
    assert.equal(await callCount(kelo, 'get_settings'), 1, 'no reload before the first load');
    await kelo.release('get_settings', { value: settingsView({ ui_language: 'en' }) });
    await kelo.waitFor(formFilled, null, { message: 'form filled' });
    await kelo.tick(5000);
    assert.equal(await callCount(kelo, 'set_settings'), 0, 'touching a control before the load saves nothing');
  });

  await withForm(browser, { answers: { set_settings: { hold: true } } }, async (kelo) => {
    const status = () => kelo.evaluate(() => document.getElementById('footer-status-text').textContent);
    const loads = await callCount(kelo, 'get_settings');
    await kelo.setAnswer('get_settings', { value: settingsView({ ui_language: 'en', hotkey: 'Ctrl+J' }) });
    await click(kelo, 'checkbox-autostart');
    await kelo.emit('settings-changed');
    await kelo.waitFor(() => document.getElementById('input-hotkey').value === 'Ctrl+J', null, { message: 'merge' });
    assert.equal(await callCount(kelo, 'get_settings'), loads + 1);
    assert.equal(await kelo.evaluate(() => document.getElementById('checkbox-autostart').checked), true, 'the edit stays');
    assert.equal(await status(), english.status_modified);

    await kelo.tick(80);
    assert.equal((await savedObjects(kelo))[0].hotkey, 'Ctrl+J');
    await kelo.setAnswer('get_settings', { value: settingsView({ ui_language: 'en', autostart: true, toggle_enabled: true, hotkey: 'Ctrl+K' }) });
    await kelo.emit('settings-changed');
    assert.equal(await callCount(kelo, 'get_settings'), loads + 1, 'waits while saving');
    await kelo.release('set_settings', { value: null });
    await kelo.waitFor(() => document.getElementById('input-hotkey').value === 'Ctrl+K', null, { message: 'load after the save' });
    assert.equal(await callCount(kelo, 'get_settings'), loads + 2);
    assert.equal(await status(), english.status_saved, 'the load after a save leaves the status alone');

    await kelo.setAnswer('get_settings', { value: settingsView({ ui_language: 'en', toggle_enabled: false, hotkey: 'Ctrl+L' }) });
    await kelo.emit('settings-changed');
    await kelo.waitFor(() => document.getElementById('input-hotkey').value === 'Ctrl+L', null, { message: 'reload' });
    assert.equal(await callCount(kelo, 'get_settings'), loads + 3);
    assert.deepEqual(
      await kelo.evaluate(() => [document.getElementById('checkbox-toggle').checked, document.getElementById('checkbox-autostart').checked]),
      [false, false],
      'every control reloaded',
    );
    assert.equal(await status(), english.status_loaded);
    await kelo.tick(5000);
    assert.equal(await callCount(kelo, 'set_settings'), 1, 'a reload saves nothing');
  });
});

test('a failed load shows its error and the form notices no change', async () => {
  await withForm(browser, { answers: { get_settings: { error: 'Settings file is damaged' } }, waitForForm: false }, async (kelo) => {
    await kelo.waitFor(() => document.querySelector('.footer-status').classList.contains('error'), null, { message: 'load error' });
    assert.equal(
      await kelo.evaluate(() => document.getElementById('footer-status-text').textContent),
      english.status_load_failed,
    );
    assert.deepEqual(await loggedLines(kelo), [['ERROR', 'Settings', 'Failed to load settings: Settings file is damaged']]);
    await click(kelo, 'checkbox-toggle');
    await kelo.emit('settings-changed');
    await kelo.tick(5000);
    assert.equal(await callCount(kelo, 'set_settings'), 0);
    assert.equal(await callCount(kelo, 'get_settings'), 2);
  });
});

test('"streaming-degraded" shows its text in the error state', async () => {
  await withForm(browser, {}, async (kelo) => {
    await kelo.emit('streaming-degraded', 'Live preview paused');
    assert.deepEqual(
      await kelo.evaluate(() => [document.getElementById('footer-status-text').textContent, document.querySelector('.footer-status').className]),
      [english.status_streaming_degraded, 'footer-status error'],
    );
  });
});
