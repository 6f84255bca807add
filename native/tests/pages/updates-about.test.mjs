// Update check and installation, and the About tab's diagnostic report: silent and announced
// checks, the badge and the dot, one installation at a time, the release page after a failure
// (only when the build names one), and the report copied with and without the web view's clipboard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness/kelo-page.mjs';
import { withSettings, settingsView, defaultAnswers, loggedLines } from './harness/settings-page.mjs';

const EN = { kelo_ui_lang: 'en' };
const HOSTILE = '<img src=x onerror="window.__owned=1">';
const COPY_FAILED = 'Could not copy the diagnostic report. The cause is in kelo_diagnostics.log.';
const RELEASE_PAGE = 'https://releases.kelo.invalid/latest';
const OFFER = { current_version: '0.1.0', version: '1.2.0' };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const status = () => ({
  text: document.getElementById('footer-status-text').textContent,
  state: ['success', 'modified', 'error'].find((s) => document.querySelector('.footer-status').classList.contains(s)),
});
const badge = () => ({
  badge: !document.getElementById('update-badge').hidden,
  // Laid out at all (a flex item or an absolutely placed element is blockified, so not 'inline-').
  badgeDisplay: getComputedStyle(document.getElementById('update-badge')).display !== 'none',
  dot: !document.getElementById('update-dot').hidden,
  dotDisplay: getComputedStyle(document.getElementById('update-dot')).display !== 'none',
  text: document.getElementById('update-badge-text').textContent,
});
const settled = (command, count) => window.__keloTest.calls.filter((c) => c.cmd === command[0] && c.settled).length >= command[1];

test('a silent check runs at start-up only when asked for, and its failure shows nothing', async () => {
  await withSettings(browser, { storage: EN, answers: { check_for_app_update: { error: 'Update check failed: offline' } } }, async (kelo) => {
    await kelo.tick(0);
    assert.equal((await kelo.calls('check_for_app_update')).length, 0);
  });
  const answers = {
    ...defaultAnswers(settingsView({ automatic_update_checks: true })),
    check_for_app_update: { error: 'Update check timed out after 30 seconds' },
  };
  await withSettings(browser, { storage: EN, answers }, async (kelo) => {
    await kelo.waitFor(settled, ['check_for_app_update', 1], { message: 'silent check' });
    await kelo.tick(0);
    // The status line keeps what the settings form's load left there.
    await kelo.waitFor(() => performance.getEntriesByName('form filled').length > 0, null, { message: 'form filled' });
    assert.deepEqual(await kelo.evaluate(status), { text: 'Settings loaded', state: 'success' });
    const shown = await kelo.evaluate(badge);
    assert.deepEqual([shown.badge, shown.dot], [false, false]);
    assert.equal(await kelo.evaluate(() => document.getElementById('btn-check-updates').disabled), false);
  });
  // A silent check that finds an update shows the badge and the dot, but no message.
  await withSettings(browser, {
    storage: EN,
    answers: { ...defaultAnswers(settingsView({ automatic_update_checks: true })), check_for_app_update: { value: OFFER } },
  }, async (kelo) => {
    await kelo.waitFor(settled, ['check_for_app_update', 1], { message: 'silent check' });
    await kelo.tick(0);
    // The status line keeps what the settings form's load left there.
    await kelo.waitFor(() => performance.getEntriesByName('form filled').length > 0, null, { message: 'form filled' });
    assert.deepEqual(await kelo.evaluate(status), { text: 'Settings loaded', state: 'success' });
    assert.deepEqual(await kelo.evaluate(badge), {
      badge: true, badgeDisplay: true, dot: true, dotDisplay: true, text: 'Update available (v1.2.0)',
    });
  });
});

