// The controls of the settings form that do more than hold a value: cloud or local recognition and
// the cards each shows, the local engine with its live status chip, the provider with its key input,
// custom server fields and key link, the microphone list and the sound controls. The hotkey
// recorder is in hotkey-recorder.js.
import { invoke } from './bridge.js';
import { getTranslation } from './i18n.js';
import { buildSelectPanel } from './select-panels.js';
import { formState, markSettingsModified, noteUnsavedChange, isLocalMode } from './form-state.js';
import { cardState, selectModelCard, showGpuCardsOfEngine } from './model-cards.js';

// Where each provider lets the user create a key.
export const KEY_LINKS = {
  gemini: { name: 'Google AI Studio', url: 'https://aistudio.google.com/app/apikey' },
  openai: { name: 'OpenAI Platform', url: 'https://platform.openai.com/api-keys' },
  groq: { name: 'Groq Console', url: 'https://console.groq.com/keys' },
  huggingface: { name: 'Hugging Face', url: 'https://huggingface.co/settings/tokens' },
  custom: { name: 'DeepInfra / Custom', url: 'https://deepinfra.com/dash/api_keys' },
};

// The engine status: fast polling after a change until the server runs or the window passes; the
// slow refresh only while the window has the keyboard focus.
export const ENGINE_FAST_POLL_MS = 700;
export const ENGINE_START_WINDOW_MS = 60000;
export const ENGINE_SLOW_POLL_MS = 10000;

const $ = (id) => document.getElementById(id);
const t = (key, params) => getTranslation(key, params);

function show(id, visible) {
  const element = $(id);
  if (element) element.hidden = !visible;
}

// --- cloud or local, and the local engine

export function updateEngineUI() {
  const local = isLocalMode();
  const provider = $('select-provider').value;
  show('local-engine-section', local);
  show('card-api-keys', !local);
  show('card-cloud-fallback', !local);
  show('card-cloud-functions', !local && provider !== 'huggingface');
  if (local) {
    updateLocalEngineUI();
  } else {
    show('card-language', false);
    show('card-vocabulary', false);
    show('card-streaming', false);
  }
}

export function updateLocalEngineUI() {
  const parakeet = $('select-local-engine').value === 'parakeet';
  show('card-vocabulary', !parakeet);
  show('card-language', !parakeet);
  show('card-streaming', parakeet);
  show('gpu-acceleration-settings', true);
  showGpuCardsOfEngine();
  show('group-whisper-models', !parakeet);
  show('group-parakeet-models', parakeet);
  if (parakeet) {
    selectModelCard('parakeet-v3');
  } else if (cardState.selectedModelName === 'parakeet-v3') {
    selectModelCard(cardState.lastSelectedWhisperModel || 'large-v3-turbo-q5_0');
  }
}

function onLocalEngineChanged() {
  updateLocalEngineUI();
  markSettingsModified(true);
  refreshEngineHealth();
  kickEngineStatusPolling();
}

// --- engine status chip

// The reasons the health answer gives for an engine that cannot start, and their texts.
const PROBLEM_TEXTS = {
  'program-missing': 'engine_problem_program_missing',
  'model-missing': 'engine_problem_model_missing',
  'start-failed': 'engine_problem_start_failed',
};

let lastHealthState = null;
let engineStartNoticeUntil = 0;
let engineFastPollTimer = null;
let engineHealthTimer = null;

function spinner() {
  const element = document.createElement('span');
  element.className = 'spinner-inline';
  element.setAttribute('aria-hidden', 'true');
  return element;
}

