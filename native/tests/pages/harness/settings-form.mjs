// The settings form in the harness: the page opened in English with its form filled, and small
// helpers to change controls and read what the form sent.
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { SRC_DIR } from './kelo-page.mjs';
import { withSettings, settingsView } from './settings-page.mjs';

export const english = (await import(pathToFileURL(path.join(SRC_DIR, 'i18n', 'en.js')).href)).default;

// True once the form's first load has ended.
export function formFilled() {
  return performance.getEntriesByName('form filled').length > 0;
}

// Options: settings (the SettingsView answered; English by default), answers, storage and the
// other openPage options; waitForForm false leaves the wait for the form to the test.
export async function withForm(browser, options, body) {
  const settings = options.settings ?? settingsView({ ui_language: 'en' });
  const answers = { get_settings: { value: settings }, ...(options.answers || {}) };
  const storage = options.storage ?? { kelo_ui_lang: 'en' };
  return withSettings(browser, { ...options, answers, storage }, async (kelo) => {
    if (options.waitForForm !== false) await kelo.waitFor(formFilled, null, { message: 'form filled' });
    await body(kelo);
  });
}

// Clicks an element from the page's own code (a hidden switch input included).
export async function click(kelo, id) {
  await kelo.evaluate((target) => document.getElementById(target).click(), id);
}

// Sets a control's value from code and fires the events a user's change would.
export async function setValue(kelo, id, value, ...events) {
  await kelo.evaluate(
    (target, text, names) => {
      const element = document.getElementById(target);
      element.value = text;
      for (const name of names) element.dispatchEvent(new Event(name, { bubbles: true }));
    },
    id,
    value,
    events,
  );
}

export async function callCount(kelo, command) {
  return (await kelo.calls(command)).length;
}

// The settings objects of every set_settings call so far.
export async function savedObjects(kelo) {
  return (await kelo.calls('set_settings')).map((call) => call.args.settings);
}
