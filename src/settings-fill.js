// Filling the settings form from a SettingsView: each member's control (a missing or empty value
// takes its default), then the cards that depend on them, the device list and the model and GPU
// cards. Members the user changed since the form last matched the store are left as they are.
import {
  updateEngineUI,
  renderProviderKeyInput,
  rememberProvider,
  updateApiKeyLink,
  updateCustomProviderUI,
  updateSoundUI,
  loadAudioDevices,
  chooseDevice,
} from './engine-controls.js';
import { DEFAULT_HOTKEY, setHotkey } from './hotkey-recorder.js';
import {
  cardState,
  refreshDownloadedModels,
  selectGpuProvider,
  selectModelCard,
  updateGpuCardStates,
} from './model-cards.js';
import { formState, PROVIDERS, DEFAULT_CUSTOM_API_URL, DEFAULT_CUSTOM_MODEL } from './form-state.js';

const $ = (id) => document.getElementById(id);

// The value, or the fallback when it is missing or empty.
export const viewText = (value, fallback) => (typeof value === 'string' && value !== '' ? value : fallback);

function setSelect(id, value) {
  const select = $(id);
  if (select) select.value = value;
}

function setChecked(id, value) {
  const box = $(id);
  if (box) box.checked = Boolean(value);
}

const volumePercent = (view) =>
  typeof view.overlay_sound_volume === 'number' && Number.isFinite(view.overlay_sound_volume)
    ? Math.round(view.overlay_sound_volume * 100)
    : 80;

// Switches: member, control, and whether a missing value turns it on.
const SWITCHES = [
  ['toggle_enabled', 'checkbox-toggle', false],
  ['cloud_fallback_enabled', 'checkbox-cloud-fallback', true],
  ['autostart', 'checkbox-autostart', false],
  ['automatic_update_checks', 'checkbox-automatic-update-checks', false],
  ['streaming_enabled', 'checkbox-streaming', false],
  ['overlay_sounds', 'checkbox-sounds', true],
  ['copy_context_on_start', 'checkbox-selection-edit-enabled', false],
  ['log_speech_text', 'setting-log-speech-text', false],
  ['overlay_show_timer', 'checkbox-overlay-show-timer', true],
];

// How each member reaches its control; setting values from code fires no "change". The device list
// is filled apart.
const FILL = [
  ['transcription_mode', (view) => {
    $('radio-local').checked = view.transcription_mode === 'local';
    $('radio-cloud').checked = view.transcription_mode !== 'local';
  }],
  ['model_name', (view) => {
    if (view.model_name && view.model_name !== 'parakeet-v3' && view.model_name !== 'punctuation') {
      cardState.lastSelectedWhisperModel = view.model_name;
    }
    selectModelCard(viewText(view.model_name, 'base'));
  }],
  ['api_provider', (view) => setSelect('select-provider', viewText(view.api_provider, 'gemini'))],
  ['custom_api_url', (view) => {
    $('input-custom-url').value = viewText(view.custom_api_url, DEFAULT_CUSTOM_API_URL);
  }],
  ['custom_model_name', (view) => {
    $('input-custom-model').value = viewText(view.custom_model_name, DEFAULT_CUSTOM_MODEL);
  }],
  ['hotkey', (view) => setHotkey(viewText(view.hotkey, DEFAULT_HOTKEY))],
  ['language', (view) => setSelect('select-language', viewText(view.language, 'auto'))],
  ['local_engine', (view) => setSelect('select-local-engine', viewText(view.local_engine, 'whisper'))],
  ['dictionary', (view) => {
    $('textarea-dictionary').value = viewText(view.dictionary, '');
  }],
  ...SWITCHES.map(([member, id, on]) => [member, (view) => setChecked(id, on ? view[member] !== false : view[member])]),
  ['local_acceleration', (view) => {
    cardState.activeLocalAcceleration = viewText(view.local_acceleration, 'cpu');
  }],
  ['overlay_sound_theme', (view) => setSelect('select-sound-theme', viewText(view.overlay_sound_theme, 'zen'))],
  ['overlay_sound_volume', (view) => {
    $('range-sound-volume').value = String(volumePercent(view));
    $('volume-value-label').textContent = `${volumePercent(view)}%`;
  }],
];

// Fills every control but those of the members in `keep` (changed by the user since the form last
// matched the store), then the cards that depend on them.
export function fillControls(view, keep) {
  for (const [member, fill] of FILL) {
    if (!keep.has(member)) fill(view);
  }
  for (const provider of PROVIDERS) {
    // A key not stored yet (its save may have failed) stays until it is stored or cleared.
    if (!formState.apiKeyDirty[provider]) formState.apiKeys[provider] = '';
    formState.apiKeyPresent[provider] = view[`has_api_key_${provider}`] === true;
  }
  rememberProvider();
  renderProviderKeyInput();
  updateApiKeyLink();
  updateCustomProviderUI();
  updateSoundUI();
  updateEngineUI();
}

// The device list, then the model and GPU cards. A device the user picks while the list is
// fetched stays chosen.
export async function refreshLists(view, keep) {
  const select = $('select-audio-device');
  const device = keep.has('audio_input_device') ? select.value : viewText(view.audio_input_device, 'default');
  let picked = null;
  const notePick = () => {
    picked = select.value;
  };
  select.addEventListener('change', notePick);
  try {
    await loadAudioDevices(device);
  } finally {
    select.removeEventListener('change', notePick);
  }
  if (picked !== null) chooseDevice(select, picked);
  await refreshDownloadedModels();
  selectGpuProvider(cardState.activeLocalAcceleration);
  await updateGpuCardStates();
}
