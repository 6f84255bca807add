// The controls of the settings form with their own behaviour: cards by mode, engine and provider;
// the engine status chip and its polling; keys per provider; the hotkey recorder; microphones;
// sounds; the selects through their keyboard panels; screenshots; the page's own start-up time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness/kelo-page.mjs';
import { settingsView } from './harness/settings-page.mjs';
import { withForm, formFilled, english, click, setValue, callCount, savedObjects } from './harness/settings-form.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const CARDS = [
  'local-engine-section', 'card-api-keys', 'card-cloud-fallback', 'card-cloud-functions', 'card-language',
  'card-vocabulary', 'card-streaming', 'group-whisper-models', 'group-parakeet-models',
  'custom-provider-url-group', 'custom-provider-model-group',
];
const shownCards = (ids) => ids.filter((id) => !document.getElementById(id).hidden);

test('cards shown by mode, engine and provider', async () => {
  const cases = [
    { mode: 'cloud', provider: 'gemini', shown: ['card-api-keys', 'card-cloud-fallback', 'card-cloud-functions'] },
    { mode: 'cloud', provider: 'huggingface', shown: ['card-api-keys', 'card-cloud-fallback'] },
    {
      mode: 'cloud',
      provider: 'custom',
      shown: ['card-api-keys', 'card-cloud-fallback', 'card-cloud-functions', 'custom-provider-url-group', 'custom-provider-model-group'],
    },
    { mode: 'local', provider: 'gemini', engine: 'whisper', shown: ['local-engine-section', 'card-language', 'card-vocabulary', 'group-whisper-models'] },
    { mode: 'local', provider: 'gemini', engine: 'parakeet', shown: ['local-engine-section', 'card-streaming', 'group-parakeet-models'] },
  ];
  await withForm(browser, {}, async (kelo) => {
    for (const c of cases) {
      await click(kelo, c.mode === 'local' ? 'radio-local' : 'radio-cloud');
      if (c.provider) await setValue(kelo, 'select-provider', c.provider, 'change');
      if (c.engine) await setValue(kelo, 'select-local-engine', c.engine, 'change');
      const shown = (await kelo.evaluate(shownCards, CARDS)).filter((id) => !id.startsWith('group-') || c.mode === 'local');
      assert.deepEqual(shown.sort(), c.shown.slice().sort(), JSON.stringify(c));
    }
  });
});

test('Parakeet chooses its card; back to Whisper re-chooses the last Whisper model', async () => {
  await withForm(browser, { settings: settingsView({ ui_language: 'en', transcription_mode: 'local', model_name: 'medium' }) }, async (kelo) => {
    const chosen = () => kelo.evaluate(() => document.querySelector('.model-card.active[data-model]').dataset.model);
    await setValue(kelo, 'select-local-engine', 'parakeet', 'change');
    assert.equal(await chosen(), 'parakeet-v3');
    await kelo.tick(80);
    assert.deepEqual((await savedObjects(kelo)).map((s) => [s.local_engine, s.model_name]), [['parakeet', 'parakeet-v3']]);
    await setValue(kelo, 'select-local-engine', 'whisper', 'change');
    assert.equal(await chosen(), 'medium');
    await kelo.tick(80);
    assert.deepEqual((await savedObjects(kelo))[1].model_name, 'medium');
  });
});