test('announced checks: up to date, an offer, a failure; the version and the error stay text', async () => {
  const answers = {
    check_for_app_update: {
      sequence: [
        { value: { current_version: '0.1.0', version: HOSTILE } },
        { value: null },
        { error: HOSTILE },
        { error: 'Updates are not available for this build' },
        { hold: true },
      ],
    },
  };
  await withSettings(browser, { storage: EN, answers }, async (kelo) => {
    const check = async (count) => {
      await kelo.page.click('#btn-check-updates');
      await kelo.waitFor(settled, ['check_for_app_update', count], { message: `check ${count}` });
      await kelo.tick(0);
    };
    await check(1);
    assert.deepEqual(await kelo.evaluate(status), { text: `Kelo v${HOSTILE} is available.`, state: 'success' });
    assert.equal((await kelo.evaluate(badge)).text, `Update available (v${HOSTILE})`);
    assert.equal(await kelo.evaluate(() => document.querySelectorAll('img').length + (window.__owned ? 1 : 0)), 0);

    await check(2);
    assert.deepEqual(await kelo.evaluate(status), { text: 'Kelo is up to date.', state: 'success' });
    const none = await kelo.evaluate(badge);
    assert.deepEqual([none.badge, none.dot], [false, false]);

    // The cause is in the native log; the line says what it means in one sentence.
    await check(3);
    assert.deepEqual(await kelo.evaluate(status), {
      text: 'Could not check for updates. The details are in the diagnostic report (About tab).',
      state: 'error',
    });
    assert.equal(await kelo.evaluate(() => document.querySelectorAll('img').length), 0);

    // A build without an update feed says so, in the page's language, as no failure.
    await check(4);
    assert.deepEqual(await kelo.evaluate(status), { text: 'Updates are not available for this build', state: 'success' });
    await kelo.evaluate(() => {
      const select = document.getElementById('select-ui-lang');
      select.value = 'de';
      select.dispatchEvent(new Event('change'));
    });
    await kelo.setAnswer('check_for_app_update', { error: 'Updates are not available for this build' });
    await check(5);
    assert.deepEqual(await kelo.evaluate(status), { text: 'Für diesen Build sind keine Updates verfügbar', state: 'success' });
    await kelo.setAnswer('check_for_app_update', { hold: true });

    // The button is disabled while a check runs.
    await kelo.page.click('#btn-check-updates');
    assert.equal(await kelo.evaluate(() => document.getElementById('btn-check-updates').disabled), true);
  });
});

test('installing: one at a time; a failure opens the release page when the build names one; success restarts', async () => {
  const answers = (install) => ({
    ...defaultAnswers(settingsView({ automatic_update_checks: true })),
    check_for_app_update: { value: OFFER },
    install_app_update: install,
    relaunch_app: { value: null },
  });
  await withSettings(browser, { storage: EN, releasePage: RELEASE_PAGE, answers: answers({ hold: true }) }, async (kelo) => {
    await kelo.waitFor(settled, ['check_for_app_update', 1], { message: 'silent check' });
    await kelo.page.click('#tab-btn-about');
    await kelo.tick(0);
    await kelo.screenshot('about-update-badge');
    await kelo.page.click('#update-badge');
    await kelo.page.click('#update-badge');
    await kelo.tick(0);
    assert.equal((await kelo.calls('install_app_update')).length, 1);
    assert.deepEqual(await kelo.evaluate(status), { text: 'Installing the update…', state: 'success' });
    await kelo.release('install_app_update', { error: 'Update installation failed: bad signature' });
    await kelo.waitFor(settled, ['open_url', 1], { message: 'release page' });
    assert.deepEqual(await kelo.evaluate(status), {
      text: 'The update could not be installed. The release page opens so you can install it by hand.', state: 'error',
    });
    assert.deepEqual((await kelo.calls('open_url')).map((c) => c.args), [{ url: RELEASE_PAGE }]);
    assert.equal((await kelo.calls('relaunch_app')).length, 0);
    // Once it has ended, another click installs again.
    await kelo.page.click('#update-badge');
    await kelo.tick(0);
    assert.equal((await kelo.calls('install_app_update')).length, 2);
  });

  // A build without a release page shows only the error.
  await withSettings(browser, { storage: EN, answers: answers({ error: 'Update download timed out after 15 minutes' }) }, async (kelo) => {
    await kelo.waitFor(settled, ['check_for_app_update', 1], { message: 'silent check' });
    await kelo.page.click('#tab-btn-about');
    await kelo.page.click('#update-badge');
    await kelo.waitFor(() => document.querySelector('.footer-status.error'), null, { message: 'error' });
    await kelo.tick(0);
    assert.equal((await kelo.calls('open_url')).length, 0);
  });

  // Success restarts; a badge clicked with no update known checks first.
  await withSettings(browser, { storage: EN, answers: { ...answers({ value: null }), ...defaultAnswers(), check_for_app_update: { value: OFFER } } }, async (kelo) => {
    await kelo.page.click('#tab-btn-about');
    await kelo.evaluate(() => { document.getElementById('update-badge').hidden = false; });
    await kelo.page.click('#update-badge');
    await kelo.waitFor(settled, ['relaunch_app', 1], { message: 'relaunch' });
    assert.deepEqual((await kelo.calls()).filter((c) => /update|relaunch/.test(c.cmd)).map((c) => c.cmd),
      ['check_for_app_update', 'install_app_update', 'relaunch_app']);
    assert.deepEqual(await kelo.evaluate(status), { text: 'Update installed. Restarting…', state: 'success' });
  });
});

