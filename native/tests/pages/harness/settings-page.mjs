// The settings window's page in the harness: a default SettingsView answer and a wait for the end
// of the page's start-up.
import { openPage, withPage } from './kelo-page.mjs';

// The settings as `get_settings` answers them for a fresh installation.
export function settingsView(overrides = {}) {
  return {
    ui_language: 'ru',
    transcription_mode: 'cloud',
    api_provider: 'gemini',
    custom_api_url: 'https://api.deepinfra.com/v1/openai',
    custom_model_name: 'openai/whisper-large-v3-turbo',
    model_name: 'base',
    hotkey: 'Alt+V',
    streaming_enabled: false,
    toggle_enabled: false,
    language: 'auto',
    dictionary: '',
    voice_punctuation: false,
    autostart: false,
    automatic_update_checks: false,
    overlay_sounds: true,
    overlay_sound_theme: 'zen',
    overlay_sound_volume: 0.8,
    cloud_fallback_enabled: true,
    local_engine: 'whisper',
    copy_context_on_start: false,
    local_acceleration: 'cpu',
    log_speech_text: false,
    overlay_show_timer: true,
    whisper_keep_in_memory: true,
    audio_input_device: 'default',
    has_api_key_gemini: false,
    has_api_key_openai: false,
    has_api_key_groq: false,
    has_api_key_huggingface: false,
    has_api_key_custom: false,
    ...overrides,
  };
}

// The lines the page wrote to the diagnostics log: [level, tag, message].
export async function loggedLines(kelo) {
  return (await kelo.calls('log_frontend_event')).map((call) => [call.args.level, call.args.tag, call.args.message]);
}

// Commands every settings page start-up may call, answered as a healthy native side would.
export function defaultAnswers(settings = settingsView()) {
  return {
    get_settings: { value: settings },
    set_settings: { value: null },
    set_provider_key: { value: null },
    get_engine_health: { value: { engine: settings.local_engine, running: false, provider: null, port: null } },
    get_audio_input_devices: { value: [] },
    set_ui_language: { value: null },
    minimize_window: { value: null },
    close_window: { value: null },
    start_dragging_command: { value: null },
    open_url: { value: null },
    log_frontend_event: { value: null },
  };
}

// True once the start-up has built the select panels (the step after the language is settled).
export function startupDone() {
  return document.querySelectorAll('#select-panel-ui-lang .select-panel-item').length === 9 &&
    document.querySelector('.select-catcher') !== null;
}

function withDefaults(options = {}) {
  return { ...options, answers: { ...defaultAnswers(), ...(options.answers || {}) } };
}

export async function openSettings(browser, options = {}) {
  const kelo = await openPage(browser, withDefaults(options));
  if (options.waitForStartup !== false) await kelo.waitFor(startupDone, null, { message: 'start-up' });
  return kelo;
}

export async function withSettings(browser, options, body) {
  return withPage(browser, withDefaults(options), async (kelo) => {
    if (options.waitForStartup !== false) await kelo.waitFor(startupDone, null, { message: 'start-up' });
    await body(kelo);
  });
}
