// The overlay page in chromium under the fake clock: states, delayed hides, texts, timer, bars and
// the badge, driven through the stubbed IPC object as the native side drives it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness/kelo-page.mjs';
import { withOverlay, read, hideCalls } from './harness/overlay-page.mjs';

const ACCENT = '#FE4200';
const GREY = '#666666';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Rest height, centred on the bars' line (reset puts the top at 11.6001, the frame loop at 11.6).
const atRest = (bars, fill) =>
  bars.every((b) => b.height === 6 && Math.abs(b.y - 11.6) < 0.001 && b.fill === fill);
const audioNodes = (kelo) =>
  kelo.evaluate(() => window.__keloAudio.contexts().reduce((n, c) => n + c.nodes.length, 0));
// Moves the page's clock without running what falls due on the way (a long recording).
const jump = (kelo, ms) => kelo.evaluate((m) => window.__keloClock.setSystemTime(Date.now() + m), ms);
const setLanguage = (kelo, code) =>
  kelo.evaluate((c) => (c === null ? localStorage.removeItem('kelo_ui_lang') : localStorage.setItem('kelo_ui_lang', c)), code);

test('"recording" shows the pill, "0:00" and rest bars; the timer counts whole seconds', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const before = await read(kelo);
    assert.equal(before.visible, false);
    assert.equal(before.statusShown, false);

    await kelo.emit('recording-state', 'recording');
    const shown = await read(kelo);
    assert.equal(shown.visible, true);
    assert.equal(shown.status, '0:00');
    assert.equal(shown.statusShown, true);
    assert.equal(shown.error, false);
    assert.ok(atRest(shown.bars, ACCENT));
    assert.ok((await audioNodes(kelo)) > 0, 'the start cue played');

    // The 500 ms timer runs from page load, so each reading is taken half a tick after the mark.
    await kelo.tick(7500);
    assert.equal((await read(kelo)).status, '0:07');
    await jump(kelo, 57500);
    await kelo.tick(500);
    assert.equal((await read(kelo)).status, '1:05');
    await jump(kelo, 3600000 - 65500);
    await kelo.tick(500);
    assert.equal((await read(kelo)).status, '60:00', 'minutes are neither padded nor capped');
    assert.equal(await hideCalls(kelo), 0);
  });
});

test('processing and notices show their texts; a notice never hides itself and is silent', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('recording-state', 'recording');
    await kelo.emit('selection-context-active', true);
    const nodes = await audioNodes(kelo);

    await kelo.emit('recording-state', 'processing');
    let view = await read(kelo);
    assert.equal(view.status, 'Обработка…');
    assert.equal(view.badgeShown, false, 'processing hides the badge');
    assert.equal(view.visible, true);
    // The wave spreads from the middle of the ten bars: its halves mirror each other in every
    // frame, so no bar at either end is out of step with the rest.
    let first = null;
    for (let frame = 0; frame < 40; frame++) {
      await kelo.tick(16);
      const heights = (await read(kelo)).bars.map((b) => b.height);
      first = first || heights;
      for (let k = 0; k < 5; k++) assert.equal(heights[k], heights[9 - k], `bars ${k} and ${9 - k}, frame ${frame}`);
      assert.equal(Math.max(...heights), heights[4], `the middle leads, frame ${frame}`);
    }
    const later = (await read(kelo)).bars;
    assert.notDeepEqual(later.map((b) => b.height), first, 'the wave moves');
    for (const bar of later) assert.ok(Math.abs(bar.y + bar.height / 2 - 14.6) < 1e-9, 'bars stay centred on 14.6');

    await kelo.emit('recording-state', 'notice:focus-changed-copied');
    view = await read(kelo);
    assert.equal(view.status, 'Скопировано (фокус изменен)');
    assert.equal(view.visible, true);
    assert.ok(view.bars.every((b) => b.fill === ACCENT));
    await kelo.tick(10000);
    assert.equal((await read(kelo)).visible, true, 'a notice stays until the native side hides the window');
    assert.equal(await hideCalls(kelo), 0);
    assert.equal(await audioNodes(kelo), nodes, 'processing and notices play nothing');
  });
});

