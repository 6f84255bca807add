// The settings page shell: structure, tabs, select panels, the dialog, the status line, window
// controls, links, and the look at narrow width and with reduced motion.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, SRC_DIR, VERSION } from './harness/kelo-page.mjs';
import { withSettings } from './harness/settings-page.mjs';

const IDS = [
  'btn-window-minimize', 'btn-window-close',
  'tab-btn-general', 'tab-btn-speech', 'tab-btn-hotkeys', 'tab-btn-history', 'tab-btn-about', 'update-dot',
  'panel-general', 'panel-speech', 'panel-hotkeys', 'panel-history', 'panel-about',
  'checkbox-autostart', 'select-ui-lang', 'select-panel-ui-lang', 'checkbox-overlay-show-timer',
  'checkbox-automatic-update-checks', 'btn-check-updates',
  'card-mic-meter', 'btn-toggle-mic-meter', 'mic-meter-fill', 'mic-meter-peak', 'mic-vad-indicator', 'mic-vad-text',
  'select-audio-device', 'panel-select-audio-device',
  'radio-cloud', 'label-cloud', 'radio-local', 'label-local',
  'card-api-keys', 'select-provider', 'select-panel-provider',
  'custom-provider-url-group', 'input-custom-url', 'custom-provider-model-group', 'input-custom-model',
  'input-api-key', 'btn-toggle-key', 'link-get-key',
  'card-cloud-functions', 'checkbox-selection-edit-enabled', 'card-cloud-fallback', 'checkbox-cloud-fallback',
  'local-engine-section', 'card-local-model', 'select-local-engine', 'panel-select-local-engine', 'engine-health-chip',
  'gpu-acceleration-settings', 'group-whisper-models', 'model-cards-container', 'group-parakeet-models',
  'card-language', 'select-language', 'select-panel-language', 'card-streaming', 'checkbox-streaming',
  'card-vocabulary', 'textarea-dictionary',
  'input-hotkey', 'btn-reset-hotkey', 'checkbox-toggle', 'checkbox-sounds', 'sound-volume-group',
  'range-sound-volume', 'volume-value-label', 'sound-theme-group', 'select-sound-theme', 'select-panel-sound-theme',
  'btn-clear-history', 'input-history-search', 'btn-clear-history-search', 'btn-history-filter-all',
  'btn-history-filter-cloud', 'btn-history-filter-local', 'history-items-container', 'history-empty-text',
  'update-badge', 'update-badge-text', 'setting-log-speech-text', 'btn-copy-diagnostics',
  'footer-status-icon', 'footer-status-text', 'btn-save-settings',
  'custom-confirm-modal', 'confirm-modal-title', 'confirm-modal-message', 'confirm-modal-links',
  'btn-confirm-cancel', 'btn-confirm-ok',
];
const MODELS = ['tiny', 'base', 'small', 'medium', 'large-v3-turbo-q5_0', 'large-v3-turbo', 'parakeet-v3'];
const HIDDEN_AT_LOAD = [
  'update-dot', 'card-api-keys', 'custom-provider-url-group', 'custom-provider-model-group', 'card-cloud-functions',
  'card-cloud-fallback', 'local-engine-section', 'engine-health-chip', 'group-parakeet-models', 'card-streaming',
  'btn-clear-history-search', 'update-badge', 'confirm-modal-links',
];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const activeTab = () =>
  [...document.querySelectorAll('.nav-tab')].filter((t) => t.classList.contains('active')).map((t) => t.dataset.tab);

