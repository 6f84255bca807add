// The settings form: filled from get_settings, every noticed change saved by itself after a short
// pause (keys through set_provider_key after the record), one save at a time. The form remembers
// what it last knew to be stored, so a load keeps every change the user made since (also one made
// while the load ran) and takes the stored value of every other member: a reload after another
// window or the tray changed the settings, also one that waits for a running save, never undoes
// either side. A failed save is tried again after a growing pause while its error stays shown.
import { invoke, listen, logCause } from './bridge.js';
import { getTranslation, getCurrentLanguage } from './i18n.js';
import { showStatus } from './status.js';
import {
  formState,
  PROVIDERS,
  isLocalMode,
  hasUnsavedKeys,
  hasUnsavedChanges,
  markSettingsModified,
  showModified,
} from './form-state.js';
import {
  renderProviderKeyInput,
  refreshEngineHealth,
  kickEngineStatusPolling,
  startEngineHealthTimer,
} from './engine-controls.js';
import { hotkeyForSave } from './hotkey-recorder.js';
import { cardState } from './model-cards.js';
import { fillControls, refreshLists, viewText } from './settings-fill.js';

// The form's state and constants live in form-state.js; callers that know the form by this module
// (the page tests) find them here too.
export {
  formState,
  PROVIDERS,
  DEFAULT_CUSTOM_API_URL,
  DEFAULT_CUSTOM_MODEL,
  AUTOSAVE_IMMEDIATE_MS,
  AUTOSAVE_DELAYED_MS,
} from './form-state.js';

export const READY_AFTER_SAVE_MS = 3000;
// A failed save or reload is tried again after 2 s, then after twice the last pause, at most a
// minute apart.
export const SAVE_RETRY_FIRST_MS = 2000;
export const SAVE_RETRY_MAX_MS = 60000;

const $ = (id) => document.getElementById(id);
const t = (key, params) => getTranslation(key, params);

// The members whose control differs from what the form last knew to be stored.
function editedMembers() {
  const synced = formState.lastSynced;
  if (!synced) return new Set();
  const now = buildSettingsObject();
  return new Set(Object.keys(now).filter((member) => member !== 'ui_language' && now[member] !== synced[member]));
}

// The pause before the next try after `failures` failed tries in a row.
function retryPause(failures) {
  return Math.min(SAVE_RETRY_FIRST_MS * 2 ** failures, SAVE_RETRY_MAX_MS);
}

let changeListenersAttached = false;

// Fills the form from `prefetched`, or from get_settings when it is null. A quiet load leaves the
// status line alone (it follows a save, or the form holds unsaved changes). A load asked for while
// one runs follows it.
export async function loadSettings(prefetched = null, { quiet = false } = {}) {
  if (formState.loadInFlight) {
    formState.reloadPending = true;
    return;
  }
  formState.loadInFlight = true;
  if (!quiet) showStatus(t('status_loading'));
  let loaded = false;
  try {
    const view = prefetched ?? (await invoke('get_settings'));
    if (view === null || typeof view !== 'object') throw new Error('the settings answer is not an object');
    const keep = formState.isSettingsLoaded ? editedMembers() : new Set();
    formState.lastLoaded = view;
    fillControls(view, keep);
    // Marks from here on are changes this load has not seen (its own card choice came before).
    const filled = formState.settingsRevision;
    const synced = buildSettingsObject();
    synced.audio_input_device = viewText(view.audio_input_device, 'default');
    for (const member of keep) if (member in view) synced[member] = view[member];
    await refreshLists(view, keep);
    formState.lastSynced = synced;
    formState.isSettingsLoaded = true;
    // Keys are no members: one typed while the load ran (or any other unsaved one) keeps the form
    // modified, and its pending autosave sends it.
    if (keep.size === 0 && formState.settingsRevision === filled && !hasUnsavedKeys()) {
      formState.settingsModified = false;
    }

    refreshEngineHealth();
    if (isLocalMode()) kickEngineStatusPolling();
    startEngineHealthTimer();

    if (!quiet) showStatus(t('status_loaded'));
    performance.mark('form filled');
    if (!changeListenersAttached) {
      attachChangeListeners();
      changeListenersAttached = true;
    }
    loaded = true;
  } catch (error) {
    logCause('Settings', 'Failed to load settings', error);
    showStatus(t('status_load_failed'), true);
  } finally {
    formState.loadInFlight = false;
    if (loaded) settleReload();
    else if (formState.isSettingsLoaded) oweReload();
    if (formState.reloadPending) {
      formState.reloadPending = false;
      loadSettings(null, { quiet: true });
    } else if (formState.savePending && !formState.reloadOwed) {
      // A save asked for during the load sends the merged form.
      formState.savePending = false;
      if (hasUnsavedChanges()) saveSettings();
    }
  }
}

function settleReload() {
  formState.reloadOwed = false;
  formState.loadFailures = 0;
  clearTimeout(formState.loadRetryTimeout);
  formState.loadRetryTimeout = null;
}