test('an error greys the bars, hides after 2500 ms and the fade; a second error restarts, "recording" cancels', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('recording-state', 'recording');
    await kelo.tick(3000);
    for (let i = 0; i < 10; i++) {
      await kelo.emit('volume-level', 0.5);
      await kelo.tick(20);
    }
    // The dictation fails after its processing (an error over a recording on show is another's,
    // below).
    await kelo.emit('recording-state', 'processing');
    await kelo.tick(100);
    const nodes = await audioNodes(kelo);
    await kelo.emit('recording-state', 'error:Recording stop error');
    let view = await read(kelo);
    assert.equal(view.status, 'Ошибка остановки записи');
    assert.equal(view.error, true);
    assert.ok(atRest(view.bars, GREY), 'grey bars at rest height');
    assert.equal(view.visible, true);
    assert.ok((await audioNodes(kelo)) > nodes, 'the error cue played');

    await kelo.tick(2499);
    assert.equal((await read(kelo)).visible, true);
    await kelo.tick(1);
    assert.equal((await read(kelo)).visible, false, 'the fade starts at 2500 ms');
    await kelo.tick(1199);
    assert.equal(await hideCalls(kelo), 0, 'the window is hidden by the fade, not before');
    await kelo.tick(1);
    assert.equal(await hideCalls(kelo), 1, 'no transition end: the 1200 ms fail-safe hides');
    await kelo.tick(10000);
    assert.equal(await hideCalls(kelo), 1, 'one hide per hide');

    // A second error restarts the 2.5 s from its own arrival.
    await kelo.emit('recording-state', 'error:first');
    await kelo.tick(2000);
    await kelo.emit('recording-state', 'error:second');
    await kelo.tick(2000);
    assert.equal((await read(kelo)).visible, true);
    assert.equal((await read(kelo)).status, 'second');
    await kelo.tick(500);
    assert.equal((await read(kelo)).visible, false);
    await kelo.tick(1200);
    assert.equal(await hideCalls(kelo), 2);

    // "recording" within the 2.5 s cancels the hide.
    await kelo.emit('recording-state', 'error:third');
    await kelo.tick(2000);
    await kelo.emit('recording-state', 'recording');
    await kelo.tick(10500);
    view = await read(kelo);
    assert.equal(view.visible, true);
    assert.equal(view.error, false);
    assert.equal(view.status, '0:10');
    assert.equal(await hideCalls(kelo), 2);
  });
});

// An older dictation's error can arrive while a newer one records (it was waiting for the cloud):
// it shows for its 2.5 s and gives the pill back to that recording, which nothing would show again.
test('an error over a recording on show gives way to it after 2500 ms: timer, bars and badge, no cue, no hide', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('recording-state', 'recording');
    await kelo.emit('selection-context-active', true);
    await kelo.tick(3000);
    const beforeErrors = await audioNodes(kelo);
    await kelo.emit('recording-state', 'error:Invalid API key in settings');
    let view = await read(kelo);
    assert.equal(view.status, 'Неверный API-ключ в настройках');
    assert.equal(view.error, true);
    assert.equal(view.badgeShown, false);
    await kelo.tick(1000);
    // A second error restarts the 2.5 s and covers the same recording.
    await kelo.emit('recording-state', 'error:API rate limit reached');
    const afterErrors = await audioNodes(kelo);
    assert.ok(afterErrors > beforeErrors, 'the error cues played');
    await kelo.tick(2499);
    assert.equal((await read(kelo)).error, true);
    await kelo.tick(1);
    view = await read(kelo);
    assert.equal(view.visible, true);
    assert.equal(view.error, false);
    assert.equal(view.status, '0:06', 'the timer goes on from the recording\'s own start');
    assert.equal(view.badgeShown, true, 'the recording\'s "Edit" badge is back');
    assert.ok(atRest(view.bars, ACCENT));
    for (let i = 0; i < 10; i++) {
      await kelo.emit('volume-level', 0.5);
      await kelo.tick(20);
    }
    assert.ok((await read(kelo)).bars.some((b) => b.height > 6), 'levels are drawn again');
    await kelo.tick(10000);
    assert.equal((await read(kelo)).status, '0:16');
    assert.equal(await audioNodes(kelo), afterErrors, 'no start cue');
    assert.equal(await hideCalls(kelo), 0);

    // The covered recording is cancelled while the error shows: hidden, never shown again.
    await kelo.emit('recording-state', 'error:Invalid API key in settings');
    await kelo.emit('hide-overlay-requested', { status: 'cancel' });
    await kelo.tick(1200);
    assert.equal(await hideCalls(kelo), 1);
    await kelo.tick(2500 + 1200);
    view = await read(kelo);
    assert.equal(view.visible, false);
    assert.equal(view.error, true);

    // A "recording" whose pill was faded by its cancel covers nothing: the next start's error hides.
    await kelo.emit('recording-state', 'recording');
    await kelo.emit('hide-overlay-requested', { status: 'cancel' });
    await kelo.tick(1200);
    const hides = await hideCalls(kelo);
    await kelo.emit('recording-state', 'error:Microphone start error');
    await kelo.tick(2500 + 1200);
    assert.equal((await read(kelo)).visible, false);
    assert.equal(await hideCalls(kelo), hides + 1);
  });
});

