// The settings form: filled from get_settings, every noticed change saved by itself after a short
// pause (keys through set_provider_key after the record), one save at a time, and a reload when
// another window or the tray changed the settings while the form holds nothing unsaved.
import { invoke, listen } from './bridge.js';
import { getTranslation, getCurrentLanguage } from './i18n.js';
import { showStatus } from './status.js';
import {
  updateEngineUI,
  updateLocalEngineUI,
  renderProviderKeyInput,
  rememberProvider,
  updateApiKeyLink,
  updateCustomProviderUI,
  updateSoundUI,
  loadAudioDevices,
  refreshEngineHealth,
  kickEngineStatusPolling,
  startEngineHealthTimer,
} from './engine-controls.js';
import { DEFAULT_HOTKEY, hotkeyForSave, setHotkey } from './hotkey-recorder.js';
import {
  cardState,
  connectCardsToForm,
  refreshDownloadedModels,
  selectGpuProvider,
  selectModelCard,
  updateGpuCardStates,
} from './model-cards.js';

// Pauses of the autosave: a switch, radio or select saves almost at once, typing after a rest.
export const AUTOSAVE_IMMEDIATE_MS = 80;
export const AUTOSAVE_DELAYED_MS = 700;
export const READY_AFTER_SAVE_MS = 3000;

export const DEFAULT_CUSTOM_API_URL = 'https://api.deepinfra.com/v1/openai';
export const DEFAULT_CUSTOM_MODEL = 'openai/whisper-large-v3-turbo';

export const PROVIDERS = ['gemini', 'openai', 'groq', 'huggingface', 'custom'];

const perProvider = (value) => Object.fromEntries(PROVIDERS.map((provider) => [provider, value]));

// The page's form state; the control modules and the model and GPU cards read and change it.
export const formState = {
  isSettingsLoaded: false,
  settingsModified: false,
  settingsRevision: 0,
  autoSaveTimeout: null,
  saveInFlight: false,
  savePending: false,
  apiKeys: perProvider(''),
  apiKeyPresent: perProvider(false),
  apiKeyDirty: perProvider(false),
  // The chosen model and acceleration are the model cards' `cardState`.
  // The last SettingsView loaded: the members the form has no control for are saved as loaded.
  lastLoaded: null,
};

const $ = (id) => document.getElementById(id);
const t = (key, params) => getTranslation(key, params);

export function isLocalMode() {
  return Boolean($('radio-local')?.checked);
}

const text = (value, fallback) => (typeof value === 'string' && value !== '' ? value : fallback);

function setSelect(id, value) {
  const select = $(id);
  if (select) select.value = value;
}

function setChecked(id, value) {
  const box = $(id);
  if (box) box.checked = Boolean(value);
}

// Fills every control from a SettingsView; setting values from code fires no "change".
async function fillForm(view) {
  $('radio-local').checked = view.transcription_mode === 'local';
  $('radio-cloud').checked = view.transcription_mode !== 'local';

  const model = text(view.model_name, 'base');
  if (view.model_name && view.model_name !== 'parakeet-v3' && view.model_name !== 'punctuation') {
    cardState.lastSelectedWhisperModel = view.model_name;
  }
  selectModelCard(model);

  for (const provider of PROVIDERS) {
    formState.apiKeys[provider] = '';
    formState.apiKeyDirty[provider] = false;
    formState.apiKeyPresent[provider] = view[`has_api_key_${provider}`] === true;
  }

  setSelect('select-provider', text(view.api_provider, 'gemini'));
  rememberProvider();
  renderProviderKeyInput();
  updateApiKeyLink();

  $('input-custom-url').value = text(view.custom_api_url, DEFAULT_CUSTOM_API_URL);
  $('input-custom-model').value = text(view.custom_model_name, DEFAULT_CUSTOM_MODEL);
  updateCustomProviderUI();

  setHotkey(text(view.hotkey, DEFAULT_HOTKEY));
  setSelect('select-language', text(view.language, 'auto'));
  setSelect('select-local-engine', text(view.local_engine, 'whisper'));
  updateEngineUI();

  $('textarea-dictionary').value = text(view.dictionary, '');

  setChecked('checkbox-toggle', view.toggle_enabled);
  setChecked('checkbox-cloud-fallback', view.cloud_fallback_enabled !== false);
  setChecked('checkbox-autostart', view.autostart);
  setChecked('checkbox-automatic-update-checks', view.automatic_update_checks);
  setChecked('checkbox-streaming', view.streaming_enabled);
  setChecked('checkbox-sounds', view.overlay_sounds !== false);
  setChecked('checkbox-selection-edit-enabled', view.copy_context_on_start);
  setChecked('setting-log-speech-text', view.log_speech_text);
  setChecked('checkbox-overlay-show-timer', view.overlay_show_timer !== false);

  cardState.activeLocalAcceleration = text(view.local_acceleration, 'cpu');
  setSelect('select-sound-theme', text(view.overlay_sound_theme, 'zen'));
  const volume =
    typeof view.overlay_sound_volume === 'number' && Number.isFinite(view.overlay_sound_volume)
      ? Math.round(view.overlay_sound_volume * 100)
      : 80;
  $('range-sound-volume').value = String(volume);
  $('volume-value-label').textContent = `${volume}%`;
  updateSoundUI();
  updateEngineUI();

  await loadAudioDevices(text(view.audio_input_device, 'default'));
  await refreshDownloadedModels();
  selectGpuProvider(cardState.activeLocalAcceleration);
  await updateGpuCardStates();
}