test('chip texts: running with port and provider, null port "?", null provider "cpu", starting, stopped', async () => {
  const cases = [
    [{ engine: 'whisper', running: true, provider: 'cuda', port: 8123 }, 'Whisper: server running (cuda, port 8123)', 'health-ok'],
    [{ engine: 'parakeet', running: true, provider: null, port: null }, 'Parakeet: server running (cpu, port ?)', 'health-ok'],
    [{ engine: 'whisper', running: false, provider: null, port: null }, english.engine_health_whisper_stopped, 'health-warn'],
    [{ engine: 'parakeet', running: false, provider: null, port: null }, english.engine_health_parakeet_stopped, 'health-warn'],
  ];
  await withForm(browser, {}, async (kelo) => {
    for (const [health, text, state] of cases) {
      await kelo.setAnswer('get_engine_health', { value: health });
      const chip = await kelo.evaluate(async () => {
        const { refreshEngineHealth } = await import('/engine-controls.js');
        await refreshEngineHealth();
        const element = document.getElementById('engine-health-chip');
        return { text: element.textContent, classes: [...element.classList].filter((c) => c.startsWith('health')), hidden: element.hidden };
      });
      assert.deepEqual(chip, { text, classes: [state], hidden: false });
    }
    await kelo.setAnswer('get_engine_health', { error: 'boom' });
    const kept = await kelo.evaluate(async () => {
      const { refreshEngineHealth } = await import('/engine-controls.js');
      await refreshEngineHealth();
      return document.getElementById('engine-health-chip').textContent;
    });
    assert.equal(kept, english.engine_health_parakeet_stopped, 'a failure keeps the last state');
  });
});

test('after an engine change the chip says starting and polls every 700 ms until running; a second change moves the end', async () => {
  const stopped = { engine: 'parakeet', running: false, provider: null, port: null };
  await withForm(
    browser,
    {
      settings: settingsView({ ui_language: 'en', transcription_mode: 'local' }),
      // The answer given before the change reached the native side still names Whisper as running.
      answers: { get_engine_health: { value: { engine: 'whisper', running: true, provider: 'cpu', port: 9000 } } },
    },
    async (kelo) => {
      await kelo.evaluate(() => {
        document.hasFocus = () => false;
      });
      await kelo.tick(61000); // the load's own polling window passes
      const polls = () => callCount(kelo, 'get_engine_health');
      await kelo.setAnswer('get_engine_health', { value: stopped });
      await setValue(kelo, 'select-local-engine', 'parakeet', 'change');
      await kelo.tick(0);
      const chip = await kelo.evaluate(() => ({
        spinner: document.querySelector('#engine-health-chip .spinner-inline') !== null,
        text: document.getElementById('engine-health-chip').textContent,
      }));
      assert.deepEqual(chip, { spinner: true, text: ` ${english.engine_starting}` });
      const start = await polls();
      await kelo.tick(7000);
      assert.equal(await polls(), start + 10, 'one poll per 700 ms');
      await kelo.tick(23000); // 30 s after the first change
      await setValue(kelo, 'select-local-engine', 'whisper', 'change');
      await setValue(kelo, 'select-local-engine', 'parakeet', 'change');
      const second = await polls();
      await kelo.tick(59500);
      assert.ok((await polls()) - second >= 84, 'still polling 89.5 s after the first change');
      await kelo.tick(2000);
      const ended = await polls();
      await kelo.tick(10000);
      assert.equal(await polls(), ended, 'polling ended 60 s after the last change');
      assert.equal(
        await kelo.evaluate(() => document.getElementById('engine-health-chip').textContent),
        english.engine_health_parakeet_stopped,
      );

      await setValue(kelo, 'select-local-engine', 'whisper', 'change');
      await kelo.setAnswer('get_engine_health', { value: { engine: 'whisper', running: true, provider: 'cpu', port: 9001 } });
      await kelo.tick(1400);
      const running = await polls();
      await kelo.tick(7000);
      assert.equal(await polls(), running, 'no polls once the chosen engine runs');
    },
  );
});

test('the 10 s refresh runs only while the window has the focus', async () => {
  await withForm(browser, {}, async (kelo) => {
    await kelo.evaluate(() => {
      window.__focused = false;
      document.hasFocus = () => window.__focused;
    });
    const before = await callCount(kelo, 'get_engine_health');
    await kelo.tick(30000);
    assert.equal(await callCount(kelo, 'get_engine_health'), before);
    await kelo.evaluate(() => {
      window.__focused = true;
    });
    await kelo.tick(30000);
    assert.equal(await callCount(kelo, 'get_engine_health'), before + 3);
  });
});

