// The settings form beside other writers: an edit made while a load runs, a change by the tray
// while a save runs or after one failed, and a key the native side would not store. The stub
// answers late where the order matters; the clock is fake.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness/kelo-page.mjs';
import { settingsView } from './harness/settings-page.mjs';
import { withForm, english, click, callCount, savedObjects } from './harness/settings-form.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The first load and one more have ended.
const reloaded = () => performance.getEntriesByName('form filled').length === 2;
const status = (kelo) =>
  kelo.evaluate(() => [
    document.getElementById('footer-status-text').textContent,
    document.querySelector('.footer-status').classList.contains('error'),
  ]);
const modified = (kelo) =>
  kelo.evaluate(async () => (await import('/settings-form.js')).formState.settingsModified);

// Another writer changes the settings while the user edits during the reload that follows: the
// tray chooses local recognition while the user switches toggle mode on, or toggle mode is switched
// on elsewhere while the user types a provider key (the key field keeps the focus through the load
// and is saved when the user leaves it). A key is no member of the settings record: only the form's
// unsaved key carries it past the load.
const EDITS = {
  switch: {
    stored: { transcription_mode: 'local' },
    make: (kelo) => click(kelo, 'checkbox-toggle'),
    pause: 80,
    saved: { transcription_mode: 'local', toggle_enabled: true },
    keys: [],
  },
  key: {
    stored: { toggle_enabled: true },
    make: (kelo) => kelo.page.type('#input-api-key', 'sk-gemini-1'),
    after: (kelo) => kelo.evaluate(() => document.getElementById('input-api-key').blur()),
    pause: 80,
    saved: { transcription_mode: 'cloud', toggle_enabled: true },
    keys: [{ provider: 'gemini', key: 'sk-gemini-1' }],
  },
};
const LOAD_CASES = [
  { name: 'a switch; the stored settings come before the autosave pause ends', edit: 'switch', answerAfter: 0 },
  { name: 'a switch; the autosave pause ends while the stored settings are awaited', edit: 'switch', answerAfter: 500 },
  { name: 'a key; the stored settings come before the typing pause ends', edit: 'key', answerAfter: 0 },
  { name: 'a key; the typing pause ends while the stored settings are awaited', edit: 'key', answerAfter: 1000 },
];

for (const c of LOAD_CASES) {
  test(`an edit made while a reload runs is kept and saved with the other writer's change: ${c.name}`, async () => {
    await withForm(browser, {}, async (kelo) => {
      const edit = EDITS[c.edit];
      await click(kelo, 'tab-btn-speech');
      await kelo.setAnswer('get_settings', { hold: true });
      await kelo.emit('settings-changed');
      await kelo.waitFor(() => window.__keloTest.heldCount('get_settings') === 1, null, { message: 'the held reload' });
      await edit.make(kelo);
      await kelo.tick(c.answerAfter);
      assert.equal(await callCount(kelo, 'set_settings'), 0, 'no save sends the form before the load is in');
      await kelo.release('get_settings', { value: settingsView({ ui_language: 'en', ...edit.stored }) });
      await kelo.waitFor(reloaded, null, { message: 'the reload' });
      if (c.edit === 'switch') {
        assert.equal(await kelo.evaluate(() => document.getElementById('checkbox-toggle').checked), true, 'the edit stays');
      }
      // The load did not see the edit, so the form stays modified and saves it.
      if (edit.after) await edit.after(kelo);
      await kelo.tick(edit.pause);
      const saved = await savedObjects(kelo);
      assert.equal(saved.length, 1);
      assert.deepEqual(
        Object.fromEntries(Object.keys(edit.saved).map((member) => [member, saved[0][member]])),
        edit.saved,
      );
      assert.deepEqual((await kelo.calls('set_provider_key')).map((call) => call.args), edit.keys);
      assert.equal(await modified(kelo), false);
      assert.deepEqual(await status(kelo), [english.status_saved, false]);
    });
  });
}