test('the page has every id, role and class the other parts use, and no inline code or style', async () => {
  await withSettings(browser, {}, async (kelo) => {
    const report = await kelo.evaluate((ids, models, hidden) => {
      const missing = ids.filter((id) => !document.getElementById(id));
      for (const model of models) {
        for (const prefix of ['action-', 'progress-', 'fill-', 'pct-']) {
          if (!document.getElementById(prefix + model)) missing.push(prefix + model);
        }
      }
      for (const gpu of ['cpu', 'cuda', 'directml']) {
        for (const prefix of ['action-gpu-', 'progress-gpu-', 'fill-gpu-', 'pct-gpu-']) {
          if (!document.getElementById(prefix + gpu)) missing.push(prefix + gpu);
        }
      }
      const inline = [...document.querySelectorAll('*')].filter(
        (e) => e.hasAttribute('style') || [...e.attributes].some((a) => a.name.startsWith('on')),
      );
      const selects = [...document.querySelectorAll('select.custom-select')];
      return {
        missing,
        inline: inline.map((e) => e.outerHTML.slice(0, 60)),
        inlineScripts: document.querySelectorAll('script:not([src])').length,
        title: document.title,
        description: document.querySelector('meta[name=description]').content,
        moduleScript: document.querySelector('script[type=module]').getAttribute('src'),
        selectsWrapped: selects.every((s) =>
          s.parentElement.classList.contains('select-wrap') &&
          s.parentElement.querySelector('.select-panel[role=listbox]')),
        selectCount: selects.length,
        tablist: [document.querySelector('nav').getAttribute('role'), document.querySelector('nav').getAttribute('aria-label')],
        tabs: [...document.querySelectorAll('.nav-tab')].map((t) => [t.getAttribute('role'), t.getAttribute('aria-controls')]),
        status: [document.querySelector('.footer-status').getAttribute('role'), document.querySelector('.footer-status').getAttribute('aria-live')],
        radios: [...document.querySelectorAll('input[name=transcription_mode]')].map((r) => [r.value, r.checked]),
        modelCards: [...document.querySelectorAll('.model-card[data-model]')].map((c) => c.dataset.model),
        gpuCards: [...document.querySelectorAll('.model-card[data-gpu]')].map((c) => [c.dataset.gpu, c.getAttribute('role'), c.hidden]),
        providers: [...document.querySelectorAll('#select-provider option')].map((o) => o.value),
        uiLanguages: [...document.querySelectorAll('#select-ui-lang option')].map((o) => `${o.value}:${o.textContent}`),
        saveShown: getComputedStyle(document.getElementById('btn-save-settings')).display !== 'none',
        volume: [document.getElementById('range-sound-volume').value, document.getElementById('volume-value-label').textContent],
        modal: document.getElementById('custom-confirm-modal').tagName,
      };
    }, IDS, MODELS, HIDDEN_AT_LOAD);
    assert.deepEqual(report.missing, []);
    // Hidden in the markup as served; the form shows the cards of the loaded mode afterwards.
    const markup = fs.readFileSync(path.join(SRC_DIR, 'index.html'), 'utf8');
    const hiddenInMarkup = (id) => /\bhidden\b/.test(new RegExp(`<[^>]*\\bid="${id}"[^>]*>`).exec(markup)?.[0] ?? '');
    assert.deepEqual(HIDDEN_AT_LOAD.filter((id) => !hiddenInMarkup(id)), []);
    assert.deepEqual(report.inline, []);
    assert.equal(report.inlineScripts, 0);
    assert.equal(report.title, 'Настройки Kelo');
    assert.equal(report.description, 'Настройка параметров голосового ввода Kelo');
    assert.equal(report.moduleScript, 'main.js');
    assert.equal(report.selectsWrapped, true);
    assert.equal(report.selectCount, 6);
    assert.deepEqual(report.tablist, ['tablist', 'Категории настроек']);
    assert.deepEqual(report.tabs, ['general', 'speech', 'hotkeys', 'history', 'about'].map((t) => ['tab', `panel-${t}`]));
    assert.deepEqual(report.status, ['status', 'polite']);
    assert.deepEqual(report.radios, [['cloud', true], ['local', false]]);
    assert.deepEqual(report.modelCards, MODELS);
    // The settings loaded name the Whisper engine, which runs on the CPU only.
    assert.deepEqual(report.gpuCards, [['cpu', 'radio', false], ['cuda', 'radio', true], ['directml', 'radio', true]]);
    assert.deepEqual(report.providers, ['gemini', 'openai', 'groq', 'huggingface', 'custom']);
    assert.deepEqual(report.uiLanguages, ['ru:Русский', 'en:English', 'de:Deutsch', 'es:Español', 'fr:Français',
      'it:Italiano', 'zh:中文', 'pt:Português', 'tr:Türkçe']);
    assert.equal(report.saveShown, false);
    assert.deepEqual(report.volume, ['80', '80%']);
    assert.equal(report.modal, 'DIALOG');
    const selectable = await kelo.evaluate(() => {
      const entry = document.createElement('div');
      entry.className = 'history-item-text';
      document.getElementById('history-items-container').append(entry);
      const of = (el) => getComputedStyle(el).userSelect;
      return [of(document.querySelector('.card-title')), of(document.querySelector('.card-desc')),
        of(document.querySelector('.field-label')), of(document.getElementById('input-api-key')),
        of(document.getElementById('textarea-dictionary')), of(entry)];
    });
    assert.deepEqual(selectable, ['none', 'none', 'none', 'text', 'text', 'text']);
    const styles = await kelo.evaluate(() => [...document.styleSheets].map((s) => new URL(s.href).search));
    assert.deepEqual(styles, [`?v=${VERSION}`]);
  });
});