test('the key link and the key toggle button follow the provider', async () => {
  await withForm(browser, {}, async (kelo) => {
    const links = {};
    for (const provider of ['gemini', 'openai', 'groq', 'huggingface', 'custom', 'other']) {
      await setValue(kelo, 'select-provider', provider, 'change');
      links[provider] = await kelo.evaluate(() => [document.getElementById('link-get-key').textContent, document.getElementById('link-get-key').getAttribute('href')]);
    }
    assert.deepEqual(links, {
      gemini: ['Get key on Google AI Studio', 'https://aistudio.google.com/app/apikey'],
      openai: ['Get key on OpenAI Platform', 'https://platform.openai.com/api-keys'],
      groq: ['Get key on Groq Console', 'https://console.groq.com/keys'],
      huggingface: ['Get key on Hugging Face', 'https://huggingface.co/settings/tokens'],
      custom: ['Get key on DeepInfra / Custom', 'https://deepinfra.com/dash/api_keys'],
      other: ['Get key on Google AI Studio', 'https://aistudio.google.com/app/apikey'],
    });
    await click(kelo, 'btn-toggle-key');
    assert.deepEqual(await kelo.evaluate(() => [document.getElementById('input-api-key').type, document.getElementById('btn-toggle-key').classList.contains('visible')]), ['text', true]);
    await click(kelo, 'btn-toggle-key');
    assert.deepEqual(await kelo.evaluate(() => [document.getElementById('input-api-key').type, document.getElementById('btn-toggle-key').classList.contains('visible')]), ['password', false]);
  });
});

test('a key typed for gemini stays with gemini when the provider changes before the save', async () => {
  await withForm(browser, {}, async (kelo) => {
    await click(kelo, 'tab-btn-speech');
    await kelo.page.type('#input-api-key', 'AIza-key');
    await setValue(kelo, 'select-provider', 'openai', 'change');
    await kelo.tick(80);
    assert.deepEqual((await kelo.calls('set_provider_key')).map((c) => c.args), [{ provider: 'gemini', key: 'AIza-key' }]);
    await setValue(kelo, 'select-provider', 'gemini', 'change');
    assert.deepEqual(
      await kelo.evaluate(() => [document.getElementById('input-api-key').value, document.getElementById('input-api-key').placeholder]),
      ['', english.key_saved_placeholder],
    );
  });
});

// Key events as the recorder sees them: [type, code, key, modifier flags].
const RECORDER_CASES = [
  { name: 'Ctrl, Shift, release Shift', events: [['down', 'ControlLeft', 'Control'], ['down', 'ShiftLeft', 'Shift', 'cs'], ['up', 'ShiftLeft', 'Shift', 'c']], value: 'Ctrl+Shift', done: true },
  { name: 'Alt alone', events: [['down', 'AltLeft', 'Alt'], ['up', 'AltLeft', 'Alt']], value: 'prompt', done: false },
  { name: 'Shift+A on a Russian layout', events: [['down', 'ShiftLeft', 'Shift'], ['down', 'KeyA', 'Ф', 's']], value: 'Shift+A', done: true },
  { name: 'Escape', events: [['down', 'Escape', 'Escape']], value: 'prompt', done: false },
  { name: 'F8', events: [['down', 'F8', 'F8']], value: 'F8', done: true },
  { name: 'Super and AltGr by their codes', events: [['down', 'MetaLeft', 'Meta'], ['down', 'AltRight', 'AltGraph', 'm'], ['down', 'Digit5', '%', 'am']], value: 'Alt+Win+5', done: true },
  { name: 'held modifiers from the event', events: [['down', 'Space', ' ', 'cas']], value: 'Ctrl+Alt+Shift+Space', done: true },
  { name: 'Caps Lock and Tab', events: [['down', 'CapsLock', 'CapsLock']], value: 'Caps Lock', done: true },
  { name: 'a key by its value when the code says nothing', events: [['down', '', 'q', 'c']], value: 'Ctrl+Q', done: true },
  { name: 'Tab with Ctrl', events: [['down', 'Tab', 'Tab', 'c']], value: 'Ctrl+Tab', done: true },
  { name: 'Ctrl+Win by release', events: [['down', 'ControlRight', 'Control'], ['down', 'OSLeft', 'OS', 'c'], ['up', 'ControlRight', 'Control', 'm']], value: 'Ctrl+Win', done: true },
];

