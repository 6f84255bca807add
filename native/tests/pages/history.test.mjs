// The History tab: filters and search, badges and durations, times in the interface language, the
// copy mark, reloads on "history-updated" from any tab and after clearing, entries kept as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, DEFAULT_NOW } from './harness/kelo-page.mjs';
import { withSettings } from './harness/settings-page.mjs';

const EN = { kelo_ui_lang: 'en' };
const HOSTILE = '<img src=x onerror="window.__owned=1">';

const ENTRIES = [
  { text: 'Alpha ABC whisper', timestamp_ms: DEFAULT_NOW, mode: 'local', engine: 'whisper', processing_ms: 850 },
  { text: 'beta abc cloud', timestamp_ms: DEFAULT_NOW - 60000, mode: 'cloud' },
  { text: 'gamma aBc fallback', timestamp_ms: DEFAULT_NOW - 120000, mode: 'local (cloud fallback)', engine: 'parakeet', processing_ms: 1234 },
  { text: 'delta', timestamp_ms: DEFAULT_NOW - 180000, mode: 'local', engine: 'whisper', processing_ms: 9960 },
  { text: 'epsilon', timestamp_ms: DEFAULT_NOW - 240000, mode: 'cloud', engine: 'whisper', processing_ms: 12600 },
  { text: 'zeta', timestamp_ms: DEFAULT_NOW - 300000, mode: 'local', engine: 'whisper', processing_ms: 0 },
  { text: 'eta', timestamp_ms: DEFAULT_NOW - 360000, mode: 'local', engine: 'other' },
  { text: HOSTILE, timestamp_ms: DEFAULT_NOW - 420000, mode: 'local' },
];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const items = () => [...document.querySelectorAll('#history-items-container .history-item')].map((item) => ({
  text: item.querySelector('.history-item-text').textContent,
  badge: item.querySelector('.badge-local, .badge-cloud')?.className + ':' + item.querySelector('.badge-local, .badge-cloud')?.textContent,
  duration: item.querySelector('.history-item-duration')?.textContent ?? null,
  time: item.querySelector('.history-item-time').textContent,
}));
const texts = async (kelo) => (await kelo.evaluate(items)).map((item) => item.text);
const emptyShown = () => !document.getElementById('history-empty-text').hidden;

async function openHistory(kelo) {
  await kelo.page.emulateTimezone('UTC');
  await kelo.page.click('#tab-btn-history');
  await kelo.waitFor(() => document.querySelectorAll('.history-item').length > 0 ||
    !document.getElementById('history-empty-text').hidden, null, { message: 'history' });
}

test('entries: badges, durations, times and hostile text; filters and search', async () => {
  await withSettings(browser, { storage: EN, answers: { get_history: { value: ENTRIES } } }, async (kelo) => {
    await openHistory(kelo);
    const shown = await kelo.evaluate(items);
    assert.deepEqual(shown.map((item) => [item.badge, item.duration]), [
      ['badge-local:Whisper', '850 ms'],
      ['badge-cloud:Cloud', null],
      ['badge-local:Parakeet', '1.2 s'],
      ['badge-local:Whisper', '10 s'],
      ['badge-local:Whisper', '13 s'],
      ['badge-local:Whisper', null],
      ['badge-local:Local', null],
      ['badge-local:Local', null],
    ]);
    assert.match(shown[0].time, /^Mar 2, 09:30:00/);
    assert.equal(shown[7].text, HOSTILE);
    assert.equal(await kelo.evaluate(() => document.querySelectorAll('img').length + (window.__owned ? 1 : 0)), 0);
    assert.equal(await kelo.evaluate(() => document.querySelector('.btn-copy-history').title), 'Copy to clipboard');
    assert.equal(await kelo.evaluate(emptyShown), false);
    await kelo.screenshot('history');

    const filter = (name) => kelo.page.click(`#btn-history-filter-${name}`);
    const search = async (text) => {
      await kelo.page.click('#input-history-search', { clickCount: 3 });
      if (text) await kelo.page.type('#input-history-search', text);
      else await kelo.page.keyboard.press('Backspace');
    };
    const asked = (await kelo.calls('get_history')).length;
    const cases = [
      ['local', null, ['Alpha ABC whisper', 'gamma aBc fallback', 'delta', 'zeta', 'eta', HOSTILE]],
      ['local', 'abc', ['Alpha ABC whisper', 'gamma aBc fallback']],
      ['cloud', 'abc', ['beta abc cloud']],
      ['all', '  ABC ', ['Alpha ABC whisper', 'beta abc cloud', 'gamma aBc fallback']],
      ['cloud', 'nothing', []],
      ['local', '', ['Alpha ABC whisper', 'gamma aBc fallback', 'delta', 'zeta', 'eta', HOSTILE]],
    ];
    for (const [name, query, expected] of cases) {
      await filter(name);
      if (query !== null) await search(query);
      assert.deepEqual(await texts(kelo), expected, `${name} ${query}`);
      assert.equal(await kelo.evaluate(emptyShown), expected.length === 0, `${name} ${query}`);
      const state = await kelo.evaluate(() => ({
        active: [...document.querySelectorAll('.history-filter.active')].map((b) => b.dataset.filter),
        clear: !document.getElementById('btn-clear-history-search').hidden,
      }));
      assert.deepEqual(state.active, [name]);
      assert.equal(state.clear, (query ?? '') !== '' || (await kelo.evaluate(() => document.getElementById('input-history-search').value)) !== '');
    }
    // The clear button empties the field, focuses it, hides itself and shows all local entries again.
    await search('abc');
    await kelo.page.click('#btn-clear-history-search');
    assert.deepEqual(await kelo.evaluate(() => [document.getElementById('input-history-search').value,
      document.activeElement.id, document.getElementById('btn-clear-history-search').hidden]), ['', 'input-history-search', true]);
    assert.equal((await texts(kelo)).length, 6);
    // Searching and filtering never ask the native side.
    assert.equal((await kelo.calls('get_history')).length, asked);
  });
});