export async function refreshEngineHealth() {
  let health;
  try {
    health = await invoke('get_engine_health');
  } catch (error) {
    console.error('Failed to get engine health:', error);
    return;
  }
  if (health === null || typeof health !== 'object') return;
  lastHealthState = health;
  const chip = $('engine-health-chip');
  if (!chip) return;
  chip.classList.remove('health-ok', 'health-warn');
  chip.hidden = false;
  chip.removeAttribute('title');
  const whisper = health.engine === 'whisper';
  if (health.running) {
    chip.textContent = t(whisper ? 'engine_health_whisper_running' : 'engine_health_parakeet_running', {
      provider: health.provider ?? 'cpu',
      port: health.port ?? '?',
    });
    chip.classList.add('health-ok');
  } else if (typeof health.problem === 'string') {
    // The engine's last start failed: say why instead of waiting for a start that will not come.
    // The log's own text stays in the tooltip.
    chip.textContent = t(PROBLEM_TEXTS[health.problem] || 'engine_problem_start_failed', {
      engine: whisper ? 'Whisper' : 'Parakeet',
    });
    if (typeof health.error === 'string' && health.error !== '') chip.title = health.error;
    chip.classList.add('health-warn');
  } else if (Date.now() < engineStartNoticeUntil) {
    chip.replaceChildren(spinner(), document.createTextNode(` ${t('engine_starting')}`));
    chip.classList.add('health-warn');
  } else {
    chip.textContent = t(whisper ? 'engine_health_whisper_stopped' : 'engine_health_parakeet_stopped');
    chip.classList.add('health-warn');
  }
}

// A running server counts only for the engine the form shows: an answer given before the change
// reached the native side still names the engine that ran before.
function chosenEngineRuns() {
  return Boolean(lastHealthState?.running) && lastHealthState.engine === $('select-local-engine').value;
}

export function kickEngineStatusPolling(windowMs = ENGINE_START_WINDOW_MS) {
  engineStartNoticeUntil = Date.now() + windowMs;
  if (engineFastPollTimer !== null) return;
  engineFastPollTimer = setInterval(() => {
    if (chosenEngineRuns() || Date.now() >= engineStartNoticeUntil) {
      clearInterval(engineFastPollTimer);
      engineFastPollTimer = null;
    }
    refreshEngineHealth();
  }, ENGINE_FAST_POLL_MS);
}

export function startEngineHealthTimer() {
  if (engineHealthTimer !== null) return;
  engineHealthTimer = setInterval(() => {
    if (document.hasFocus()) refreshEngineHealth();
  }, ENGINE_SLOW_POLL_MS);
}

// --- provider, key and custom server

let previousSelProvider = 'gemini';
// The provider whose key text the key field holds.
let fieldProvider = null;

function currentProvider() {
  return $('select-provider').value;
}

export function rememberProvider() {
  previousSelProvider = currentProvider();
}

const keyInput = () => $('input-api-key');
// The key field with its eye button.
const keyGroup = () => keyInput().closest('.input-with-button') || keyInput();

function inKeyField(element = document.activeElement) {
  return element instanceof Node && keyGroup().contains(element);
}

// The key field shows the current provider's unsaved key text. While the user is in it, the text
// they entered stays, also once it is stored (so a key pasted and then edited is stored whole);
// a stored key is never shown to a field the user comes to.
export function renderProviderKeyInput() {
  const provider = currentProvider();
  if (provider !== fieldProvider || !inKeyField()) {
    keyInput().value = formState.apiKeys[provider] || '';
    fieldProvider = provider;
    formState.keyBeingTyped = false;
  }
  renderKeyPlaceholder();
}

// The placeholder says whether the native side holds a key; a stored key is never shown.
function renderKeyPlaceholder() {
  const provider = currentProvider();
  keyInput().placeholder = t(formState.apiKeyPresent[provider] ? 'key_saved_placeholder' : 'key_placeholder');
}

function keyLinkOf(provider) {
  return Object.prototype.hasOwnProperty.call(KEY_LINKS, provider) ? KEY_LINKS[provider] : KEY_LINKS.gemini;
}

export function updateApiKeyLink() {
  const link = $('link-get-key');
  if (!link) return;
  const { name, url } = keyLinkOf(currentProvider());
  link.href = url;
  link.textContent = t('api_get_key_pattern', { name });
}

export function updateCustomProviderUI() {
  const custom = currentProvider() === 'custom';
  show('custom-provider-url-group', custom);
  show('custom-provider-model-group', custom);
}

// A key is saved whole: what is typed in the field waits until the field is left, Enter is pressed
// or text is pasted or dropped into it; a pause in the typing saves nothing.
let insertingWhole = false;

function onKeyInput(event) {
  const provider = currentProvider();
  formState.apiKeys[provider] = keyInput().value;
  formState.apiKeyDirty[provider] = true;
  const whole = insertingWhole || event.inputType === 'insertFromPaste' || event.inputType === 'insertFromDrop';
  insertingWhole = false;
  if (whole || !inKeyField()) {
    commitKey();
  } else {
    formState.keyBeingTyped = true;
    noteUnsavedChange();
  }
}