test('hotkey recorder: code and key sequences', async () => {
  await withForm(browser, {}, async (kelo) => {
    await click(kelo, 'tab-btn-hotkeys');
    for (const c of RECORDER_CASES) {
      const result = await kelo.evaluate((events) => {
        const input = document.getElementById('input-hotkey');
        input.focus();
        const recording = input.classList.contains('recording');
        let withheld = 0;
        for (const [type, code, key, flags = ''] of events) {
          const event = new KeyboardEvent(type === 'down' ? 'keydown' : 'keyup', {
            code, key, bubbles: true, cancelable: true,
            ctrlKey: flags.includes('c'), altKey: flags.includes('a'), shiftKey: flags.includes('s'), metaKey: flags.includes('m'),
          });
          input.dispatchEvent(event);
          if (event.defaultPrevented) withheld += 1;
        }
        return { recording, value: input.value, focused: document.activeElement === input, stillRecording: input.classList.contains('recording'), withheld };
      }, c.events);
      assert.equal(result.recording, true, c.name);
      assert.equal(result.value, c.value === 'prompt' ? english.hotkey_prompt : c.value, c.name);
      assert.equal(result.focused, !c.done, c.name);
      assert.equal(result.stillRecording, !c.done, c.name);
      assert.equal(result.withheld, c.events.length, `${c.name}: every key withheld`);
      if (!c.done) await kelo.evaluate(() => document.getElementById('input-hotkey').blur());
      await kelo.tick(0);
    }
    await kelo.tick(700);
    const hotkeys = (await savedObjects(kelo)).map((s) => s.hotkey);
    assert.equal(hotkeys.at(-1), 'Ctrl+Win', 'a recorded combination is saved after the delayed pause');
  });
});

test('hotkey recorder: leaving without a recording shows the stored hotkey, "Alt+V" when it cannot be read; reset', async () => {
  await withForm(browser, {}, async (kelo) => {
    await click(kelo, 'tab-btn-hotkeys');
    await kelo.setAnswer('get_settings', { value: settingsView({ ui_language: 'en', hotkey: 'Ctrl+Alt+K' }) });
    await kelo.evaluate(() => {
      const input = document.getElementById('input-hotkey');
      input.focus();
      input.dispatchEvent(new KeyboardEvent('keydown', { code: 'ControlLeft', key: 'Control', bubbles: true }));
      input.blur();
    });
    await kelo.waitFor(() => document.getElementById('input-hotkey').value === 'Ctrl+Alt+K', null, { message: 'restored' });
    assert.equal(await kelo.evaluate(() => document.getElementById('input-hotkey').classList.contains('recording')), false);
    await kelo.setAnswer('get_settings', { error: 'unreadable' });
    await enterAndLeave(kelo);
    await kelo.waitFor(() => document.getElementById('input-hotkey').value === 'Alt+V', null, { message: 'Alt+V' });
    assert.equal(await callCount(kelo, 'set_settings'), 0, 'leaving the field changes nothing');

    // A reset right after leaving the field is not undone by the late restore.
    await kelo.setAnswer('get_settings', { hold: true });
    await setValue(kelo, 'input-hotkey', 'Ctrl+K');
    await kelo.evaluate(() => {
      const input = document.getElementById('input-hotkey');
      input.focus();
      input.blur();
      document.getElementById('btn-reset-hotkey').click();
    });
    await kelo.release('get_settings', { value: settingsView({ hotkey: 'Ctrl+Alt+K' }) });
    await kelo.tick(700);
    assert.equal(await kelo.evaluate(() => document.getElementById('input-hotkey').value), 'Alt+V');
    assert.equal((await savedObjects(kelo)).at(-1).hotkey, 'Alt+V');
  });
});