test('tabs: click, arrows with wrap-around, Home, End, a hidden tab skipped, one tab stop', async () => {
  await withSettings(browser, {}, async (kelo) => {
    const { page } = kelo;
    await page.click('#tab-btn-speech');
    assert.deepEqual(await kelo.evaluate(activeTab), ['speech']);
    const panels = () => [...document.querySelectorAll('.tab-panel')].filter((p) => !p.hidden).map((p) => p.id);
    assert.deepEqual(await kelo.evaluate(panels), ['panel-speech']);
    assert.equal(await kelo.evaluate(() => getComputedStyle(document.getElementById('panel-speech')).display), 'flex');

    const steps = [
      ['ArrowDown', 'hotkeys'], ['ArrowRight', 'history'], ['ArrowDown', 'about'], ['ArrowDown', 'general'],
      ['ArrowUp', 'about'], ['ArrowLeft', 'history'], ['Home', 'general'], ['End', 'about'], ['ArrowRight', 'general'],
    ];
    for (const [key, expected] of steps) {
      await page.keyboard.press(key);
      const state = await kelo.evaluate(() => ({
        active: [...document.querySelectorAll('.nav-tab.active')].map((t) => t.dataset.tab),
        focused: document.activeElement.dataset.tab,
        stops: [...document.querySelectorAll('.nav-tab')].filter((t) => t.tabIndex === 0).map((t) => t.dataset.tab),
        selected: [...document.querySelectorAll('.nav-tab[aria-selected=true]')].map((t) => t.dataset.tab),
      }));
      assert.deepEqual(state, { active: [expected], focused: expected, stops: [expected], selected: [expected] }, key);
    }
    await kelo.evaluate(() => { document.getElementById('tab-btn-hotkeys').hidden = true; });
    await page.click('#tab-btn-speech');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await kelo.evaluate(activeTab), ['history']);
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await kelo.evaluate(activeTab), ['speech']);
    await page.keyboard.press('x');
    assert.deepEqual(await kelo.evaluate(activeTab), ['speech']);
  });
});

test('select panels: keyboard marks, Escape, one panel open, the current value fires no change', async () => {
  await withSettings(browser, {}, async (kelo) => {
    const { page } = kelo;
    await kelo.evaluate(() => {
      window.__changes = [];
      for (const s of document.querySelectorAll('select')) s.addEventListener('change', () => window.__changes.push(`${s.id}=${s.value}`));
    });
    const panel = () => ({
      open: [...document.querySelectorAll('.select-panel.open')].map((p) => p.id),
      marked: [...document.querySelectorAll('.select-panel-item.is-focused')].map((i) => i.dataset.value),
      expanded: document.getElementById('select-ui-lang').getAttribute('aria-expanded'),
      focus: document.activeElement.id,
    });
    await page.focus('#select-ui-lang');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await kelo.evaluate(panel), { open: ['select-panel-ui-lang'], marked: ['ru'], expanded: 'true', focus: 'select-ui-lang' });
    await page.keyboard.press('ArrowUp');
    assert.deepEqual((await kelo.evaluate(panel)).marked, ['tr'], 'wraps to the last');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual((await kelo.evaluate(panel)).marked, ['en']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await kelo.evaluate(panel), { open: [], marked: ['en'], expanded: 'false', focus: 'select-ui-lang' });
    assert.equal(await kelo.evaluate(() => document.getElementById('select-ui-lang').value), 'ru', 'nothing picked');

    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    assert.equal(await kelo.evaluate(() => document.getElementById('select-ui-lang').value), 'de', 'Enter picks the mark');
    assert.deepEqual(await kelo.evaluate(() => window.__changes), ['select-ui-lang=de']);
    assert.deepEqual((await kelo.evaluate(panel)).open, []);

    // Opening a panel closes the other; picking the current value only closes.
    await page.click('#tab-btn-hotkeys');
    await page.click('#select-sound-theme');
    await page.click('#tab-btn-general');
    await page.click('#select-ui-lang');
    assert.deepEqual((await kelo.evaluate(panel)).open, ['select-panel-ui-lang']);
    await page.click('#select-panel-ui-lang .select-panel-item[data-value="de"]');
    assert.deepEqual(await kelo.evaluate(() => window.__changes), ['select-ui-lang=de']);
    const selected = await kelo.evaluate(() =>
      [...document.querySelectorAll('#select-panel-ui-lang .is-selected')].map((i) => i.dataset.value));
    assert.deepEqual(selected, ['de']);

    // A press outside every select closes; a label opens its select's panel.
    await page.click('#select-ui-lang');
    await page.mouse.click(700, 520);
    assert.deepEqual((await kelo.evaluate(panel)).open, []);
    await page.click('#tab-btn-speech');
    await page.click('label[for="select-audio-device"]');
    assert.deepEqual((await kelo.evaluate(panel)).open, ['panel-select-audio-device']);
    await page.click('#panel-select-audio-device .select-panel-item[data-value="default"]');
    assert.deepEqual((await kelo.evaluate(panel)).open, []);
    assert.deepEqual(await kelo.evaluate(() => window.__changes), ['select-ui-lang=de']);
  });
});