test('diagnostics: copied natively, through the web view clipboard as the fallback, or a short error with the cause in the log', async () => {
  const report = '# Kelo diagnostic report\n\n- version: 0.1.0\n';
  const answers = (copy) => ({ get_diagnostic_report: { value: report }, copy_to_clipboard: copy });
  const click = async (kelo) => {
    await kelo.page.click('#tab-btn-about');
    await kelo.page.click('#btn-copy-diagnostics');
    await kelo.waitFor(() => /clipboard|Could not/.test(document.getElementById('footer-status-text').textContent), null, { message: 'copied' });
  };
  await withSettings(browser, { storage: EN, answers: answers({ value: null }) }, async (kelo) => {
    await click(kelo);
    assert.deepEqual((await kelo.calls('copy_to_clipboard')).map((c) => c.args), [{ text: report }]);
    assert.deepEqual(await kelo.evaluate(status), { text: 'Diagnostic report copied to the clipboard', state: 'success' });
  });
  await withSettings(browser, { storage: EN, answers: answers({ error: 'Clipboard unavailable' }) }, async (kelo) => {
    await kelo.evaluate(() => {
      navigator.clipboard.writeText = async (text) => { window.__written = text; };
    });
    await click(kelo);
    assert.equal(await kelo.evaluate(() => window.__written), report);
    assert.deepEqual(await kelo.evaluate(status), { text: 'Diagnostic report copied to the clipboard', state: 'success' });
  });
  await withSettings(browser, { storage: EN, answers: answers({ error: `Clipboard unavailable ${HOSTILE}` }) }, async (kelo) => {
    await kelo.evaluate(() => {
      Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
    });
    await click(kelo);
    assert.deepEqual(await kelo.evaluate(status), { text: COPY_FAILED, state: 'error' });
    assert.deepEqual(await loggedLines(kelo), [
      ['ERROR', 'Diagnostics', `Failed to copy the diagnostic report: Clipboard unavailable ${HOSTILE}`],
    ]);
    assert.equal(await kelo.evaluate(() => document.querySelectorAll('img').length), 0);
  });
  await withSettings(browser, { storage: EN, answers: { get_diagnostic_report: { error: 'Failed to get app local data dir: none' } } }, async (kelo) => {
    await click(kelo);
    assert.deepEqual(await kelo.evaluate(status), { text: COPY_FAILED, state: 'error' });
    assert.deepEqual(await loggedLines(kelo), [
      ['ERROR', 'Diagnostics', 'Failed to copy the diagnostic report: Failed to get app local data dir: none'],
    ]);
    assert.equal((await kelo.calls('copy_to_clipboard')).length, 0);
  });
});