// Focuses the hotkey field and leaves it without recording anything.
function enterAndLeave(kelo) {
  return kelo.evaluate(() => {
    const input = document.getElementById('input-hotkey');
    input.focus();
    input.blur();
  });
}

// Dispatches key events at the hotkey field: [type, code, key, modifier flags].
function press(kelo, events) {
  return kelo.evaluate((list) => {
    const input = document.getElementById('input-hotkey');
    for (const [type, code, key, flags = ''] of list) {
      input.dispatchEvent(new KeyboardEvent(type === 'down' ? 'keydown' : 'keyup', {
        code, key, bubbles: true, cancelable: true,
        ctrlKey: flags.includes('c'), altKey: flags.includes('a'), shiftKey: flags.includes('s'), metaKey: flags.includes('m'),
      }));
    }
  }, events);
}

test('hotkey recorder: an autosave while the field records sends the last recorded or stored hotkey, never the prompt or half a combination', async () => {
  await withForm(browser, {}, async (kelo) => {
    await click(kelo, 'tab-btn-hotkeys');
    const field = () => kelo.evaluate(() => document.getElementById('input-hotkey').value);
    const saveWith = async (id) => {
      await click(kelo, id);
      await kelo.tick(80);
      return (await savedObjects(kelo)).at(-1).hotkey;
    };
    await kelo.evaluate(() => document.getElementById('input-hotkey').focus());
    assert.equal(await field(), english.hotkey_prompt);
    assert.equal(await saveWith('checkbox-toggle'), 'Alt+V', 'the prompt is not a hotkey');
    await press(kelo, [['down', 'ControlLeft', 'Control', 'c'], ['down', 'AltLeft', 'Alt', 'ca']]);
    assert.equal(await field(), 'Ctrl+Alt');
    assert.equal(await saveWith('checkbox-autostart'), 'Alt+V', 'half a combination is not a hotkey');
    await press(kelo, [['down', 'KeyK', 'k', 'ca']]);
    await kelo.tick(700);
    assert.equal((await savedObjects(kelo)).at(-1).hotkey, 'Ctrl+Alt+K');

    await kelo.evaluate(() => document.getElementById('input-hotkey').focus());
    assert.equal(await saveWith('checkbox-sounds'), 'Ctrl+Alt+K', 'the last recorded one');
    // Left without a recording: until the stored hotkey is back, a save keeps the last one.
    await kelo.setAnswer('get_settings', { hold: true });
    await kelo.evaluate(() => document.getElementById('input-hotkey').blur());
    assert.equal(await saveWith('checkbox-toggle'), 'Ctrl+Alt+K');
    await kelo.release('get_settings', { value: settingsView({ ui_language: 'en', hotkey: 'Ctrl+Alt+K' }) });
    await kelo.waitFor(() => document.getElementById('input-hotkey').value === 'Ctrl+Alt+K', null, { message: 'restored' });
  });
});

// A recorded hotkey not stored yet (its save failed, or its autosave pause still runs): entering
// and leaving the field without a recording puts it back, where the stored one would undo it.
const UNSAVED_RECORDING_CASES = [
  { name: 'its save failed', failFirst: true, saveAfter: 2000 },
  { name: 'its autosave pause still runs', failFirst: false, saveAfter: 700 },
];