// Opens the dialog from the page and keeps its outcome in window.__answers[name].
function openDialog(kelo, name, links = []) {
  return kelo.evaluate(async (n, l) => {
    const { showConfirm } = await import('/dialog.js');
    window.__answers = window.__answers || {};
    window.__settled = window.__settled || {};
    window.__settled[n] = 0;
    showConfirm(`Title ${n}`, `Message ${n}`, 'Yes', 'No', l).then((value) => {
      window.__answers[n] = value;
      window.__settled[n] += 1;
    });
  }, name, links);
}
const dialogState = () => ({
  open: document.getElementById('custom-confirm-modal').open,
  active: document.getElementById('custom-confirm-modal').classList.contains('active'),
  title: document.getElementById('confirm-modal-title').textContent,
  answers: window.__answers,
  settled: window.__settled,
});

test('dialog: Escape answers false after 200 ms; two clicks settle once', async () => {
  await withSettings(browser, { storage: { kelo_ui_lang: 'en' } }, async (kelo) => {
    await openDialog(kelo, 'a');
    await kelo.tick(20);
    assert.deepEqual(await kelo.evaluate(dialogState), { open: true, active: true, title: 'Title a', answers: {}, settled: { a: 0 } });
    await kelo.page.keyboard.press('Escape');
    await kelo.tick(199);
    const pending = await kelo.evaluate(dialogState);
    assert.equal(pending.open, true);
    assert.equal(pending.active, false);
    assert.deepEqual(pending.answers, {});
    await kelo.tick(1);
    assert.deepEqual(await kelo.evaluate(dialogState), { open: false, active: false, title: 'Title a', answers: { a: false }, settled: { a: 1 } });

    await openDialog(kelo, 'b');
    await kelo.tick(20);
    await kelo.page.click('#btn-confirm-ok');
    await kelo.page.click('#btn-confirm-ok', { delay: 0 }).catch(() => {});
    await kelo.page.click('#btn-confirm-cancel').catch(() => {});
    await kelo.tick(250);
    const state = await kelo.evaluate(dialogState);
    assert.deepEqual([state.open, state.answers.b, state.settled.b], [false, true, 1]);
  });
});

test('dialog: one reopened within 200 ms stays open and answers for itself; a new one settles the old as false', async () => {
  await withSettings(browser, { storage: { kelo_ui_lang: 'en' } }, async (kelo) => {
    await openDialog(kelo, 'first');
    await kelo.tick(20);
    await kelo.page.click('#btn-confirm-ok');
    await kelo.tick(100);
    await openDialog(kelo, 'second');
    await kelo.tick(150);
    let state = await kelo.evaluate(dialogState);
    assert.deepEqual([state.open, state.active, state.title], [true, true, 'Title second']);
    assert.deepEqual(state.answers, { first: true });
    await kelo.tick(500);
    assert.equal((await kelo.evaluate(dialogState)).open, true, 'still open long after');
    await kelo.page.click('#btn-confirm-cancel');
    await kelo.tick(200);
    state = await kelo.evaluate(dialogState);
    assert.deepEqual([state.open, state.answers.second, state.settled.second], [false, false, 1]);

    // A question replaced by a newer one is answered false; the newer stays.
    await openDialog(kelo, 'stale');
    await kelo.tick(20);
    await openDialog(kelo, 'fresh');
    await kelo.tick(300);
    state = await kelo.evaluate(dialogState);
    assert.deepEqual([state.open, state.title, state.answers.stale, state.answers.fresh], [true, 'Title fresh', false, undefined]);
    await kelo.page.click('#btn-confirm-ok');
    await kelo.tick(200);
    state = await kelo.evaluate(dialogState);
    assert.deepEqual([state.answers.stale, state.answers.fresh, state.settled.stale, state.settled.fresh], [false, true, 1, 1]);
  });
});