// Keeps a failed reload pending and tries it again after a growing pause; a "settings-changed"
// meanwhile tries at once.
function oweReload() {
  formState.reloadOwed = true;
  const pause = retryPause(formState.loadFailures);
  formState.loadFailures += 1;
  clearTimeout(formState.loadRetryTimeout);
  formState.loadRetryTimeout = setTimeout(() => {
    formState.loadRetryTimeout = null;
    if (formState.reloadOwed && !formState.loadInFlight && !formState.saveInFlight) {
      loadSettings(null, { quiet: hasUnsavedChanges() });
    }
  }, pause);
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

// Sends the dirty keys in provider order, but not one still being typed (a part of it would replace
// the stored key); answers the providers whose key could not be stored.
async function saveDirtyKeys() {
  const failed = [];
  const typed = formState.keyBeingTyped ? $('select-provider').value : null;
  for (const provider of PROVIDERS) {
    if (!formState.apiKeyDirty[provider] || provider === typed) continue;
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

const keyErrorText = () => `${t('status_save_error')} (${formState.failedKeys.join(', ')})`;

// The next try of a failed save; a save that starts meanwhile (a new change) is that try.
function scheduleRetry() {
  const pause = retryPause(formState.saveFailures);
  formState.saveFailures += 1;
  clearTimeout(formState.retryTimeout);
  formState.retryTimeout = setTimeout(() => {
    formState.retryTimeout = null;
    if (!formState.saveInFlight && formState.autoSaveTimeout === null && hasUnsavedChanges()) saveSettings();
  }, pause);
}

// Saves the whole form; a call while a save or a load runs, or while a failed reload is owed, queues
// one more save after it.
export async function saveSettings() {
  if (formState.saveInFlight || formState.loadInFlight || formState.reloadOwed) {
    formState.savePending = true;
    return;
  }
  formState.saveInFlight = true;
  clearTimeout(formState.retryTimeout);
  formState.retryTimeout = null;
  const revision = formState.settingsRevision;
  const button = $('btn-save-settings');
  if (button) button.disabled = true;
  let saved = false;
  try {
    showStatus(t('status_saving'));
    const provider = $('select-provider').value;
    formState.apiKeys[provider] = $('input-api-key').value.trim();

    const settings = buildSettingsObject();
    // With what the form last knew to be stored, the native side keeps the stored value of every
    // member the user has not changed: a change by the tray that lands before this write survives.
    await invoke('set_settings', { settings, base: formState.lastSynced });
    formState.lastSynced = settings;
    formState.failedKeys = await saveDirtyKeys();

    renderProviderKeyInput();
    if (isLocalMode()) kickEngineStatusPolling();
    if (formState.settingsRevision === revision) formState.settingsModified = false;

    clearTimeout(readyTimer);
    readyTimer = null;
    saved = formState.failedKeys.length === 0;
    if (saved && hasUnsavedKeys()) {
      // A key still being typed is saved when its field is left.
      showModified();
    } else if (saved) {
      showStatus(t('status_saved'));
      readyTimer = setTimeout(() => {
        readyTimer = null;
        if (!hasUnsavedChanges()) showStatus(t('status_ready'));
      }, READY_AFTER_SAVE_MS);
    } else {
      // Shown until those keys are stored: the next tries send them again.
      showStatus(keyErrorText(), true);
    }
  } catch (error) {
    logCause('Settings', 'Failed to save settings', error);
    showStatus(t('status_save_failed'), true);
  } finally {
    formState.saveInFlight = false;
    if (button) button.disabled = false;
    if (saved) formState.saveFailures = 0;
    else scheduleRetry();
    const again = formState.savePending || formState.settingsRevision !== revision;
    formState.savePending = false;
    // Another window or the tray may have changed the settings while this save ran (its own
    // "settings-changed" comes then too): take their changes into the form before the next save.
    if (formState.reloadPending) {
      formState.reloadPending = false;
      loadSettings(null, { quiet: true });
    }
    if (again) markSettingsModified(true);
  }
}

// The controls that are members of the form; the key field (input-api-key) is saved by
// engine-controls.js when it is left, on Enter or on a paste.
const FORM_CONTROLS = [
  'radio-cloud',
  'radio-local',
  'select-provider',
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

// Another writer's changes reach the form at once, or when the running save or load ends; a form
// with unsaved changes keeps them (the load takes only the members the user has not changed).
function onSettingsChanged() {
  if (!formState.isSettingsLoaded) return;
  if (formState.saveInFlight || formState.loadInFlight) {
    formState.reloadPending = true;
    return;
  }
  loadSettings(null, { quiet: hasUnsavedChanges() });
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
  $('btn-save-settings')?.addEventListener('click', () => saveSettings());
  listen('settings-changed', onSettingsChanged).catch(logListenFailure('settings-changed'));
  listen('streaming-degraded', onStreamingDegraded).catch(logListenFailure('streaming-degraded'));
}

export function start(settings) {
  return loadSettings(settings);
}

export function languageApplied() {
  if (formState.settingsModified) showModified();
  else if (formState.failedKeys.length > 0) showStatus(keyErrorText(), true);
  else if (hasUnsavedKeys()) showModified();
}