for (const c of UNSAVED_RECORDING_CASES) {
  test(`hotkey recorder: leaving the field without a recording keeps a recorded hotkey that is not stored: ${c.name}`, async () => {
    const failed = { error: 'Failed to write settings file: No space left on device (os error 28)' };
    const answers = { set_settings: { sequence: [c.failFirst ? failed : { value: null }, { value: null }] } };
    const settings = settingsView({ ui_language: 'en', hotkey: 'Ctrl+Shift+K' });
    await withForm(browser, { settings, answers }, async (kelo) => {
      await click(kelo, 'tab-btn-hotkeys');
      await kelo.evaluate(() => document.getElementById('input-hotkey').focus());
      await press(kelo, [['down', 'ControlLeft', 'Control', 'c'], ['down', 'AltLeft', 'Alt', 'ca'], ['down', 'KeyK', 'k', 'ca']]);
      if (c.failFirst) {
        await kelo.tick(700);
        assert.equal(await callCount(kelo, 'set_settings'), 1);
      }
      await enterAndLeave(kelo);
      await kelo.tick(0);
      assert.equal(await kelo.evaluate(() => document.getElementById('input-hotkey').value), 'Ctrl+Alt+K');
      await kelo.tick(c.saveAfter);
      const hotkeys = (await kelo.calls('set_settings')).map((call) => [call.args.settings.hotkey, call.ok]);
      assert.deepEqual(hotkeys.at(-1), ['Ctrl+Alt+K', true], 'the recorded hotkey is stored');
      assert.equal(await kelo.evaluate(() => document.getElementById('input-hotkey').value), 'Ctrl+Alt+K');
    });
  });
}

test('hotkey recorder: "Alt+V" shown because the stored hotkey could not be read is not saved', async () => {
  const settings = settingsView({ ui_language: 'en', hotkey: 'Ctrl+Shift+K' });
  await withForm(browser, { settings }, async (kelo) => {
    await click(kelo, 'tab-btn-hotkeys');
    await kelo.setAnswer('get_settings', { error: 'Failed to read settings file: Resource temporarily unavailable (os error 11)' });
    await enterAndLeave(kelo);
    await kelo.waitFor(() => document.getElementById('input-hotkey').value === 'Alt+V', null, { message: 'Alt+V' });
    await click(kelo, 'checkbox-autostart');
    await kelo.tick(80);
    const saves = (await kelo.calls('set_settings')).map((call) => [call.args.settings.hotkey, call.args.settings.autostart]);
    assert.deepEqual(saves, [['Ctrl+Shift+K', true]], 'the other change is saved with the stored hotkey');

    // Entering and leaving the field again, the stored hotkey is still the one it stands for.
    await enterAndLeave(kelo);
    await click(kelo, 'checkbox-toggle');
    await kelo.tick(80);
    assert.equal((await savedObjects(kelo)).at(-1).hotkey, 'Ctrl+Shift+K');
    // Once the stored hotkey can be read again it is shown.
    await kelo.setAnswer('get_settings', { value: settings });
    await enterAndLeave(kelo);
    await kelo.waitFor(() => document.getElementById('input-hotkey').value === 'Ctrl+Shift+K', null, { message: 'restored' });
  });
});

test('hotkey recorder: Tab and Shift+Tab alone move the focus and leave the hotkey as it was', async () => {
  await withForm(browser, {}, async (kelo) => {
    await click(kelo, 'tab-btn-hotkeys');
    for (const [name, modifier] of [['Tab', null], ['Shift+Tab', 'Shift']]) {
      await kelo.page.focus('#input-hotkey');
      assert.equal(await kelo.evaluate(() => document.getElementById('input-hotkey').classList.contains('recording')), true, name);
      if (modifier) await kelo.page.keyboard.down(modifier);
      await kelo.page.keyboard.press('Tab');
      if (modifier) await kelo.page.keyboard.up(modifier);
      await kelo.waitFor(() => document.getElementById('input-hotkey').value === 'Alt+V', null, { message: `${name}: restored` });
      const focus = await kelo.evaluate(() => {
        const active = document.activeElement;
        return [active === document.getElementById('input-hotkey'), active === document.body, document.getElementById('input-hotkey').classList.contains('recording')];
      });
      assert.deepEqual(focus, [false, false, false], `${name}: the focus moved on`);
    }
    await kelo.tick(5000);
    assert.equal(await callCount(kelo, 'set_settings'), 0, 'nothing recorded, nothing saved');
  });
});

