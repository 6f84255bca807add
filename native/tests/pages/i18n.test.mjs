// Interface texts in nine languages and the choice of language at start-up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser, SRC_DIR, VERSION } from './harness/kelo-page.mjs';
import { withSettings, settingsView } from './harness/settings-page.mjs';

const LANGUAGES = ['ru', 'en', 'de', 'es', 'fr', 'it', 'zh', 'pt', 'tr'];
const dict = {};
for (const code of LANGUAGES) {
  dict[code] = (await import(pathToFileURL(path.join(SRC_DIR, 'i18n', `${code}.js`)).href)).default;
}
const placeholders = (text) => (text.match(/\{[a-z_]+\}/g) || []).sort();

// Texts that stay the same in every language: names, the version, and international symbols.
const SAME_IN_EVERY_LANGUAGE = new Set([
  'Whisper',
  'Parakeet',
  'Whisper (OpenAI)',
  'Parakeet (NVIDIA)',
  'Zen',
  'Rhodes',
  'Sci-Fi',
  'OK',
  'ms',
  's',
  'v__KELO_VERSION__',
]);

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('the nine maps share 195 keys and, per key, the same placeholders', () => {
  const keys = Object.keys(dict.ru).sort();
  assert.equal(keys.length, 195);
  for (const code of LANGUAGES) {
    assert.deepEqual(Object.keys(dict[code]).sort(), keys, `keys of ${code}`);
    for (const key of keys) {
      assert.equal(typeof dict[code][key], 'string', `${code}.${key}`);
      assert.notEqual(dict[code][key].trim(), '', `${code}.${key} is empty`);
      assert.deepEqual(placeholders(dict[code][key]), placeholders(dict.en[key]), `placeholders of ${code}.${key}`);
    }
  }
});

test('no text of the seven other languages is the English one, names aside', () => {
  const same = [];
  for (const code of ['de', 'es', 'fr', 'it', 'zh', 'pt', 'tr']) {
    for (const [key, text] of Object.entries(dict[code])) {
      if (text === dict.en[key] && !SAME_IN_EVERY_LANGUAGE.has(text)) same.push(`${code}.${key}: ${text}`);
    }
  }
  assert.deepEqual(same, []);
});

test('telling texts, separators and our own identity', () => {
  assert.equal(dict.en.update_available_pattern, 'Kelo v{version} is available.');
  assert.equal(dict.ru.update_available_pattern, 'Доступна Kelo v{version}.');
  assert.equal(dict.pt.update_available_pattern, 'A versão {version} da Kelo está disponível.');
  assert.equal(dict.de.tab_about, 'Über Kelo');
  assert.equal(dict.ru.model_meta_small, '~465 МБ — точная для русского');
  assert.equal(dict.en.engine_health_whisper_running, 'Whisper: server running ({provider}, port {port})');
  for (const code of LANGUAGES) {
    const text = dict[code].status_save_error;
    if (code === 'fr') assert.ok(text.endsWith(' : '), code);
    else assert.ok(text.endsWith(': ') && !text.endsWith(' : '), `${code}: "${text}"`);
    // Failures the status line names in a sentence of its own, the cause left to the log.
    for (const key of ['status_load_failed', 'status_save_failed', 'mic_start_failed', 'model_delete_failed_pattern', 'diagnostics_copy_failed']) {
      assert.match(dict[code][key], /[.。]$/, `${code}.${key} is a whole sentence`);
    }
    assert.equal(dict[code].about_version, 'v__KELO_VERSION__', `${code}.about_version`);
    assert.doesNotMatch(dict[code].update_checks_desc, /github|gitlab/i, `${code}.update_checks_desc`);
  }
  assert.equal(dict.en.update_checks_desc,
    'Kelo contacts the update server only when you check manually or enable automatic checks.');
  assert.doesNotMatch(dict.ru.vocab_placeholder, /Кело/);
});