let changeListenersAttached = false;

// Fills the form from `prefetched`, or from get_settings when it is null.
export async function loadSettings(prefetched = null) {
  showStatus(t('status_loading'));
  try {
    const view = prefetched ?? (await invoke('get_settings'));
    if (view === null || typeof view !== 'object') throw new Error('the settings answer is not an object');
    formState.lastLoaded = view;
    await fillForm(view);
    formState.isSettingsLoaded = true;
    formState.settingsModified = false;

    refreshEngineHealth();
    if (isLocalMode()) kickEngineStatusPolling();
    startEngineHealthTimer();

    showStatus(t('status_loaded'));
    performance.mark('form filled');
    if (!changeListenersAttached) {
      attachChangeListeners();
      changeListenersAttached = true;
    }
  } catch (error) {
    console.error('Failed to load settings:', error);
    showStatus(t('status_load_error') + errorText(error), true);
  }
}

function errorText(error) {
  if (error instanceof Error) return error.message;
  return String(error);
}

// Notes a change and (re)starts the autosave.
export function markSettingsModified(immediate = false) {
  if (!formState.isSettingsLoaded) return;
  formState.settingsModified = true;
  formState.settingsRevision += 1;
  showStatus(t('status_modified'), false, true);
  clearTimeout(formState.autoSaveTimeout);
  formState.autoSaveTimeout = setTimeout(
    () => {
      formState.autoSaveTimeout = null;
      if (formState.settingsModified) saveSettings();
    },
    immediate ? AUTOSAVE_IMMEDIATE_MS : AUTOSAVE_DELAYED_MS,
  );
}

const trimmed = (id) => $(id).value.trim();

// The record set_settings receives: the controls' values, then the two members the form has no
// control for, carried over from the last load (left out they would be reset to their defaults).
export function buildSettingsObject() {
  const loaded = formState.lastLoaded || {};
  return {
    transcription_mode: isLocalMode() ? 'local' : 'cloud',
    ui_language: getCurrentLanguage(),
    api_provider: $('select-provider').value,
    custom_api_url: trimmed('input-custom-url'),
    custom_model_name: trimmed('input-custom-model'),
    model_name: cardState.selectedModelName,
    hotkey: hotkeyForSave(),
    streaming_enabled: $('checkbox-streaming').checked,
    toggle_enabled: $('checkbox-toggle').checked,
    language: $('select-language').value,
    dictionary: $('textarea-dictionary').value,
    cloud_fallback_enabled: $('checkbox-cloud-fallback').checked,
    autostart: $('checkbox-autostart').checked,
    automatic_update_checks: $('checkbox-automatic-update-checks').checked,
    local_engine: $('select-local-engine').value,
    local_acceleration: cardState.activeLocalAcceleration,
    overlay_sounds: $('checkbox-sounds').checked,
    overlay_sound_theme: $('select-sound-theme').value,
    overlay_sound_volume: Number($('range-sound-volume').value) / 100,
    copy_context_on_start: $('checkbox-selection-edit-enabled').checked,
    audio_input_device: $('select-audio-device').value,
    log_speech_text: $('setting-log-speech-text').checked,
    overlay_show_timer: $('checkbox-overlay-show-timer').checked,
    voice_punctuation: typeof loaded.voice_punctuation === 'boolean' ? loaded.voice_punctuation : false,
    whisper_keep_in_memory:
      typeof loaded.whisper_keep_in_memory === 'boolean' ? loaded.whisper_keep_in_memory : true,
  };
}