test('microphones: "default" first, blanks and "default" skipped; an absent saved device stays chosen and is sent', async () => {
  await withForm(
    browser,
    {
      settings: settingsView({ ui_language: 'en', audio_input_device: 'USB Mic (unplugged)' }),
      answers: { get_audio_input_devices: { value: ['default', '', '  ', 'Mic A', 'Mic B'] } },
    },
    async (kelo) => {
      const list = () =>
        kelo.evaluate(() => ({
          options: [...document.getElementById('select-audio-device').options].map((o) => [o.value, o.textContent]),
          value: document.getElementById('select-audio-device').value,
          panel: [...document.querySelectorAll('#panel-select-audio-device .select-panel-item')].map((i) => [i.dataset.value, i.classList.contains('is-selected')]),
        }));
      assert.deepEqual(await list(), {
        options: [['default', english.audio_device_default], ['Mic A', 'Mic A'], ['Mic B', 'Mic B'], ['USB Mic (unplugged)', 'USB Mic (unplugged)']],
        value: 'USB Mic (unplugged)',
        panel: [['default', false], ['Mic A', false], ['Mic B', false], ['USB Mic (unplugged)', true]],
      });
      await click(kelo, 'checkbox-toggle');
      await kelo.tick(80);
      assert.equal((await savedObjects(kelo))[0].audio_input_device, 'USB Mic (unplugged)');

      // The device list follows the language; a reload with a present device drops the extra one.
      await kelo.setAnswer('get_settings', { value: settingsView({ ui_language: 'en', audio_input_device: 'Mic B' }) });
      await kelo.tick(3000);
      await kelo.emit('settings-changed');
      await kelo.waitFor(() => document.getElementById('select-audio-device').value === 'Mic B', null, { message: 'reload' });
      assert.deepEqual((await list()).options.map(([value]) => value), ['default', 'Mic A', 'Mic B']);
      await kelo.page.click('#select-ui-lang');
      await kelo.page.click('#select-panel-ui-lang .select-panel-item[data-value="de"]');
      const german = await kelo.evaluate(() => document.getElementById('select-audio-device').options[0].textContent);
      assert.notEqual(german, english.audio_device_default);

      // A failing list keeps its options and still shows the saved device.
      await kelo.setAnswer('get_audio_input_devices', { error: 'no audio host' });
      await kelo.evaluate(async () => {
        const { loadAudioDevices } = await import('/engine-controls.js');
        await loadAudioDevices('Headset');
      });
      assert.deepEqual((await list()).options.map(([value]) => value), ['default', 'Mic A', 'Mic B', 'Headset']);
      assert.ok(kelo.consoleErrors.some((text) => text.includes('Failed to load audio input devices')));
    },
  );
});

test('sounds: the switch shows and hides theme and volume; the label follows the slider; the save divides by 100', async () => {
  await withForm(browser, {}, async (kelo) => {
    await click(kelo, 'checkbox-sounds');
    assert.deepEqual(await kelo.evaluate(() => [document.getElementById('sound-theme-group').hidden, document.getElementById('sound-volume-group').hidden]), [true, true]);
    await click(kelo, 'checkbox-sounds');
    assert.deepEqual(await kelo.evaluate(() => [document.getElementById('sound-theme-group').hidden, document.getElementById('sound-volume-group').hidden]), [false, false]);
    await kelo.tick(80);
    await setValue(kelo, 'range-sound-volume', '37', 'input');
    assert.equal(await kelo.evaluate(() => document.getElementById('volume-value-label').textContent), '37%');
    await kelo.tick(699);
    assert.equal(await callCount(kelo, 'set_settings'), 1);
    await kelo.tick(1);
    assert.equal((await savedObjects(kelo)).at(-1).overlay_sound_volume, 0.37);
  });
});