test('a microphone picked while a reload fetches the device list stays chosen and is saved', async () => {
  await withForm(browser, { answers: { get_audio_input_devices: { value: ['Mic A', 'Mic B'] } } }, async (kelo) => {
    await kelo.setAnswer('get_audio_input_devices', { hold: true });
    await kelo.setAnswer('get_settings', { value: settingsView({ ui_language: 'en', toggle_enabled: true }) });
    await kelo.emit('settings-changed');
    await kelo.waitFor(() => window.__keloTest.heldCount('get_audio_input_devices') === 1, null, { message: 'the held list' });
    await kelo.evaluate(() => {
      const select = document.getElementById('select-audio-device');
      select.value = 'Mic B';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await kelo.release('get_audio_input_devices', { value: ['Mic A', 'Mic B'] });
    await kelo.waitFor(reloaded, null, { message: 'the reload' });
    assert.equal(await kelo.evaluate(() => document.getElementById('select-audio-device').value), 'Mic B');
    await kelo.tick(80);
    const saved = await savedObjects(kelo);
    assert.equal(saved.length, 1);
    assert.deepEqual([saved[0].audio_input_device, saved[0].toggle_enabled], ['Mic B', true]);
  });
});

test('a change by the tray during a save reaches the form after it, and the next edit keeps it', async () => {
  await withForm(browser, { answers: { set_settings: { hold: true } } }, async (kelo) => {
    await click(kelo, 'checkbox-toggle');
    await kelo.tick(80);
    assert.equal(await callCount(kelo, 'set_settings'), 1);
    await kelo.setAnswer('get_settings', {
      value: settingsView({ ui_language: 'en', toggle_enabled: true, transcription_mode: 'local' }),
    });
    // The page's own save announces itself too; the tray's change comes with it.
    await kelo.emit('settings-changed');
    await kelo.emit('settings-changed');
    await kelo.release('set_settings', { value: null });
    await kelo.waitFor(() => document.getElementById('radio-local').checked, null, { message: 'the tray mode' });
    assert.deepEqual(await status(kelo), [english.status_saved, false]);

    await click(kelo, 'checkbox-autostart');
    await kelo.tick(80);
    await kelo.release('set_settings', { value: null });
    const second = (await savedObjects(kelo))[1];
    assert.deepEqual(
      [second.transcription_mode, second.toggle_enabled, second.autostart],
      ['local', true, true],
      'the edit after the save does not put the old mode back',
    );
  });
});

// What the native side stores for a set_settings call: the page's members, except those equal in
// the `base` it sent (the record as the page last knew it stored), which keep the stored value.
function storedAfter(stored, { settings, base }) {
  const next = { ...stored };
  for (const [member, value] of Object.entries(settings)) {
    const unchanged = base != null && member in base && base[member] === value;
    if (!unchanged) next[member] = value;
  }
  return next;
}

test('the tray\'s mode stored after the page built its save survives that save and the next', async () => {
  await withForm(browser, { answers: { set_settings: { hold: true } } }, async (kelo) => {
    let stored = settingsView({ ui_language: 'en' });
    await click(kelo, 'checkbox-toggle');
    await kelo.tick(80);
    assert.equal(await callCount(kelo, 'set_settings'), 1);
    // The tray's locked update lands before the page's save is written; its event comes after.
    stored = { ...stored, transcription_mode: 'local' };
    stored = storedAfter(stored, (await kelo.calls('set_settings'))[0].args);
    assert.deepEqual([stored.transcription_mode, stored.toggle_enabled], ['local', true]);

    await kelo.setAnswer('get_settings', { value: stored });
    await kelo.emit('settings-changed');
    await kelo.emit('settings-changed');
    await kelo.release('set_settings', { value: null });
    await kelo.waitFor(() => document.getElementById('radio-local').checked, null, { message: 'the tray mode' });

    await click(kelo, 'checkbox-autostart');
    await kelo.tick(80);
    await kelo.release('set_settings', { value: null });
    stored = storedAfter(stored, (await kelo.calls('set_settings'))[1].args);
    assert.deepEqual(
      [stored.transcription_mode, stored.toggle_enabled, stored.autostart],
      ['local', true, true],
    );
  });
});

// The tray chose local recognition; the reload after its event fails once (the file was being
// replaced), and the user edits meanwhile: the reload is tried again after 2 s, and the edit is saved
// only with the tray's change in the form.
const FAILED_RELOAD_CASES = [
  { name: 'the edit comes after the failed reload', editWhileLoading: false },
  { name: 'the edit comes while the reload that fails runs', editWhileLoading: true },
];

for (const c of FAILED_RELOAD_CASES) {
  test(`a failed reload is tried again and a save waits for it: ${c.name}`, async () => {
    await withForm(browser, {}, async (kelo) => {
      const busy = 'Failed to read settings file: Resource temporarily unavailable (os error 11)';
      await kelo.setAnswer('get_settings', { hold: true });
      await kelo.emit('settings-changed');
      await kelo.waitFor(() => window.__keloTest.heldCount('get_settings') === 1, null, { message: 'the held reload' });
      if (c.editWhileLoading) {
        await click(kelo, 'checkbox-toggle');
        await kelo.tick(80);
      }
      await kelo.release('get_settings', { error: busy });
      await kelo.waitFor(() => document.querySelector('.footer-status').classList.contains('error'), null, { message: 'the error' });
      if (!c.editWhileLoading) {
        assert.deepEqual(await status(kelo), [english.status_load_failed, true]);
        await click(kelo, 'checkbox-toggle');
        await kelo.tick(80);
      }
      await kelo.tick(700);
      assert.equal(await callCount(kelo, 'set_settings'), 0, 'no save sends the form before a load is in');
      assert.equal(await callCount(kelo, 'get_settings'), 2);

      await kelo.setAnswer('get_settings', { value: settingsView({ ui_language: 'en', transcription_mode: 'local' }) });
      await kelo.tick(2000);
      assert.equal(await callCount(kelo, 'get_settings'), 3, 'the reload is tried again after 2 s');
      await kelo.waitFor(() => document.getElementById('radio-local').checked, null, { message: 'the tray mode' });
      assert.equal(await kelo.evaluate(() => document.getElementById('checkbox-toggle').checked), true, 'the edit stays');
      await kelo.tick(80);
      const saved = await savedObjects(kelo);
      assert.equal(saved.length, 1);
      assert.deepEqual([saved[0].toggle_enabled, saved[0].transcription_mode], [true, 'local']);
      assert.deepEqual(await status(kelo), [english.status_saved, false]);
    });
  });
}

test('after a failed save the tray\'s change comes in, the edit stays, and the retry sends both', async () => {
  const message = 'Failed to write settings file: No space left on device (os error 28)';
  await withForm(browser, { answers: { set_settings: { sequence: [{ error: message }, { value: null }] } } }, async (kelo) => {
    await click(kelo, 'checkbox-toggle');
    await kelo.tick(80);
    assert.deepEqual(await status(kelo), [english.status_save_failed, true]);

    await kelo.setAnswer('get_settings', { value: settingsView({ ui_language: 'en', transcription_mode: 'local' }) });
    await kelo.emit('settings-changed');
    await kelo.waitFor(() => document.getElementById('radio-local').checked, null, { message: 'the tray mode' });
    assert.equal(await kelo.evaluate(() => document.getElementById('checkbox-toggle').checked), true, 'the edit stays');
    assert.deepEqual(await status(kelo), [english.status_save_failed, true], 'the error stays shown');
    assert.equal(await modified(kelo), true);

    await kelo.tick(2000);
    const saved = await savedObjects(kelo);
    assert.equal(saved.length, 2, 'the failed save is tried again');
    assert.deepEqual([saved[1].toggle_enabled, saved[1].transcription_mode], [true, 'local']);
    assert.deepEqual(await status(kelo), [english.status_saved, false]);
  });
});

test('a key the native side did not store keeps its error and stays unsaved through a reload until a retry stores it', async () => {
  await withForm(
    browser,
    { answers: { set_provider_key: { error: 'Failed to write API key store' } } },
    async (kelo) => {
      await click(kelo, 'tab-btn-speech');
      await kelo.page.type('#input-api-key', 'sk-gemini-1');
      await kelo.evaluate(() => document.getElementById('input-api-key').blur());
      await kelo.tick(700);
      const error = [`${english.status_save_error} (gemini)`, true];
      assert.deepEqual(await status(kelo), error);
      await kelo.tick(3000);
      assert.deepEqual(await status(kelo), error, 'no "Ready" over the error');
      assert.equal(await callCount(kelo, 'set_provider_key'), 2, 'tried again after 2 s');

      // A reload (the tray) neither drops the key nor hides its error.
      await kelo.setAnswer('get_settings', { value: settingsView({ ui_language: 'en', toggle_enabled: true }) });
      await kelo.emit('settings-changed');
      await kelo.waitFor(() => document.getElementById('checkbox-toggle').checked, null, { message: 'the reload' });
      assert.deepEqual(await status(kelo), error);
      assert.equal(await kelo.evaluate(() => document.getElementById('input-api-key').value), 'sk-gemini-1');
      await click(kelo, 'checkbox-autostart');
      await kelo.setAnswer('set_provider_key', { value: null });
      await kelo.tick(80);
      assert.deepEqual(
        (await kelo.calls('set_provider_key')).map((call) => [call.args.provider, call.args.key, call.ok]),
        [['gemini', 'sk-gemini-1', false], ['gemini', 'sk-gemini-1', false], ['gemini', 'sk-gemini-1', true]],
      );
      assert.deepEqual(await status(kelo), [english.status_saved, false]);
      assert.deepEqual(
        await kelo.evaluate(() => [document.getElementById('input-api-key').value, document.getElementById('input-api-key').placeholder]),
        ['', english.key_saved_placeholder],
      );
      await kelo.tick(3000);
      assert.deepEqual(await status(kelo), [english.status_ready, false]);
    },
  );
});
