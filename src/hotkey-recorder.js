// The hotkey field records a combination while it has the focus: modifiers by their physical key
// (so Super, AltGr and a non-US layout still give Win, Alt and the key's own letter), finished by a
// key or by releasing one of two or more held modifiers. The texts are those the native parser takes.
// Tab and Shift+Tab move the focus as anywhere else; with Ctrl, Alt or Win they are recorded.
// Left without a recording, the field shows the stored hotkey again, unless it held one recorded
// here that is not stored yet; only what the user recorded or reset is ever saved as an edit.
import { invoke } from './bridge.js';
import { getTranslation } from './i18n.js';
import { formState } from './form-state.js';

export const DEFAULT_HOTKEY = 'Alt+V';
const MODIFIER_ORDER = ['Ctrl', 'Alt', 'Shift', 'Win'];

const MODIFIER_BY_CODE = {
  ControlLeft: 'Ctrl',
  ControlRight: 'Ctrl',
  AltLeft: 'Alt',
  AltRight: 'Alt',
  ShiftLeft: 'Shift',
  ShiftRight: 'Shift',
  MetaLeft: 'Win',
  MetaRight: 'Win',
  OSLeft: 'Win',
  OSRight: 'Win',
};
const MODIFIER_BY_KEY = { Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Meta: 'Win', OS: 'Win' };
const NAMED_CODES = { Space: 'Space', CapsLock: 'Caps Lock', Tab: 'Tab' };

let isRecordingHotkey = false;
let hasRecordedThisSession = false;
const modifiers = new Set();
// Moves on every new text the field gets, so a late restore of the stored hotkey never
// overwrites a recording or a reset that came after the blur.
let fieldGeneration = 0;
// The hotkey the field stands for while it shows the prompt, half a combination or the fall-back
// after the stored one could not be read: the last one recorded, reset, restored or loaded.
let committedHotkey = DEFAULT_HOTKEY;
// The committed hotkey was recorded or reset here, not loaded or restored from the store.
let committedByUser = false;
let restorePending = false;
// The field shows "Alt+V" only because the stored hotkey could not be read: not an edit to save.
let fallbackShown = false;

// The hotkey a save sends: never the prompt, a combination still being recorded or the fall-back.
export function hotkeyForSave() {
  return isRecordingHotkey || restorePending || fallbackShown ? committedHotkey : field().value;
}

// A hotkey recorded or reset here that the form has not stored yet (its save failed or is still
// to come): the stored one must not replace it.
function committedIsUnsaved() {
  return committedByUser && committedHotkey !== formState.lastSynced?.hotkey;
}

// The loaded hotkey; a recording under way keeps its prompt and ends as it would have.
export function setHotkey(hotkey) {
  committedHotkey = hotkey;
  committedByUser = false;
  fallbackShown = false;
  if (isRecordingHotkey) return;
  restorePending = false;
  fieldGeneration += 1;
  field().value = hotkey;
}

export function modifierOf(event) {
  if (Object.prototype.hasOwnProperty.call(MODIFIER_BY_CODE, event.code)) return MODIFIER_BY_CODE[event.code];
  if (Object.prototype.hasOwnProperty.call(MODIFIER_BY_KEY, event.key)) return MODIFIER_BY_KEY[event.key];
  return null;
}

// The name of a non-modifier key, or null for a key the hotkey cannot use.
export function keyNameOf(event) {
  const code = String(event.code || '');
  let match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1];
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1];
  if (/^F[0-9]+$/.test(code)) return code;
  if (Object.prototype.hasOwnProperty.call(NAMED_CODES, code)) return NAMED_CODES[code];
  const key = String(event.key || '');
  if (/^[A-Za-z0-9]$/.test(key)) return key.toUpperCase();
  return null;
}

const ordered = () => MODIFIER_ORDER.filter((name) => modifiers.has(name));

function withhold(event) {
  event.preventDefault();
  event.stopPropagation();
}

