// The settings window's layout where content meets its frame: a select panel is seen whole however
// far the content is scrolled, another tab opens at its top, and the status line never holds more
// than two lines nor keeps an error past the user's next action.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness/kelo-page.mjs';
import { withForm } from './harness/settings-form.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Scrolls the content so the select sits at its bottom edge, at its top edge, or as far down as
// the content goes; answers the select's box afterwards.
function placeSelect([id, where]) {
  const content = document.querySelector('.settings-content');
  const select = document.getElementById(id);
  const area = content.getBoundingClientRect();
  const box = select.getBoundingClientRect();
  let top = content.scrollTop;
  if (where === 'bottom') top += box.bottom - (area.bottom - 16);
  else if (where === 'top') top += box.top - (area.top + 16);
  else top = content.scrollHeight;
  content.scrollTo({ top, behavior: 'instant' });
  const placed = select.getBoundingClientRect();
  return { top: placed.top, bottom: placed.bottom, areaTop: area.top, areaBottom: area.bottom };
}

// The values of the open panel's items whose middle the user cannot see (something else is drawn
// there) once the panel's own list is scrolled to them, and whether the panel stays inside the
// window.
function hiddenItems() {
  const panel = document.querySelector('.select-panel.open');
  if (!panel) return { open: false };
  const items = [...panel.querySelectorAll('.select-panel-item')];
  const hidden = items
    .filter((item) => {
      panel.scrollTop = Math.max(0, item.offsetTop - (panel.clientHeight - item.offsetHeight) / 2);
      const r = item.getBoundingClientRect();
      const seen = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !seen || seen.closest('.select-panel-item') !== item;
    })
    .map((item) => item.dataset.value);
  const r = panel.getBoundingClientRect();
  return { open: true, count: items.length, hidden, inside: r.top >= 0 && r.bottom <= window.innerHeight };
}

// [case, tab, select, where it sits, items]
const PANEL_CASES = [
  ['the provider at the bottom edge of the content', 'speech', 'select-provider', 'bottom', 5],
  ['the provider at the top edge of the content', 'speech', 'select-provider', 'top', 5],
  ['the interface language at the bottom edge', 'general', 'select-ui-lang', 'bottom', 9],
  ['the interface language at the top edge', 'general', 'select-ui-lang', 'top', 9],
  ['the sound theme with the content scrolled to its end', 'hotkeys', 'select-sound-theme', 'end', 4],
];

for (const [name, tab, id, where, count] of PANEL_CASES) {
  test(`a select panel is seen whole: ${name}`, async () => {
    await withForm(browser, {}, async (kelo) => {
      await kelo.page.click(`#tab-btn-${tab}`);
      const placed = await kelo.evaluate(placeSelect, [id, where]);
      assert.ok(placed.top >= placed.areaTop && placed.bottom <= placed.areaBottom, `the select is in view: ${JSON.stringify(placed)}`);
      await kelo.page.click(`#${id}`);
      await kelo.waitFor(() => {
        const panel = document.querySelector('.select-panel.open');
        return panel && panel.getAnimations().every((a) => a.playState === 'finished');
      }, null, { message: 'the panel open' });
      const seen = await kelo.evaluate(hiddenItems);
      assert.deepEqual(seen, { open: true, count, hidden: [], inside: true });
      await kelo.screenshot(`select-panel-${id}-${where}`);
    });
  });
}

test('another tab opens at its top, at once; the chosen tab keeps its place', async () => {
  await withForm(browser, {}, async (kelo) => {
    const content = () => document.querySelector('.settings-content').scrollTop;
    const scrollTo = (top) => kelo.evaluate((t) => {
      document.querySelector('.settings-content').scrollTo({ top: t, behavior: 'instant' });
    }, top);
    await kelo.page.click('#tab-btn-speech');
    await scrollTo(500);
    assert.ok((await kelo.evaluate(content)) > 200);
    for (const next of ['general', 'speech', 'hotkeys', 'about']) {
      await kelo.page.click(`#tab-btn-${next}`);
      assert.equal(await kelo.evaluate(content), 0, `${next} opens at its top`);
      await scrollTo(100);
    }
    await kelo.page.click('#tab-btn-about');
    assert.equal(await kelo.evaluate(content), 100, 'choosing the shown tab again moves nothing');
  });
});