test('keyboard: provider, engine, language, device and theme selects through their panels', async () => {
  const cases = [
    { tab: 'speech', select: 'select-provider', member: 'api_provider', value: 'openai' },
    { tab: 'speech', select: 'select-audio-device', member: 'audio_input_device', value: 'Mic A', local: true },
    { tab: 'speech', select: 'select-local-engine', member: 'local_engine', value: 'parakeet', local: true },
    { tab: 'speech', select: 'select-language', member: 'language', value: 'layout', local: true },
    { tab: 'hotkeys', select: 'select-sound-theme', member: 'overlay_sound_theme', value: 'rhodes' },
  ];
  for (const c of cases) {
    const settings = settingsView({ ui_language: 'en', transcription_mode: c.local ? 'local' : 'cloud' });
    await withForm(browser, { settings, answers: { get_audio_input_devices: { value: ['Mic A'] } } }, async (kelo) => {
      await click(kelo, `tab-btn-${c.tab}`);
      await kelo.page.focus(`#${c.select}`);
      await kelo.page.keyboard.press('ArrowDown');
      await kelo.page.keyboard.press('ArrowDown');
      await kelo.page.keyboard.press('Enter');
      await kelo.tick(80);
      const saved = await savedObjects(kelo);
      assert.equal(saved.length, 1, c.select);
      assert.equal(saved[0][c.member], c.value, c.select);
    });
  }
});

test('screenshots: Speech in cloud and local mode, Hotkeys, a save error', async () => {
  const settle = (kelo) =>
    kelo.evaluate(() => {
      document.activeElement?.blur();
      document.querySelector('.settings-content').scrollTo({ top: 0, behavior: 'instant' });
    });
  await withForm(browser, { settings: settingsView({ ui_language: 'en', has_api_key_gemini: true }) }, async (kelo) => {
    await click(kelo, 'tab-btn-speech');
    await kelo.evaluate(() => document.getElementById('card-api-keys').scrollIntoView({ block: 'start' }));
    await kelo.screenshot('form-speech-cloud');
  });
  await withForm(
    browser,
    {
      settings: settingsView({ ui_language: 'en', transcription_mode: 'local' }),
      answers: { get_engine_health: { value: { engine: 'whisper', running: true, provider: 'cpu', port: 43117 } } },
    },
    async (kelo) => {
      await click(kelo, 'tab-btn-speech');
      await kelo.tick(700);
      await kelo.evaluate(() => document.getElementById('card-local-model').scrollIntoView({ block: 'start' }));
      await kelo.screenshot('form-speech-local');
    },
  );
  await withForm(browser, { answers: { set_settings: { error: 'Unsupported hotkey: Ctrl+F13' } } }, async (kelo) => {
    await click(kelo, 'tab-btn-hotkeys');
    await settle(kelo);
    await kelo.screenshot('form-hotkeys');
    await click(kelo, 'checkbox-toggle');
    await kelo.tick(80);
    await settle(kelo);
    await kelo.screenshot('form-save-error');
  });
});

test('the page\'s own share of the start-up with an instant stub, median of 10', async () => {
  const runs = [];
  for (let run = 0; run < 10; run += 1) {
    await withForm(browser, { fakeClock: false }, async (kelo) => {
      runs.push(
        await kelo.evaluate(() => {
          const filled = performance.getEntriesByName('form filled')[0].startTime;
          const navigation = performance.getEntriesByType('navigation')[0];
          return {
            fromNavigation: filled,
            fromDocument: filled - navigation.responseEnd,
            fromContentLoaded: filled - navigation.domContentLoadedEventStart,
          };
        }),
      );
    });
  }
  const median = (key) => {
    const sorted = runs.map((r) => r[key]).sort((a, b) => a - b);
    return ((sorted[4] + sorted[5]) / 2).toFixed(1);
  };
  // A figure to report, not a limit: the machine is shared.
  console.log(
    `form filled: ${median('fromContentLoaded')} ms after the start-up began (content loaded), ` +
      `${median('fromDocument')} ms after the document arrived, ${median('fromNavigation')} ms after navigation (medians of 10)`,
  );
  assert.ok(runs.every((r) => Number.isFinite(r.fromContentLoaded)));
});