test('a hide request fades and hides once; a "recording" during the fade keeps the pill', async () => {
  // Real transitions: the transition end hides, and the fail-safe is then cancelled.
  await withOverlay(browser, {}, async (kelo) => {
    await kelo.emit('recording-state', 'recording');
    // The show must have run its course: a hide in the same frame as the show changes nothing a
    // transition could animate, and then only the fail-safe on the fake clock would end the fade.
    await kelo.waitFor(() => getComputedStyle(document.querySelector('.overlay-pill')).opacity === '1', null, {
      message: 'the pill fully shown',
    });
    await kelo.emit('recording-state', 'processing');
    await kelo.emit('selection-context-active', true);
    await kelo.emit('hide-overlay-requested', { status: 'success' });
    const view = await read(kelo);
    assert.equal(view.visible, false);
    assert.equal(view.badgeShown, false, 'a hide request hides the badge');
    assert.equal(view.status, 'Обработка…', 'the state and its text stay');
    await kelo.waitFor(() => window.__keloTest.calls.some((c) => c.cmd === 'hide_overlay_window'), null, {
      message: 'the hide at the end of the fade',
    });
    await kelo.tick(5000);
    assert.equal(await hideCalls(kelo), 1);

    // A new session while the success fade runs: the late transition end finds a newer cycle.
    await kelo.emit('recording-state', 'processing');
    await kelo.emit('hide-overlay-requested', { status: 'success' });
    await kelo.emit('recording-state', 'recording');
    await new Promise((resolve) => setTimeout(resolve, 700));
    await kelo.tick(5000);
    assert.equal((await read(kelo)).visible, true);
    assert.equal(await hideCalls(kelo), 1);
  });

  // Transitions held: only the fail-safe can end the fade, and it too finds the newer cycle.
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('recording-state', 'processing');
    await kelo.emit('hide-overlay-requested', { status: 'success' });
    await kelo.tick(600);
    await kelo.emit('recording-state', 'recording');
    await kelo.tick(5000);
    assert.equal((await read(kelo)).visible, true);
    assert.equal(await hideCalls(kelo), 0);

    // A failed hide is only logged.
    await kelo.setAnswer('hide_overlay_window', { error: 'window gone' });
    await kelo.emit('hide-overlay-requested', { status: 'cancel' });
    await kelo.tick(1200);
    const [call] = await kelo.calls('hide_overlay_window');
    assert.equal(call.ok, false);
    assert.ok(kelo.consoleErrors.some((line) => line.startsWith('hide_overlay_window failed: window gone')));
  });
});

test('with reduced motion the window hides at once and processing bars stand at 10.5', async () => {
  await withOverlay(browser, { reducedMotion: true }, async (kelo) => {
    await kelo.emit('recording-state', 'recording');
    await kelo.emit('volume-level', 1.0);
    await kelo.tick(16);
    const drawn = (await read(kelo)).bars;
    assert.ok(drawn.some((b) => b.height > 6), 'a level is drawn at its target at once');

    await kelo.emit('recording-state', 'processing');
    for (let i = 0; i < 3; i++) {
      await kelo.tick(100);
      assert.ok((await read(kelo)).bars.every((b) => b.height === 10.5 && Math.abs(b.y - 9.35) < 1e-9));
    }
    await kelo.emit('hide-overlay-requested', { status: 'success' });
    assert.equal(await hideCalls(kelo), 1, 'no fade to wait for');

    await kelo.emit('recording-state', 'error:Recording stop error');
    await kelo.tick(2499);
    assert.equal(await hideCalls(kelo), 1);
    await kelo.tick(1);
    assert.equal(await hideCalls(kelo), 2, 'hidden at 2500 ms exactly');
    await kelo.tick(5000);
    assert.equal(await hideCalls(kelo), 2);
  });
});