function commitKey() {
  formState.keyBeingTyped = false;
  if (formState.apiKeyDirty[currentProvider()]) markSettingsModified(true);
}

function onKeyPressed(event) {
  insertingWhole = false;
  if (event.key === 'Enter' && !event.isComposing) commitKey();
}

// The text of a paste or drop arrives with the next "input".
function onWholeInsert() {
  insertingWhole = true;
}

// Moving between the field and its eye button stays in the field.
function onKeyFieldLeft(event) {
  if (inKeyField(event.relatedTarget)) return;
  const provider = currentProvider();
  if (formState.apiKeyDirty[provider]) {
    commitKey();
  } else {
    // What stays is a key already stored (or nothing): it goes with the user.
    formState.keyBeingTyped = false;
    formState.apiKeys[provider] = '';
    keyInput().value = '';
  }
}

function onProviderChanged() {
  // The field's text stays with its provider while it is an unsaved key.
  const previous = previousSelProvider;
  formState.apiKeys[previous] = formState.apiKeyDirty[previous] ? keyInput().value : '';
  previousSelProvider = currentProvider();
  renderProviderKeyInput();
  updateApiKeyLink();
  updateCustomProviderUI();
  updateEngineUI();
  markSettingsModified(true);
}

function toggleKeyVisibility() {
  const input = keyInput();
  const visible = input.type === 'password';
  input.type = visible ? 'text' : 'password';
  $('btn-toggle-key').classList.toggle('visible', visible);
}

// --- microphones

function defaultDeviceOption() {
  const option = document.createElement('option');
  option.value = 'default';
  option.dataset.i18n = 'audio_device_default';
  option.textContent = t('audio_device_default');
  return option;
}

function deviceOption(name) {
  const option = document.createElement('option');
  option.value = name;
  option.textContent = name;
  return option;
}

// A saved device the system does not list (unplugged) stays chosen under its own name, so a save
// keeps it rather than storing an empty name.
export function chooseDevice(select, device) {
  if (![...select.options].some((option) => option.value === device)) select.append(deviceOption(device));
  select.value = device;
  buildSelectPanel(select);
}

export async function loadAudioDevices(device = 'default') {
  const select = $('select-audio-device');
  const choice = device || select.value || 'default';
  let names;
  try {
    names = await invoke('get_audio_input_devices');
    if (!Array.isArray(names)) throw new Error('the device list is not a list');
  } catch (error) {
    console.error('Failed to load audio input devices', error);
    chooseDevice(select, choice);
    return;
  }
  const options = [defaultDeviceOption()];
  for (const name of names) {
    if (typeof name !== 'string' || name.trim() === '' || name === 'default') continue;
    options.push(deviceOption(name));
  }
  select.replaceChildren(...options);
  chooseDevice(select, choice);
}

// --- sounds

export function updateSoundUI() {
  const on = $('checkbox-sounds').checked;
  show('sound-theme-group', on);
  show('sound-volume-group', on);
}

function onVolumeMoved() {
  $('volume-value-label').textContent = `${$('range-sound-volume').value}%`;
}

// --- feature hooks of main.js

export function bind() {
  $('radio-cloud').addEventListener('change', updateEngineUI);
  $('radio-local').addEventListener('change', updateEngineUI);
  $('select-local-engine').addEventListener('change', onLocalEngineChanged);
  $('select-provider').addEventListener('change', onProviderChanged);
  keyInput().addEventListener('input', onKeyInput);
  keyInput().addEventListener('keydown', onKeyPressed);
  keyInput().addEventListener('paste', onWholeInsert);
  keyInput().addEventListener('drop', onWholeInsert);
  keyGroup().addEventListener('focusout', onKeyFieldLeft);
  // A click on the eye button leaves the focus (and the caret) in the key field.
  $('btn-toggle-key').addEventListener('mousedown', (event) => event.preventDefault());
  $('btn-toggle-key').addEventListener('click', toggleKeyVisibility);
  $('select-audio-device').addEventListener('change', () => markSettingsModified(true));
  $('checkbox-sounds').addEventListener('change', updateSoundUI);
  $('range-sound-volume').addEventListener('input', onVolumeMoved);
}

export function languageApplied() {
  updateApiKeyLink();
  renderKeyPlaceholder();
}