// Sends the dirty keys in provider order; answers the providers whose key could not be stored.
async function saveDirtyKeys() {
  const failed = [];
  for (const provider of PROVIDERS) {
    if (!formState.apiKeyDirty[provider]) continue;
    const key = (formState.apiKeys[provider] || '').trim();
    try {
      await invoke('set_provider_key', { provider, key });
      formState.apiKeyPresent[provider] = key !== '';
      // A key typed again while this one was sent stays unsaved for the next save.
      if ((formState.apiKeys[provider] || '').trim() === key) {
        formState.apiKeyDirty[provider] = false;
        formState.apiKeys[provider] = '';
      }
    } catch (error) {
      console.error(`Failed to save ${provider} key:`, error);
      failed.push(provider);
    }
  }
  return failed;
}

let readyTimer = null;

// Saves the whole form; a call while a save runs queues one more save after it.
export async function saveSettings() {
  if (formState.saveInFlight) {
    formState.savePending = true;
    return;
  }
  formState.saveInFlight = true;
  const revision = formState.settingsRevision;
  const button = $('btn-save-settings');
  if (button) button.disabled = true;
  try {
    showStatus(t('status_saving'));
    const provider = $('select-provider').value;
    formState.apiKeys[provider] = $('input-api-key').value.trim();

    await invoke('set_settings', { settings: buildSettingsObject() });
    const failed = await saveDirtyKeys();

    renderProviderKeyInput();
    if (isLocalMode()) kickEngineStatusPolling();
    if (formState.settingsRevision === revision) formState.settingsModified = false;

    if (failed.length > 0) showStatus(`${t('status_save_error')} (${failed.join(', ')})`, true);
    else showStatus(t('status_saved'));
    clearTimeout(readyTimer);
    readyTimer = setTimeout(() => {
      readyTimer = null;
      if (!formState.settingsModified) showStatus(t('status_ready'));
    }, READY_AFTER_SAVE_MS);
  } catch (error) {
    console.error('Failed to save settings:', error);
    showStatus(t('status_save_error') + errorText(error), true);
  } finally {
    formState.saveInFlight = false;
    if (button) button.disabled = false;
    // Only a change or a request during the save leads to another one; a failed save alone keeps
    // its error shown and waits for the next change.
    const again = formState.savePending || formState.settingsRevision !== revision;
    formState.savePending = false;
    if (again) markSettingsModified(true);
  }
}

// The 21 controls that are members of the form.
const FORM_CONTROLS = [
  'radio-cloud',
  'radio-local',
  'select-provider',
  'input-api-key',
  'input-custom-url',
  'input-custom-model',
  'input-hotkey',
  'select-language',
  'textarea-dictionary',
  'checkbox-toggle',
  'checkbox-cloud-fallback',
  'checkbox-autostart',
  'checkbox-automatic-update-checks',
  'checkbox-streaming',
  'checkbox-sounds',
  'select-sound-theme',
  'range-sound-volume',
  'select-local-engine',
  'checkbox-selection-edit-enabled',
  'setting-log-speech-text',
  'checkbox-overlay-show-timer',
];

function isImmediateControl(element) {
  return element instanceof HTMLSelectElement || element.type === 'checkbox' || element.type === 'radio';
}

function attachChangeListeners() {
  for (const id of FORM_CONTROLS) {
    const element = $(id);
    if (!element) continue;
    const immediate = isImmediateControl(element);
    element.addEventListener('change', () => markSettingsModified(immediate));
    if (!(element instanceof HTMLSelectElement)) {
      element.addEventListener('input', () => markSettingsModified(false));
    }
  }
}

function onSettingsChanged() {
  if (!formState.isSettingsLoaded || formState.saveInFlight || formState.settingsModified) return;
  loadSettings();
}

function onStreamingDegraded(event) {
  console.warn('Streaming degraded:', event?.payload);
  showStatus(t('status_streaming_degraded'), true);
}

function logListenFailure(name) {
  return (error) => console.error(`Failed to listen to ${name}:`, error);
}

// Feature hooks of main.js.
export function bind() {
  connectCardsToForm({ markSettingsModified, updateLocalEngineUI, refreshEngineHealth, kickEngineStatusPolling });
  $('btn-save-settings')?.addEventListener('click', () => saveSettings());
  listen('settings-changed', onSettingsChanged).catch(logListenFailure('settings-changed'));
  listen('streaming-degraded', onStreamingDegraded).catch(logListenFailure('streaming-degraded'));
}

export function start(settings) {
  return loadSettings(settings);
}

export function languageApplied() {
  if (formState.settingsModified) showStatus(t('status_modified'), false, true);
}