test('a window drawn opaque (no compositor) shows and hides the pill without a fade; its bars still move', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const transition = () =>
      kelo.evaluate(() => getComputedStyle(document.getElementById('overlay-pill')).transitionDuration);
    assert.notEqual(await transition(), '0s', 'a composited window fades');
    await kelo.evaluate(() => document.documentElement.classList.add('opaque-window'));
    assert.equal(await transition(), '0s');

    await kelo.emit('recording-state', 'recording');
    await kelo.emit('recording-state', 'processing');
    const heights = [];
    for (let i = 0; i < 3; i++) {
      await kelo.tick(50);
      heights.push((await read(kelo)).bars[4].height);
    }
    assert.equal(new Set(heights).size, 3, 'the processing wave runs as with motion');
    // The window leaves the screen first; the pill goes once it has (an emptied pill would be drawn
    // black for a frame).
    await kelo.setAnswer('hide_overlay_window', { hold: true });
    await kelo.emit('hide-overlay-requested', { status: 'success' });
    assert.equal(await hideCalls(kelo), 1, 'hidden at once, no fade to wait for');
    assert.equal((await read(kelo)).visible, true, 'the pill waits for the window to go');
    await kelo.release('hide_overlay_window', { value: null });
    assert.equal((await read(kelo)).visible, false);

    // A newer session that shows while the hide is on its way keeps its pill.
    await kelo.emit('recording-state', 'error:Recording stop error');
    await kelo.tick(2500);
    assert.equal(await hideCalls(kelo), 2);
    await kelo.emit('recording-state', 'recording');
    await kelo.release('hide_overlay_window', { error: 'window gone' });
    assert.equal((await read(kelo)).visible, true);
    await kelo.setAnswer('hide_overlay_window', { value: null });

    // A compositor started: the next hide fades again, and the window waits for the fade's end
    // (transitions held here: the fail-safe's).
    await kelo.evaluate(() => document.documentElement.classList.remove('opaque-window'));
    await kelo.emit('recording-state', 'recording');
    await kelo.emit('hide-overlay-requested', { status: 'cancel' });
    assert.equal((await read(kelo)).visible, false, 'the pill fades first');
    assert.equal(await hideCalls(kelo), 2);
    await kelo.tick(1200);
    assert.equal(await hideCalls(kelo), 3);
  });
});

test("a preparation draws the status line with a session's first texts for a frame, then takes it back", async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const prepare = () => kelo.evaluate(() => window.dispatchEvent(new Event('kelo-prepare')));
    await setLanguage(kelo, 'en');
    await prepare();
    let view = await read(kelo);
    assert.deepEqual([view.statusShown, view.status, view.visible], [true, '0:00 Processing…', false]);
    await kelo.tick(50);
    view = await read(kelo);
    assert.deepEqual([view.statusShown, view.status], [false, '']);

    // A recording that comes meanwhile keeps its own text, and a shown pill is left alone.
    await prepare();
    await kelo.emit('recording-state', 'recording');
    await kelo.tick(50);
    view = await read(kelo);
    assert.deepEqual([view.statusShown, view.status, view.visible], [true, '0:00', true]);
    await prepare();
    assert.equal((await read(kelo)).status, '0:00');
  });
});

