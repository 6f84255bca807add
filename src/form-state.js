// The settings form's state and constants, beneath every module of the form: the save and load
// logic (settings-form.js), the fill (settings-fill.js), the engine controls and the hotkey
// recorder read and change them here. Marking a change starts the one autosave timer; the save it
// runs sits above this module, so the entry module hands it in (`connectAutosave`).
import { getTranslation } from './i18n.js';
import { showStatus } from './status.js';

// Pauses of the autosave: a switch, radio or select saves almost at once, typing after a rest.
export const AUTOSAVE_IMMEDIATE_MS = 80;
export const AUTOSAVE_DELAYED_MS = 700;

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
  loadInFlight: false,
  // A "settings-changed" came while a save or a load ran: the form loads again when it ends.
  reloadPending: false,
  apiKeys: perProvider(''),
  apiKeyPresent: perProvider(false),
  apiKeyDirty: perProvider(false),
  // The shown provider's key is being typed in its field: no save sends it until the field is
  // left, Enter is pressed or text is pasted.
  keyBeingTyped: false,
  // Providers whose key the last save could not store; its error stays until they are stored.
  failedKeys: [],
  // Failed saves in a row, and the pending retry.
  saveFailures: 0,
  retryTimeout: null,
  // A reload after another writer's change failed: it is tried again, and saves wait for it (sent
  // before it, they would write back values older than that writer's).
  reloadOwed: false,
  loadFailures: 0,
  loadRetryTimeout: null,
  // The chosen model and acceleration are the model cards' `cardState`.
  // The last SettingsView loaded: the members the form has no control for are saved as loaded.
  lastLoaded: null,
  // The save object as the store holds it, as far as the form knows (from the last load or save).
  lastSynced: null,
};

export function isLocalMode() {
  return Boolean(document.getElementById('radio-local')?.checked);
}

export const hasUnsavedKeys = () => PROVIDERS.some((provider) => formState.apiKeyDirty[provider]);

export function hasUnsavedChanges() {
  return formState.settingsModified || hasUnsavedKeys();
}

let autosave = () => {};

// The save the autosave runs (settings-form.js's `saveSettings`); nothing is saved until then.
export function connectAutosave(save) {
  autosave = save;
}

export function showModified() {
  showStatus(getTranslation('status_modified'), false, true);
}

// Notes a change that its control saves once it is complete (a key being typed): no autosave yet.
export function noteUnsavedChange() {
  if (formState.isSettingsLoaded) showModified();
}

// Notes a change and (re)starts the autosave.
export function markSettingsModified(immediate = false) {
  if (!formState.isSettingsLoaded) return;
  formState.settingsModified = true;
  formState.settingsRevision += 1;
  showModified();
  clearTimeout(formState.autoSaveTimeout);
  formState.autoSaveTimeout = setTimeout(
    () => {
      formState.autoSaveTimeout = null;
      if (hasUnsavedChanges()) autosave();
    },
    immediate ? AUTOSAVE_IMMEDIATE_MS : AUTOSAVE_DELAYED_MS,
  );
}