function field() {
  return document.getElementById('input-hotkey');
}

function finish(input, combination) {
  hasRecordedThisSession = true;
  fieldGeneration += 1;
  committedHotkey = combination;
  committedByUser = true;
  input.value = combination;
  isRecordingHotkey = false;
  input.classList.remove('recording');
  input.blur();
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

function onFocus() {
  const input = field();
  if (!restorePending && !fallbackShown) {
    if (input.value !== committedHotkey) committedByUser = false;
    committedHotkey = input.value;
  }
  restorePending = false;
  fallbackShown = false;
  isRecordingHotkey = true;
  hasRecordedThisSession = false;
  modifiers.clear();
  fieldGeneration += 1;
  input.value = getTranslation('hotkey_prompt');
  input.classList.add('recording');
}

async function onBlur() {
  const input = field();
  isRecordingHotkey = false;
  modifiers.clear();
  input.classList.remove('recording');
  if (hasRecordedThisSession) return;
  const generation = ++fieldGeneration;
  if (committedIsUnsaved()) {
    input.value = committedHotkey;
    return;
  }
  restorePending = true;
  let hotkey = null;
  try {
    const settings = await invoke('get_settings');
    const stored = settings?.hotkey;
    hotkey = typeof stored === 'string' && stored !== '' ? stored : DEFAULT_HOTKEY;
  } catch (error) {
    console.error('Failed to restore the hotkey:', error);
  }
  if (generation !== fieldGeneration) return;
  restorePending = false;
  if (hotkey === null) {
    // The field still stands for the hotkey it showed before the focus.
    fallbackShown = true;
    input.value = DEFAULT_HOTKEY;
    return;
  }
  committedHotkey = hotkey;
  committedByUser = false;
  input.value = hotkey;
}

// Tab and Shift+Tab alone leave the field (ending the recording) instead of becoming the hotkey.
function movesFocus(event) {
  const tab = event.code === 'Tab' || (event.code === '' && event.key === 'Tab');
  const others =
    event.ctrlKey || event.altKey || event.metaKey || ['Ctrl', 'Alt', 'Win'].some((name) => modifiers.has(name));
  return tab && !others;
}

function onKeyDown(event) {
  if (!isRecordingHotkey || movesFocus(event)) return;
  withhold(event);
  const input = field();
  const modifier = modifierOf(event);
  if (modifier) {
    modifiers.add(modifier);
    input.value = ordered().join('+');
    return;
  }
  if (event.ctrlKey) modifiers.add('Ctrl');
  if (event.altKey) modifiers.add('Alt');
  if (event.shiftKey) modifiers.add('Shift');
  if (event.metaKey) modifiers.add('Win');
  const key = keyNameOf(event);
  if (key === null) return;
  finish(input, [...ordered(), key].join('+'));
}

function onKeyUp(event) {
  if (!isRecordingHotkey) return;
  const modifier = modifierOf(event);
  if (!modifier || modifiers.size === 0) return;
  withhold(event);
  const input = field();
  if (modifiers.size >= 2) {
    finish(input, ordered().join('+'));
    return;
  }
  modifiers.delete(modifier);
  input.value = modifiers.size === 0 ? getTranslation('hotkey_prompt') : ordered().join('+');
}

function onReset() {
  const input = field();
  fieldGeneration += 1;
  restorePending = false;
  fallbackShown = false;
  committedHotkey = DEFAULT_HOTKEY;
  committedByUser = true;
  input.value = DEFAULT_HOTKEY;
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

export function bind() {
  const input = field();
  if (!input) return;
  input.addEventListener('focus', onFocus);
  input.addEventListener('blur', () => {
    onBlur();
  });
  input.addEventListener('keydown', onKeyDown);
  input.addEventListener('keyup', onKeyUp);
  document.getElementById('btn-reset-hotkey')?.addEventListener('click', onReset);
}