// The main window's resize band: the native strips along each edge that start a resize drag.
const RESIZE_BAND = 5;

test('the content\'s scrollbar lies clear of the window\'s resize band', async () => {
  await withForm(browser, {}, async (kelo) => {
    await kelo.page.click('#tab-btn-speech');
    const bar = await kelo.evaluate(() => {
      const content = document.querySelector('.settings-content');
      const r = content.getBoundingClientRect();
      return { scrolls: content.scrollHeight > content.clientHeight, right: r.right, window: window.innerWidth };
    });
    // The bar is drawn inside the content's box at its right edge (the harness's browser hides it).
    assert.ok(bar.scrolls, `the content scrolls: ${JSON.stringify(bar)}`);
    assert.ok(bar.right <= bar.window - RESIZE_BAND, `the bar ends ${bar.window - bar.right} px from the window's edge`);
  });
});

// A raw transport error as the native side words it.
const RAW_ERROR =
  "Connection failed while downloading 'ggml-large-v3-turbo.bin': error sending request for url " +
  '(https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin): connect: ' +
  "libcurl error: Couldn't connect to server: Failed to connect to huggingface.co port 443 after " +
  "130 ms: Couldn't connect to server (os error 111); partial data was kept";

test('the status line holds two lines at most and keeps the content where it was', async () => {
  await withForm(browser, {}, async (kelo) => {
    const measure = (message) => kelo.evaluate(async (text) => {
      const { showStatus } = await import('/status.js');
      showStatus(text, true);
      const line = document.getElementById('footer-status-text').getBoundingClientRect();
      return {
        line: line.height,
        footer: document.querySelector('.app-footer').getBoundingClientRect().height,
        content: document.querySelector('.settings-content').getBoundingClientRect().height,
        tooltip: document.getElementById('footer-status-text').title,
      };
    }, message);
    const short = await measure('Error: x');
    const long = await measure(`Error: ${RAW_ERROR}`);
    assert.ok(long.line <= 2 * short.line + 1, `${long.line} px for a line of ${short.line} px`);
    assert.ok(long.footer <= short.footer + short.line + 1, `footer ${long.footer} px, was ${short.footer} px`);
    assert.ok(long.content >= short.content - short.line - 1, `content ${long.content} px, was ${short.content} px`);
    assert.equal(long.tooltip, `Error: ${RAW_ERROR}`, 'the whole text stays in the tooltip');
    await kelo.screenshot('status-line-long-error');
  });
});

test('an error leaves the status line at the next press, key or tab; other messages stay', async () => {
  await withForm(browser, {}, async (kelo) => {
    const show = (args) => kelo.evaluate(async (a) => {
      const { showStatus } = await import('/status.js');
      showStatus(...a);
    }, args);
    const status = () => kelo.evaluate(() => ({
      text: document.getElementById('footer-status-text').textContent,
      error: document.querySelector('.footer-status').classList.contains('error'),
    }));
    const ready = { text: 'Ready', error: false };
    const actions = [
      ['a press on the page', () => kelo.page.click('.nav-title')],
      ['a key', () => kelo.page.keyboard.press('Shift')],
      ['another tab', () => kelo.evaluate(async () => {
        const { activateTab } = await import('/main.js');
        activateTab(document.getElementById('tab-btn-about'));
      })],
    ];
    for (const [name, act] of actions) {
      await show(['Failed to save settings: nope', true]);
      assert.deepEqual(await status(), { text: 'Failed to save settings: nope', error: true });
      await kelo.tick(600000);
      assert.equal((await status()).error, true, 'time alone leaves it');
      await act();
      assert.deepEqual(await status(), ready, name);
    }
    await show(['Unsaved changes', false, true]);
    await kelo.page.click('.nav-title');
    assert.deepEqual(await status(), { text: 'Unsaved changes', error: false }, 'only an error goes');
  });
});
