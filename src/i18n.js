// Interface texts of the settings page in nine languages, the lookup, and the choice of language at
// start-up kept in step between the web view's local storage and the stored settings.
import ru from './i18n/ru.js';
import en from './i18n/en.js';
import de from './i18n/de.js';
import es from './i18n/es.js';
import fr from './i18n/fr.js';
import it from './i18n/it.js';
import zh from './i18n/zh.js';
import pt from './i18n/pt.js';
import tr from './i18n/tr.js';
import { invoke } from './bridge.js';

export const SUPPORTED_LANGUAGES = ['ru', 'en', 'de', 'es', 'fr', 'it', 'zh', 'pt', 'tr'];
export const i18nDict = { ru, en, de, es, fr, it, zh, pt, tr };

// The overlay reads the first key; the second is an older name still read once and kept in step.
export const STORAGE_KEY = 'kelo_ui_lang';
export const LEGACY_STORAGE_KEY = 'ui-language';

let currentLanguage = 'ru';

const has = (table, key) => Boolean(table) && Object.prototype.hasOwnProperty.call(table, key);

export function getCurrentLanguage() {
  return currentLanguage;
}

export function isSupportedLanguage(code) {
  return typeof code === 'string' && SUPPORTED_LANGUAGES.includes(code);
}

// The current language's map, or the Russian one when the language has none.
export function currentTexts() {
  return has(i18nDict, currentLanguage) ? i18nDict[currentLanguage] : i18nDict.ru;
}

export function getTranslation(key, params = {}) {
  const table = has(i18nDict, currentLanguage) ? i18nDict[currentLanguage] : null;
  let text = has(table, key) ? table[key] : has(i18nDict.ru, key) ? i18nDict.ru[key] : key;
  for (const [name, value] of Object.entries(params || {})) {
    text = text.split(`{${name}}`).join(String(value));
  }
  return text;
}

function textFor(code, key) {
  if (has(i18nDict, code) && has(i18nDict[code], key)) return i18nDict[code][key];
  if (has(i18nDict.ru, key)) return i18nDict.ru[key];
  return null;
}

function isTextField(element) {
  return element instanceof HTMLTextAreaElement || element instanceof HTMLInputElement;
}

// Puts the language's texts into the marked elements, the tooltips and the named attributes, and
// names the window (the shell shows the page's title as the window's).
export function applyTexts(code) {
  currentLanguage = code;
  document.documentElement.lang = has(i18nDict, code) ? code : 'ru';
  for (const element of document.querySelectorAll('[data-i18n]')) {
    const text = textFor(code, element.dataset.i18n);
    if (text === null) continue;
    if (isTextField(element)) element.placeholder = text;
    else element.textContent = text;
  }
  // Tooltips name their element for assistive technology too.
  for (const element of document.querySelectorAll('[data-i18n-title]')) {
    const text = textFor(code, element.dataset.i18nTitle);
    if (text === null) continue;
    element.title = text;
    element.setAttribute('aria-label', text);
  }
  // Names read only by assistive technology.
  for (const element of document.querySelectorAll('[data-i18n-aria]')) {
    const text = textFor(code, element.dataset.i18nAria);
    if (text !== null) element.setAttribute('aria-label', text);
  }
  const title = textFor(code, 'window_title');
  if (title !== null) document.title = title;
  const setAttribute = (id, attribute, key) => {
    const element = document.getElementById(id);
    const text = textFor(code, key);
    if (element && text !== null) element.setAttribute(attribute, text);
  };
  setAttribute('select-ui-lang', 'aria-label', 'general_ui_lang_title');
  setAttribute('btn-reset-hotkey', 'title', 'hotkey_reset_title');
  setAttribute('input-api-key', 'placeholder', 'api_key_placeholder');
  setAttribute('textarea-dictionary', 'placeholder', 'vocab_placeholder');
  setAttribute('input-hotkey', 'placeholder', 'hotkey_prompt');
  setAttribute('input-history-search', 'placeholder', 'history_search_placeholder');
}

function readStorage(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (error) {
    console.error('Local storage is unavailable', error);
    return null;
  }
}

export function storeLanguage(code) {
  try {
    window.localStorage.setItem(STORAGE_KEY, code);
    window.localStorage.setItem(LEGACY_STORAGE_KEY, code);
  } catch (error) {
    console.error('Failed to store interface language', error);
  }
}

// The stored language: the current key, or the older one only when the current key is absent.
// A value outside the nine counts as none and never falls through to the older key.
export function storedLanguage() {
  let value = readStorage(STORAGE_KEY);
  if (value === null) value = readStorage(LEGACY_STORAGE_KEY);
  return isSupportedLanguage(value) ? value : null;
}

export function browserLanguage() {
  const tag = String(navigator.language || '').toLowerCase();
  return tag.split(/[-_]/)[0];
}

export function provisionalLanguage() {
  const stored = storedLanguage();
  if (stored) return stored;
  const browser = browserLanguage();
  return isSupportedLanguage(browser) ? browser : 'en';
}

// Settles the language against the settings answer (`settings` null when unread): the local value
// wins, then the stored setting, then the provisional choice. Stores the choice and brings the
// settings record in line without waiting for it.
export function settleLanguage(settings, provisional) {
  const stored = storedLanguage();
  const read = settings !== null && typeof settings === 'object';
  const backend = read && isSupportedLanguage(settings.ui_language) ? settings.ui_language : null;
  const chosen = stored || backend || provisional;
  storeLanguage(chosen);
  if (read && settings.ui_language !== chosen) {
    invoke('set_ui_language', { uiLanguage: chosen }).catch((error) => {
      console.error('Failed to migrate interface language', error);
    });
  }
  return chosen;
}