test('every marked element of the page names a key of the table', () => {
  const html = fs.readFileSync(path.join(SRC_DIR, 'index.html'), 'utf8');
  const marked = [...html.matchAll(/data-i18n(?:-title|-aria)?="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(marked.length > 100);
  for (const key of marked) assert.ok(key in dict.ru, key);
});

test('"Edit selected text" says in every language what Kelo reads, and sends no keys', async () => {
  for (const code of LANGUAGES) {
    const text = dict[code].copy_context_desc;
    assert.doesNotMatch(text, /(Ctrl|Strg)\s*\+\s*C/i, code);
    assert.match(text, /X11/, `${code}: the primary selection of the focused program`);
  }
  await withSettings(browser, {}, async (kelo) => {
    assert.equal(
      await kelo.evaluate(() => document.querySelector('[data-i18n=copy_context_desc]').textContent),
      dict.ru.copy_context_desc,
    );
  });
});

test('the window title, the tooltips and the screen-reader names follow the interface language', async () => {
  const entry = { text: 'Hallo', timestamp_ms: Date.UTC(2026, 2, 2, 9, 0, 0), mode: 'cloud' };
  await withSettings(browser, { answers: { get_history: { value: [entry] } } }, async (kelo) => {
    const read = () => {
      const named = (selector) => {
        const element = document.querySelector(selector);
        return [element.title, element.getAttribute('aria-label')];
      };
      return {
        title: document.title,
        nav: named('nav.settings-nav'),
        minimize: named('#btn-window-minimize'),
        close: named('#btn-window-close'),
        key: named('#btn-toggle-key'),
        search: named('#btn-clear-history-search'),
        copy: named('#history-items-container .btn-copy-history'),
        groups: [...document.querySelectorAll('[role=radiogroup], [role=group]')].map((group) => group.getAttribute('aria-label')),
      };
    };
    for (const code of ['en', 'de', 'zh', 'tr', 'ru']) {
      await kelo.page.click('#tab-btn-general');
      await kelo.page.click('#select-ui-lang');
      await kelo.page.click(`#select-panel-ui-lang .select-panel-item[data-value="${code}"]`);
      // The history list is drawn in the language current when the tab opens.
      await kelo.page.click('#tab-btn-history');
      await kelo.waitFor(() => document.querySelector('#history-items-container .btn-copy-history'), null, { message: 'history' });
      const both = (key) => [dict[code][key], dict[code][key]];
      assert.deepEqual(await kelo.evaluate(read), {
        title: dict[code].window_title,
        nav: both('nav_label'),
        minimize: both('window_minimize'),
        close: both('window_close'),
        key: both('api_key_toggle'),
        search: both('history_search_clear'),
        copy: both('history_copy'),
        groups: ['gpu_accel_group_label', 'model_group_label', 'parakeet_group_label', 'history_filters_label'].map(
          (key) => dict[code][key],
        ),
      }, code);
    }
  });
  assert.equal(dict.ru.window_title, 'Настройки Kelo');
  assert.equal(dict.ru.nav_label, 'Категории настроек');
  for (const code of LANGUAGES.filter((c) => c !== 'ru')) {
    assert.doesNotMatch(dict[code].window_title + dict[code].nav_label, /[а-я]/i, `${code} is not Russian`);
  }
});

// Start-up language: [name, storage, browser language, get_settings answer, expected language,
// expected set_ui_language argument or null].
const STARTUP_CASES = [
  ['stored value wins over the settings', { kelo_ui_lang: 'it' }, 'en-US', { value: settingsView({ ui_language: 'ru' }) }, 'it', 'it'],
  ['stored equal to the settings sends nothing', { kelo_ui_lang: 'tr' }, 'en-US', { value: settingsView({ ui_language: 'tr' }) }, 'tr', null],
  ['legacy key read when the current one is absent', { 'ui-language': 'fr' }, 'en-US', { value: settingsView({ ui_language: 'ru' }) }, 'fr', 'fr'],
  ['an invalid stored value does not fall through to the legacy key', { kelo_ui_lang: 'ja', 'ui-language': 'fr' }, 'en-US', { value: settingsView({ ui_language: 'de' }) }, 'de', null],
  ['nothing stored: the settings decide', {}, 'de-DE', { value: settingsView({ ui_language: 'ru' }) }, 'ru', null],
  ['settings unreadable, browser language unknown: English', {}, 'ja-JP', { error: 'Failed to read settings: broken' }, 'en', null],
  ['settings unreadable, browser language known', {}, 'pt_BR', { error: 'Failed to read settings: broken' }, 'pt', null],
  ['settings unreadable, stored value kept', { kelo_ui_lang: 'zh' }, 'de-DE', { error: 'nope' }, 'zh', null],
  ['settings with an unknown language follow the browser', {}, 'es-MX', { value: settingsView({ ui_language: 'xx' }) }, 'es', 'es'],
];

for (const [name, storage, language, answer, expected, migrated] of STARTUP_CASES) {
  test(`start-up language: ${name}`, async () => {
    await withSettings(browser, { storage, language, answers: { get_settings: answer } }, async (kelo) => {
      const state = await kelo.evaluate(() => ({
        lang: document.documentElement.lang,
        tab: document.querySelector('#tab-btn-general span').textContent,
        select: document.getElementById('select-ui-lang').value,
        stored: localStorage.getItem('kelo_ui_lang'),
        legacy: localStorage.getItem('ui-language'),
      }));
      assert.deepEqual(state, {
        lang: expected,
        tab: dict[expected].tab_general,
        select: expected,
        stored: expected,
        legacy: expected,
      });
      const calls = await kelo.calls('set_ui_language');
      assert.deepEqual(calls.map((c) => c.args), migrated ? [{ uiLanguage: migrated }] : []);
      // The start-up asks once; only when that failed does the form's load ask again.
      const asks = Object.prototype.hasOwnProperty.call(answer, 'error') ? 2 : 1;
      await kelo.waitFor((n) => window.__keloTest.calls.filter((c) => c.cmd === 'get_settings').length >= n, asks);
      assert.equal((await kelo.calls('get_settings')).length, asks);
    });
  });
}

test('the provisional language shows before the native side answers', async () => {
  const options = {
    language: 'de-AT',
    answers: { get_settings: { hold: true } },
    waitForStartup: false,
  };
  await withSettings(browser, options, async (kelo) => {
    await kelo.waitFor(() => window.__keloTest.heldCount('get_settings') === 1, null, { message: 'get_settings' });
    assert.equal(await kelo.evaluate(() => document.documentElement.lang), 'de');
    assert.equal(await kelo.evaluate(() => document.querySelector('#tab-btn-speech span').textContent), dict.de.tab_speech);
    await kelo.release('get_settings', { value: settingsView({ ui_language: 'en' }) });
    await kelo.waitFor(() => document.documentElement.lang === 'en', null, { message: 'English' });
    assert.equal(await kelo.evaluate(() => localStorage.getItem('kelo_ui_lang')), 'en');
    assert.deepEqual(await kelo.calls('set_ui_language'), []);
  });
});

test('choosing a language stores it, translates the page and the panels, and tells the native side', async () => {
  await withSettings(browser, { answers: { set_ui_language: { error: 'Unsupported ui_language: zh' } } }, async (kelo) => {
    await kelo.page.click('#select-ui-lang');
    await kelo.page.click('#select-panel-ui-lang .select-panel-item[data-value="zh"]');
    const state = await kelo.evaluate(() => ({
      lang: document.documentElement.lang,
      stored: [localStorage.getItem('kelo_ui_lang'), localStorage.getItem('ui-language')],
      themes: [...document.querySelectorAll('#select-panel-sound-theme .select-panel-item-name')].map((e) => e.textContent),
      search: document.getElementById('input-history-search').placeholder,
      reset: document.getElementById('btn-reset-hotkey').title,
      langLabel: document.getElementById('select-ui-lang').getAttribute('aria-label'),
      version: document.querySelector('.about-version').textContent,
      stylesheet: document.querySelector('link[rel=stylesheet]').getAttribute('href'),
    }));
    assert.deepEqual(state, {
      lang: 'zh',
      stored: ['zh', 'zh'],
      themes: ['禅意', '电钢琴', '科幻', '铃声'],
      search: dict.zh.history_search_placeholder,
      reset: dict.zh.hotkey_reset_title,
      langLabel: dict.zh.general_ui_lang_title,
      version: `v${VERSION}`,
      stylesheet: `style.css?v=${VERSION}`,
    });
    await kelo.waitFor(() => window.__keloTest.calls.some((c) => c.cmd === 'set_ui_language' && c.settled));
    assert.deepEqual((await kelo.calls('set_ui_language')).map((c) => c.args), [{ uiLanguage: 'zh' }]);
    assert.ok(kelo.consoleErrors.some((t) => t.includes('Failed to persist interface language')));
    assert.equal(await kelo.evaluate(() => document.documentElement.lang), 'zh', 'the page stays in the new language');
    await kelo.evaluate(() => {
      document.activeElement.blur();
      document.querySelector('.settings-content').scrollTo({ top: 0, behavior: 'instant' });
    });
    await kelo.screenshot('settings-general-zh');
  });
});

test('lookup: current language, Russian, then the key; every occurrence of a placeholder', async () => {
  await withSettings(browser, { storage: { kelo_ui_lang: 'en' } }, async (kelo) => {
    const results = await kelo.evaluate(async () => {
      const i18n = await import('/i18n.js');
      i18n.i18nDict.ru.__only_ru = 'только {x}';
      i18n.i18nDict.en.__twice = '{n} of {n}, {missing}';
      return [
        i18n.getTranslation('model_downloading_pattern', { model: 'base' }),
        i18n.getTranslation('__only_ru', { x: 1 }),
        i18n.getTranslation('no_such_key'),
        i18n.getTranslation('__twice', { n: 3 }),
        i18n.getTranslation('toString'),
      ];
    });
    assert.deepEqual(results, [
      "Starting download for model 'base'...",
      'только 1',
      'no_such_key',
      '3 of 3, {missing}',
      'toString',
    ]);
  });
});

for (const code of ['ru', 'en']) {
  test(`screenshots of every tab in ${code}`, async () => {
    await withSettings(browser, { storage: { kelo_ui_lang: code } }, async (kelo) => {
      for (const tab of ['general', 'speech', 'hotkeys', 'history', 'about']) {
        await kelo.page.click(`#tab-btn-${tab}`);
        await kelo.tick(300);
        assert.equal(await kelo.evaluate((t) => !document.getElementById(`panel-${t}`).hidden, tab), true);
        await kelo.screenshot(`settings-${tab}-${code}`);
      }
    });
  });
}