test('levels: 0.00005 or less stays at 6, 1.0 takes most bars to 16, none counts outside "recording"', async () => {
  await withOverlay(browser, { reducedMotion: true }, async (kelo) => {
    await kelo.emit('recording-state', 'recording');
    for (const level of [0.00005, 0.00001, 0, -0.5, 'abc', null, '0.00005', undefined]) {
      for (let i = 0; i < 10; i++) {
        await kelo.emit('volume-level', level);
        await kelo.tick(20);
      }
      assert.ok(atRest((await read(kelo)).bars, ACCENT), `level ${level}`);
    }

    // With reduced motion the bars show their targets, so the counts below are the targets'.
    const atCap = [];
    const reached = new Set();
    for (let i = 0; i < 100; i++) {
      await kelo.emit('volume-level', i % 2 ? 1.0 : '1.0');
      await kelo.tick(20);
      const bars = (await read(kelo)).bars;
      assert.ok(bars.every((b) => b.height >= 6 && b.height <= 16));
      const capped = bars.map((b, at) => (b.height === 16 ? at : -1)).filter((at) => at >= 0);
      capped.forEach((at) => reached.add(at));
      atCap.push(capped.length);
    }
    const mean = atCap.reduce((a, b) => a + b, 0) / atCap.length;
    assert.ok(mean >= 5, `on average ${mean} of 10 bars at the cap`);
    assert.equal(reached.size, 10, 'every bar reaches the cap');

    for (const state of ['error:x', 'notice:loading-model']) {
      await kelo.emit('recording-state', state);
      const still = (await read(kelo)).bars;
      for (let i = 0; i < 20; i++) {
        await kelo.emit('volume-level', 1.0);
        await kelo.tick(20);
      }
      assert.deepEqual((await read(kelo)).bars, still, `a level in ${state} changes nothing`);
    }
  });

  // Smoothed: the bars rise towards their targets, a fifth of the way per frame, centred on 14.6.
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('recording-state', 'recording');
    await kelo.emit('volume-level', 1.0);
    await kelo.tick(16);
    const first = (await read(kelo)).bars;
    assert.ok(first.every((b) => b.height <= 6 + 10 * 0.2 + 1e-9));
    for (let i = 0; i < 50; i++) {
      await kelo.emit('volume-level', 1.0);
      await kelo.tick(20);
    }
    const risen = (await read(kelo)).bars;
    assert.ok(risen.filter((b) => b.height > 12).length >= 5);
    for (const bar of risen) assert.ok(Math.abs(bar.y + bar.height / 2 - 14.6) < 1e-9);
  });
});

test('texts follow the language stored at each state, Russian when none, English for an unknown code', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    await kelo.emit('recording-state', 'processing');
    assert.equal((await read(kelo)).status, 'Обработка…');
    await kelo.emit('selection-context-active', true);
    assert.equal((await read(kelo)).badgeText, 'Редактирование');

    const steps = [
      ['de', 'processing', 'Verarbeitung…'],
      ['fr', 'notice:loading-model', 'Chargement du modèle…'],
      ['zh', 'error:Invalid API key in settings', '设置中的 API 密钥无效'],
      ['en', 'error:Invalid API key in settings', 'Invalid API key in settings'],
      ['tr', 'notice:Cloud unavailable — used local model instead', 'Yerel mod (ağ hatası)'],
      ['ja', 'processing', 'Processing…'],
      ['ja', 'notice:final-copied-after-edit', 'Text copied'],
      ['ja', 'error:API rate limit reached', 'API rate limit reached'],
      ['pt', 'error:Gemini is unavailable in your region. Enable global VPN or choose Groq', 'Gemini indisponível: VPN ou Groq'],
      ['it', 'notice:a-key-nobody-knows', 'a-key-nobody-knows'],
      ['es', 'error:Provider said: quota of project 12 exceeded', 'Provider said: quota of project 12 exceeded'],
      [null, 'notice:elevated-paste-blocked', 'Система заблокировала вставку в активное окно. Текст сохранён в буфере обмена'],
    ];
    for (const [code, state, text] of steps) {
      await setLanguage(kelo, code);
      await kelo.emit('recording-state', state);
      assert.equal((await read(kelo)).status, text, `${code} ${state}`);
    }
    await setLanguage(kelo, 'de');
    await kelo.emit('selection-context-active', true);
    assert.equal((await read(kelo)).badgeText, 'Bearbeiten');
    assert.equal(await kelo.evaluate(() => document.getElementById('overlay-context-badge').title), 'Редактирование');
  });
});

test('"No network:" shows the text of each language without the detail; markup in an error stays text', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const texts = {
      ru: 'Нет подключения к сети', en: 'No network connection', de: 'Keine Netzwerkverbindung',
      es: 'Sin conexión de red', fr: 'Pas de connexion réseau', it: 'Nessuna connessione di rete',
      zh: '无网络连接', pt: 'Sem conexão de rede', tr: 'Ağ bağlantısı yok', ja: 'No network connection',
    };
    for (const [code, text] of Object.entries(texts)) {
      await setLanguage(kelo, code);
      await kelo.emit('recording-state', 'error:No network:   timed out after 45 s  ');
      assert.equal((await read(kelo)).status, text, code);
    }
    await setLanguage(kelo, 'ru');
    await kelo.emit('recording-state', 'error:No network: proxy: refused');
    assert.equal((await read(kelo)).status, 'Нет подключения к сети');

    const markup = 'Bad request: <b>bold</b><img src=x onerror="window.__pwned=1">';
    await kelo.emit('recording-state', `error:${markup}`);
    const view = await read(kelo);
    assert.equal(view.status, markup);
    assert.equal(view.statusElements, 0, 'no element was made from the text');
    await kelo.tick(100);
    assert.equal(await kelo.evaluate(() => window.__pwned), undefined);
  });
});