test('dialog: links after the prefix, separated by a bullet, open in the browser and leave the dialog open', async () => {
  await withSettings(browser, { storage: { kelo_ui_lang: 'en' } }, async (kelo) => {
    const links = [{ label: 'CUDA licence', url: 'https://licences.example/cuda' }, { label: 'cuDNN licence', url: 'https://licences.example/cudnn' }];
    await openDialog(kelo, 'terms', links);
    await kelo.tick(20);
    const area = await kelo.evaluate(() => {
      const el = document.getElementById('confirm-modal-links');
      return { hidden: el.hidden, parts: [...el.children].map((c) => `${c.className}:${c.textContent}`) };
    });
    assert.deepEqual(area, {
      hidden: false,
      parts: ['modal-links-prefix:Licence terms:', 'modal-link-button:CUDA licence', 'modal-links-sep:•', 'modal-link-button:cuDNN licence'],
    });
    await kelo.screenshot('settings-dialog-en');
    await kelo.page.click('.modal-link-button:last-of-type');
    assert.deepEqual((await kelo.calls('open_url')).map((c) => c.args), [{ url: 'https://licences.example/cudnn' }]);
    assert.equal((await kelo.evaluate(dialogState)).open, true);
    await kelo.page.click('#btn-confirm-ok');
    await kelo.tick(200);
    assert.equal(await kelo.evaluate(() => document.getElementById('confirm-modal-links').hidden), true);

    await openDialog(kelo, 'plain');
    await kelo.tick(20);
    assert.equal(await kelo.evaluate(() => document.getElementById('confirm-modal-links').hidden), true);
    await kelo.page.keyboard.press('Escape');
    await kelo.tick(200);
    const missing = await kelo.evaluate(async () => {
      document.getElementById('custom-confirm-modal').remove();
      const { showConfirm } = await import('/dialog.js');
      return showConfirm('t', 'm', 'y', 'n');
    });
    assert.equal(missing, false);
  });
});

test('status line: one state at a time with its colour and icon', async () => {
  await withSettings(browser, {}, async (kelo) => {
    const show = (args) => kelo.evaluate(async (a) => {
      const { showStatus } = await import('/status.js');
      showStatus(...a);
      const status = document.querySelector('.footer-status');
      const colourOf = (value) => {
        const probe = document.createElement('span');
        probe.style.color = value;
        document.body.append(probe);
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return colour;
      };
      const expected = { error: '--status-error', modified: '--status-modified', success: '--text-secondary' };
      const state = ['success', 'modified', 'error'].filter((c) => status.classList.contains(c));
      return {
        classes: state,
        text: document.getElementById('footer-status-text').textContent,
        colourMatches: getComputedStyle(status).color === colourOf(`var(${expected[state[0]]})`),
        icon: document.getElementById('footer-status-icon').querySelectorAll('svg').length,
      };
    }, args);
    assert.deepEqual(await show(['Failed: x', true, true]), { classes: ['error'], text: 'Failed: x', colourMatches: true, icon: 1 });
    assert.deepEqual(await show(['Unsaved', false, true]), { classes: ['modified'], text: 'Unsaved', colourMatches: true, icon: 1 });
    assert.deepEqual(await show(['Saved']), { classes: ['success'], text: 'Saved', colourMatches: true, icon: 1 });
  });
});