test('times in the interface language; a language change on the History tab reloads', async () => {
  await withSettings(browser, { storage: { kelo_ui_lang: 'de' }, answers: { get_history: { value: ENTRIES.slice(0, 1) } } }, async (kelo) => {
    await openHistory(kelo);
    assert.match((await kelo.evaluate(items))[0].time, /^2\. März, 09:30:00$/);
    const asked = (await kelo.calls('get_history')).length;
    await kelo.evaluate(() => {
      const select = document.getElementById('select-ui-lang');
      select.value = 'ru';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await kelo.waitFor((n) => window.__keloTest.calls.filter((c) => c.cmd === 'get_history' && c.settled).length > n, asked);
    await kelo.tick(0);
    const [entry] = await kelo.evaluate(items);
    assert.match(entry.time, /^2 мар\.?, 09:30:00$/);
    assert.equal(entry.duration, '850 мс');
  });
});

test('copy: the mark shows 1500 ms and restarts; failures only log', async () => {
  await withSettings(browser, { storage: EN, answers: { get_history: { value: ENTRIES }, copy_to_clipboard: { value: null } } }, async (kelo) => {
    await openHistory(kelo);
    const marks = () => [...document.querySelectorAll('.btn-copy-history')].slice(0, 2).map((button) =>
      getComputedStyle(button.querySelector('.icon-check')).display !== 'none' &&
      getComputedStyle(button.querySelector('.icon-copy')).display === 'none');
    const copied = () => window.__keloTest.calls.filter((c) => c.cmd === 'copy_to_clipboard' && c.settled).length;
    await kelo.page.click('.btn-copy-history');
    await kelo.waitFor(copied, null);
    await kelo.tick(0);
    assert.deepEqual((await kelo.calls('copy_to_clipboard')).map((c) => c.args), [{ text: 'Alpha ABC whisper' }]);
    assert.deepEqual(await kelo.evaluate(marks), [true, false]);
    await kelo.tick(1000);
    await kelo.page.click('.btn-copy-history');
    await kelo.waitFor(() => window.__keloTest.calls.filter((c) => c.cmd === 'copy_to_clipboard' && c.settled).length === 2);
    await kelo.tick(1000);
    assert.deepEqual(await kelo.evaluate(marks), [true, false]);
    await kelo.tick(499);
    assert.deepEqual(await kelo.evaluate(marks), [true, false]);
    await kelo.tick(2);
    assert.deepEqual(await kelo.evaluate(marks), [false, false]);

    await kelo.setAnswer('copy_to_clipboard', { error: 'Clipboard busy' });
    await kelo.page.click('.history-item:nth-child(3) .btn-copy-history');
    await kelo.waitFor(() => window.__keloTest.calls.filter((c) => c.cmd === 'copy_to_clipboard' && c.settled).length === 3);
    await kelo.tick(0);
    assert.deepEqual(await kelo.evaluate(marks), [false, false]);
    assert.equal(await kelo.evaluate(() => document.querySelector('.footer-status.error')), null);
  });
});

test('"history-updated" reloads on any tab; clearing asks, clears and reloads; an empty list shows the empty text', async () => {
  const answers = { get_history: { sequence: [{ value: ENTRIES.slice(0, 2) }, { value: ENTRIES.slice(0, 3) }, { value: null }] }, clear_history: { value: null } };
  await withSettings(browser, { storage: EN, answers }, async (kelo) => {
    await kelo.page.emulateTimezone('UTC');
    assert.equal((await kelo.calls('get_history')).length, 0);
    await kelo.emit('history-updated', null);
    await kelo.waitFor(() => document.querySelectorAll('.history-item').length === 2, null, { message: 'loaded on General' });
    await kelo.emit('history-updated', null);
    await kelo.waitFor(() => document.querySelectorAll('.history-item').length === 3, null, { message: 'reloaded' });
    await kelo.page.click('#tab-btn-history');

    await kelo.page.click('#btn-clear-history');
    assert.deepEqual(await kelo.evaluate(() => [document.getElementById('confirm-modal-title').textContent,
      document.getElementById('btn-confirm-ok').textContent]), ['Clear history', 'OK']);
    await kelo.page.click('#btn-confirm-cancel');
    await kelo.tick(200);
    assert.equal((await kelo.calls('clear_history')).length, 0);

    await kelo.page.click('#btn-clear-history');
    await kelo.page.click('#btn-confirm-ok');
    await kelo.tick(200);
    await kelo.waitFor(() => document.querySelectorAll('.history-item').length === 0 &&
      !document.getElementById('history-empty-text').hidden, null, { message: 'cleared' });
    assert.equal((await kelo.calls('clear_history')).length, 1);
    // Loads: two events, the History tab, and the reload after clearing.
    await kelo.waitFor(() => window.__keloTest.calls.filter((c) => c.cmd === 'get_history').length === 4, null, { message: 'reload' });
    assert.equal(await kelo.evaluate(() => document.getElementById('history-empty-text').textContent), 'No transcripts yet');
  });
});