test('with the timer off the status clears, notices and processing show no text, errors still do', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const preferences = (timer) => ({
      overlay_sounds: true,
      overlay_sound_theme: 'zen',
      overlay_sound_volume: 0.8,
      overlay_show_timer: timer,
    });
    await kelo.emit('recording-state', 'recording');
    await kelo.tick(3000);
    assert.equal((await read(kelo)).status, '0:03');
    await kelo.emit('overlay-preferences', preferences(false));
    let view = await read(kelo);
    assert.equal(view.status, '');
    assert.equal(view.statusShown, false);
    await kelo.tick(2000);
    assert.equal((await read(kelo)).status, '', 'the timer writes nothing while it is off');

    await kelo.emit('recording-state', 'processing');
    assert.equal((await read(kelo)).statusShown, false);
    await kelo.emit('selection-context-active', true);
    view = await read(kelo);
    assert.equal(view.statusShown, true, 'the badge alone shows the status box');
    assert.equal(view.status, '');

    await kelo.emit('recording-state', 'notice:focus-changed-copied');
    view = await read(kelo);
    assert.equal(view.visible, true);
    assert.equal(view.statusShown, false, 'the notice hid the badge and shows no text');

    await kelo.emit('recording-state', 'error:Settings load error');
    assert.equal((await read(kelo)).status, 'Ошибка загрузки настроек');
    await kelo.emit('overlay-preferences', preferences(false));
    assert.equal((await read(kelo)).status, 'Ошибка загрузки настроек', 'turning the timer off leaves an error');

    await kelo.emit('overlay-preferences', preferences(true));
    await kelo.emit('recording-state', 'recording');
    assert.equal((await read(kelo)).status, '0:00');
    for (const ignored of [null, 'off', 3, [false]]) {
      await kelo.emit('overlay-preferences', ignored);
      assert.equal((await read(kelo)).status, '0:00', `payload ${JSON.stringify(ignored)} is ignored`);
    }
  });
});

test('the badge shows in any state until the next notice, error or hide request; the refused settings are logged', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const [settings] = await kelo.calls('get_settings');
    assert.equal(settings.ok, false, 'the overlay holds no grant for get_settings');
    assert.ok(kelo.consoleErrors.some((line) => line.startsWith('Overlay failed to load settings:')));

    await kelo.emit('selection-context-active', true);
    assert.equal((await read(kelo)).badgeShown, true, 'even before any state');
    await kelo.emit('recording-state', 'recording');
    assert.equal((await read(kelo)).badgeShown, true, '"recording" leaves the badge to the native side');
    await kelo.emit('recording-state', 'processing');
    assert.equal((await read(kelo)).badgeShown, false);
    await kelo.emit('selection-context-active', true);
    assert.equal((await read(kelo)).badgeShown, true, 'shown again during processing');
    await kelo.emit('recording-state', 'notice:loading-model');
    assert.equal((await read(kelo)).badgeShown, false);
    await kelo.emit('selection-context-active', true);
    await kelo.emit('recording-state', 'error:x');
    assert.equal((await read(kelo)).badgeShown, false);
    await kelo.emit('selection-context-active', true);
    await kelo.emit('selection-context-active', false);
    assert.equal((await read(kelo)).badgeShown, false);
  });
});

test('each state as chromium draws it, for the artifacts', async () => {
  await withOverlay(browser, {}, async (kelo) => {
    const faded = () => getComputedStyle(document.getElementById('overlay-pill')).opacity === '1';
    const shots = [
      ['recording', [['recording-state', 'recording'], ['volume-level', 0.6]]],
      ['processing', [['recording-state', 'processing']]],
      ['badge', [['selection-context-active', true]]],
      ['notice', [['recording-state', 'notice:focus-changed-copied']]],
      ['error', [['recording-state', 'error:Microphone start error']]],
    ];
    for (const [name, events] of shots) {
      for (const [event, payload] of events) await kelo.emit(event, payload);
      await kelo.tick(200);
      await kelo.waitFor(faded, null, { message: `the ${name} pill` });
      await kelo.screenshot(`overlay-chromium-${name}`, { omitBackground: true });
    }
  });
});