test('window buttons, the header drag, links and the log function reach their commands', async () => {
  // The local link scrolls the content to its panel, smoothly unless motion is reduced: a click
  // aimed at the web link while that scroll runs lands on the switch below it.
  await withSettings(browser, { reducedMotion: true }, async (kelo) => {
    const { page } = kelo;
    await page.click('.brand-name');
    const box = await (await page.$('.app-header')).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    assert.equal((await kelo.calls('start_dragging_command')).length, 2, 'the text and the empty header drag');
    await page.click('#btn-window-minimize');
    await page.click('#btn-window-close');
    await page.click('#btn-window-minimize', { button: 'right' });
    assert.equal((await kelo.calls('start_dragging_command')).length, 2, 'buttons and other mouse buttons do not drag');
    assert.equal((await kelo.calls('minimize_window')).length, 1);
    assert.equal((await kelo.calls('close_window')).length, 1);

    await kelo.evaluate(() => {
      const card = document.querySelector('#panel-general .card-desc');
      const link = document.createElement('a');
      link.id = 'web-link';
      link.href = 'https://docs.example/kelo?a=1';
      link.textContent = 'docs';
      const local = document.createElement('a');
      local.id = 'local-link';
      local.href = '#panel-general';
      local.textContent = 'here';
      card.append(' ', link, ' ', local);
    });
    const before = page.url();
    await page.click('#web-link');
    await page.click('#local-link');
    assert.deepEqual((await kelo.calls('open_url')).map((c) => c.args), [{ url: 'https://docs.example/kelo?a=1' }]);
    assert.equal(page.url().split('#')[0], before.split('#')[0], 'the window never leaves the page');

    await kelo.setAnswer('open_url', { error: 'Failed to open URL: no browser' });
    await page.click('#web-link');
    await kelo.waitFor(() => window.__keloTest.calls.filter((c) => c.cmd === 'open_url' && c.settled).length === 2);
    assert.ok(kelo.consoleErrors.some((t) => t.startsWith('Failed to open URL:')));

    await kelo.evaluate(() => window.logEvent('warn', 'Page', 'hello'));
    assert.deepEqual((await kelo.calls('log_frontend_event')).map((c) => c.args),
      [{ level: 'warn', tag: 'Page', session: null, message: 'hello' }]);
  });
});

test('at 680 px the tabs form a row above the content', async () => {
  await withSettings(browser, { viewport: { width: 680, height: 550 }, storage: { kelo_ui_lang: 'en' } }, async (kelo) => {
    const layout = await kelo.evaluate(() => {
      const nav = document.querySelector('.settings-nav').getBoundingClientRect();
      const content = document.querySelector('.settings-content');
      const tabs = [...document.querySelectorAll('.nav-tab')].map((t) => t.getBoundingClientRect());
      return {
        navBottom: nav.bottom,
        contentTop: content.getBoundingClientRect().top,
        navWidth: nav.width,
        oneRow: tabs.every((t) => Math.abs(t.top - tabs[0].top) < 1),
        titleShown: getComputedStyle(document.querySelector('.nav-title')).display !== 'none',
        padding: getComputedStyle(content).paddingTop,
        border: getComputedStyle(document.querySelector('.settings-nav')).borderRightStyle,
      };
    });
    assert.ok(layout.navBottom <= layout.contentTop + 1);
    assert.ok(layout.navWidth >= 676);
    assert.deepEqual([layout.oneRow, layout.titleShown, layout.padding, layout.border], [true, false, '16px', 'none']);
    await kelo.screenshot('settings-680-en');
  });
  await withSettings(browser, { storage: { kelo_ui_lang: 'en' } }, async (kelo) => {
    assert.equal(await kelo.evaluate(() => document.querySelector('.settings-nav').getBoundingClientRect().width), 230);
  });
});

test('with reduced motion nothing animates', async () => {
  const durations = () => {
    const parse = (text) => Math.max(...text.split(',').map((t) => parseFloat(t) * (t.trim().endsWith('ms') ? 1 : 1000)));
    const panel = document.getElementById('panel-general');
    const tab = document.querySelector('.nav-tab');
    document.getElementById('select-ui-lang').focus();
    return {
      tabTransition: parse(getComputedStyle(tab).transitionDuration),
      panelAnimation: parse(getComputedStyle(panel).animationDuration),
      dialog: parse(getComputedStyle(document.getElementById('custom-confirm-modal')).transitionDuration),
      scroll: getComputedStyle(document.querySelector('.settings-content')).scrollBehavior,
    };
  };
  await withSettings(browser, { reducedMotion: true }, async (kelo) => {
    await kelo.page.click('#select-ui-lang');
    const reduced = await kelo.evaluate(durations);
    assert.ok(reduced.tabTransition <= 0.01 && reduced.panelAnimation <= 0.01 && reduced.dialog <= 0.01, JSON.stringify(reduced));
    assert.equal(reduced.scroll, 'auto');
    assert.equal(await kelo.evaluate(() => getComputedStyle(document.querySelector('.select-panel.open')).animationName), 'none');
  });
  await withSettings(browser, {}, async (kelo) => {
    const normal = await kelo.evaluate(durations);
    assert.deepEqual([normal.tabTransition, normal.panelAnimation, normal.dialog], [250, 160, 200]);
  });
});
