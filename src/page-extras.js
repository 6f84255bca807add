// The settings page's features beside the form: the microphone test with its level meter, the
// History tab, the update check and installation, and the About tab's diagnostic report. Native
// texts (errors, entries, versions, the report) enter the page as text, never as markup.
import { invoke, listen, logCause } from './bridge.js';
import { currentTexts, getCurrentLanguage, getTranslation, i18nDict } from './i18n.js';
import { showStatus } from './status.js';
import { showConfirm } from './dialog.js';

const t = (key, params) => getTranslation(key, params);
const byId = (id) => document.getElementById(id);

// The product's latest release page, filled in when the pages are built; opened when an update
// cannot be installed. Anything but a secure web address counts as unset.
const RELEASE_PAGE = '__KELO_RELEASE_PAGE__';
export const releasePageUrl = () => (/^https:\/\/[^\s]+$/.test(RELEASE_PAGE) ? RELEASE_PAGE : '');

// ---- Microphone test ------------------------------------------------------------------------

export const SPEECH_HANGOVER_MS = 220;
export const PEAK_HOLD_FRAMES = 25;
const ATTACK = 0.35;
const DECAY = 0.08;
const PEAK_FALL_PER_FRAME = 0.7;
const SILENCE_FLOOR = 0.3;

const mic = {
  isMicTesting: false,
  rawVolumeTarget: 0,
  smoothedVolume: 0,
  peakVolume: 0,
  peakHoldFrames: 0,
  frameRequest: null,
  speechHangoverTimer: null,
  isSpeechActive: false,
};
// Starts are numbered so that a start answered after its test was stopped is recognised.
let micStartNumber = 0;

function resetMicLevels() {
  mic.rawVolumeTarget = 0;
  mic.smoothedVolume = 0;
  mic.peakVolume = 0;
  mic.peakHoldFrames = 0;
  mic.isSpeechActive = false;
  if (mic.speechHangoverTimer !== null) clearTimeout(mic.speechHangoverTimer);
  mic.speechHangoverTimer = null;
}

function showSpeech(active) {
  byId('mic-vad-indicator')?.classList.toggle('speaking', active);
  const text = byId('mic-vad-text');
  if (text) text.textContent = t(active ? 'mic_meter_speech' : 'mic_meter_silence');
}

function drawMeter() {
  const fill = byId('mic-meter-fill');
  const peak = byId('mic-meter-peak');
  if (fill) fill.style.width = `${mic.smoothedVolume.toFixed(1)}%`;
  if (peak) {
    peak.style.left = `${mic.peakVolume.toFixed(1)}%`;
    peak.style.opacity = mic.peakVolume > 1.0 ? '1' : '0';
  }
}

function meterFrame() {
  mic.frameRequest = null;
  if (!mic.isMicTesting) return;
  const target = mic.rawVolumeTarget;
  const rate = target > mic.smoothedVolume ? ATTACK : DECAY;
  mic.smoothedVolume += (target - mic.smoothedVolume) * rate;
  if (mic.smoothedVolume < SILENCE_FLOOR) mic.smoothedVolume = 0;
  if (mic.smoothedVolume > mic.peakVolume) {
    mic.peakVolume = mic.smoothedVolume;
    mic.peakHoldFrames = PEAK_HOLD_FRAMES;
  } else if (mic.peakHoldFrames > 0) {
    mic.peakHoldFrames -= 1;
  } else {
    mic.peakVolume = Math.max(0, mic.peakVolume - PEAK_FALL_PER_FRAME);
  }
  drawMeter();
  mic.frameRequest = requestAnimationFrame(meterFrame);
}

function onMicLevel(payload) {
  if (!mic.isMicTesting) return;
  const volume = Number(payload?.volume);
  const level = Number.isFinite(volume) ? Math.max(0, volume) : 0;
  mic.rawVolumeTarget = 100 * Math.min(1, 2 * level) ** 0.6;
  if (payload?.is_speech === true) {
    if (mic.speechHangoverTimer !== null) clearTimeout(mic.speechHangoverTimer);
    mic.speechHangoverTimer = null;
    if (!mic.isSpeechActive) {
      mic.isSpeechActive = true;
      showSpeech(true);
    }
  } else if (mic.isSpeechActive && mic.speechHangoverTimer === null) {
    mic.speechHangoverTimer = setTimeout(() => {
      mic.speechHangoverTimer = null;
      mic.isSpeechActive = false;
      showSpeech(false);
    }, SPEECH_HANGOVER_MS);
  }
}

async function startMicTesting() {
  mic.isMicTesting = true;
  resetMicLevels();
  const start = ++micStartNumber;
  try {
    await invoke('start_mic_meter');
  } catch (error) {
    logCause('Microphone', 'Failed to start the microphone test', error);
    if (start !== micStartNumber || !mic.isMicTesting) return; // stopped or restarted meanwhile
    await stopMicTesting();
    showStatus(t('mic_start_failed'), true);
    return;
  }
  if (start !== micStartNumber) return; // a newer start replaces this meter natively
  if (!mic.isMicTesting) {
    // Stopped while the start was awaited: the stop may have reached the native side first,
    // so the meter that has started since runs for nobody.
    invoke('stop_mic_meter').catch((error) => console.error('Failed to stop mic meter:', error));
    return;
  }
  const button = byId('btn-toggle-mic-meter');
  if (button) {
    button.textContent = t('mic_meter_test_btn_stop');
    button.classList.add('active');
  }
  if (mic.frameRequest === null) mic.frameRequest = requestAnimationFrame(meterFrame);
}

export async function stopMicTesting() {
  if (!mic.isMicTesting) return;
  mic.isMicTesting = false;
  if (mic.frameRequest !== null) cancelAnimationFrame(mic.frameRequest);
  mic.frameRequest = null;
  resetMicLevels();
  try {
    await invoke('stop_mic_meter');
  } catch (error) {
    console.error('Failed to stop mic meter:', error);
  }
  if (mic.isMicTesting) return; // started again while the stop was awaited
  const button = byId('btn-toggle-mic-meter');
  if (button) {
    button.textContent = t('mic_meter_test_btn_start');
    button.classList.remove('active');
  }
  drawMeter();
  showSpeech(false);
}

function bindMicTest() {
  byId('btn-toggle-mic-meter')?.addEventListener('click', () => {
    if (mic.isMicTesting) stopMicTesting();
    else startMicTesting();
  });
  listen('mic-meter-level', (event) => onMicLevel(event?.payload)).catch((error) =>
    console.error('Failed to listen to microphone levels', error),
  );
  window.addEventListener('pagehide', () => {
    if (mic.isMicTesting) invoke('stop_mic_meter').catch(() => {});
  });
}

// ---- History --------------------------------------------------------------------------------

export const COPY_MARK_MS = 1500;

const history = {
  cachedHistoryList: [],
  historySearchQuery: '',
  historyActiveFilter: 'all',
};
let historyLoadNumber = 0;

const COPY_ICON =
  '<svg class="icon-copy" viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" ' +
  'stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
  '<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5 15V5a1 1 0 0 1 1-1h10"/></svg>';
const CHECK_ICON =
  '<svg class="icon-check" viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" ' +
  'stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
  '<path d="M5 12.5l4.5 4.5L19 7.5"/></svg>';

export async function loadHistoryList() {
  const load = ++historyLoadNumber;
  try {
    const list = await invoke('get_history');
    if (load !== historyLoadNumber) return; // a newer load answers for the list
    history.cachedHistoryList = Array.isArray(list) ? list : [];
    renderHistoryItems();
  } catch (error) {
    console.error('Failed to load history', error);
  }
}

export function formatDuration(ms) {
  if (ms < 1000) return `${Math.round(ms)} ${t('history_unit_ms')}`;
  const seconds = ms >= 10000 ? Math.round(ms / 1000) : Math.round(ms / 100) / 10;
  return `${seconds} ${t('history_unit_sec')}`;
}

function formatTime(timestampMs) {
  const when = new Date(Number(timestampMs));
  if (Number.isNaN(when.getTime())) return '';
  const language = getCurrentLanguage();
  const date = when.toLocaleDateString(language, { month: 'short', day: 'numeric' });
  const time = when.toLocaleTimeString(language, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  return `${date}, ${time}`;
}

function engineLabel(engine) {
  const key = `history_engine_${engine}`;
  const own = (table) => Boolean(table) && Object.prototype.hasOwnProperty.call(table, key);
  if (typeof engine !== 'string' || !(own(currentTexts()) || own(i18nDict.ru))) return null;
  return t(key);
}

function badge(className, text) {
  const span = document.createElement('span');
  span.className = className;
  span.textContent = text;
  return span;
}

function copyButton(text) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'btn-copy-history';
  button.title = t('history_copy');
  button.setAttribute('aria-label', t('history_copy'));
  button.innerHTML = COPY_ICON + CHECK_ICON;
  const copyIcon = button.querySelector('.icon-copy');
  const checkIcon = button.querySelector('.icon-check');
  checkIcon.style.display = 'none';
  let markTimer = null;
  button.addEventListener('click', async () => {
    try {
      await invoke('copy_to_clipboard', { text });
    } catch (error) {
      console.error('Failed to copy', error);
      return;
    }
    copyIcon.style.display = 'none';
    checkIcon.style.display = '';
    if (markTimer !== null) clearTimeout(markTimer);
    markTimer = setTimeout(() => {
      markTimer = null;
      copyIcon.style.display = '';
      checkIcon.style.display = 'none';
    }, COPY_MARK_MS);
  });
  return button;
}

function historyItem(entry) {
  const item = document.createElement('div');
  item.className = 'history-item';
  const meta = document.createElement('div');
  meta.className = 'history-item-meta';
  meta.append(badge('history-item-time', formatTime(entry.timestamp_ms)));
  const label = engineLabel(entry.engine);
  if (label !== null) {
    meta.append(badge('badge-local', label));
    const ms = Number(entry.processing_ms);
    if (entry.processing_ms !== undefined && entry.processing_ms !== null && Number.isFinite(ms) && ms !== 0) {
      meta.append(badge('history-item-duration', formatDuration(ms)));
    }
  } else if (entry.mode === 'cloud') {
    meta.append(badge('badge-cloud', t('history_badge_cloud')));
  } else {
    meta.append(badge('badge-local', t('history_badge_local')));
  }
  const text = String(entry.text ?? '');
  meta.append(copyButton(text));
  const body = document.createElement('div');
  body.className = 'history-item-text';
  body.textContent = text;
  item.append(meta, body);
  return item;
}

function entryShown(entry, query) {
  const filter = history.historyActiveFilter;
  if (filter === 'cloud' && entry.mode !== 'cloud') return false;
  if (filter === 'local' && entry.mode === 'cloud') return false;
  return query === '' || String(entry.text ?? '').toLowerCase().includes(query);
}

export function renderHistoryItems() {
  const container = byId('history-items-container');
  const empty = byId('history-empty-text');
  if (!container) return;
  for (const item of container.querySelectorAll('.history-item')) item.remove();
  const query = history.historySearchQuery.trim().toLowerCase();
  const shown = history.cachedHistoryList.filter(
    (entry) => entry && typeof entry === 'object' && entryShown(entry, query),
  );
  if (empty) {
    empty.textContent = t('history_empty');
    empty.hidden = shown.length > 0;
  }
  container.append(...shown.map(historyItem));
}

function bindHistory() {
  const search = byId('input-history-search');
  const clearSearch = byId('btn-clear-history-search');
  search?.addEventListener('input', () => {
    history.historySearchQuery = search.value;
    if (clearSearch) clearSearch.hidden = search.value === '';
    renderHistoryItems();
  });
  clearSearch?.addEventListener('click', () => {
    if (search) {
      search.value = '';
      search.focus();
    }
    history.historySearchQuery = '';
    clearSearch.hidden = true;
    renderHistoryItems();
  });
  const filters = Array.from(document.querySelectorAll('.history-filter'));
  for (const button of filters) {
    button.addEventListener('click', () => {
      for (const other of filters) other.classList.toggle('active', other === button);
      history.historyActiveFilter = button.dataset.filter || 'all';
      renderHistoryItems();
    });
  }
  byId('btn-clear-history')?.addEventListener('click', async () => {
    const confirmed = await showConfirm(
      t('confirm_clear_history_title'),
      t('confirm_clear_history_msg'),
      t('confirm_ok'),
      t('confirm_cancel'),
    );
    if (!confirmed) return;
    try {
      await invoke('clear_history');
      await loadHistoryList();
    } catch (error) {
      console.error('Failed to clear history', error);
    }
  });
  listen('history-updated', () => loadHistoryList()).catch((error) =>
    console.error('Failed to listen to history updates', error),
  );
}

// ---- Updates --------------------------------------------------------------------------------

// The native answer of a build that has no update feed: nothing was asked of the network.
const UPDATES_UNAVAILABLE = 'Updates are not available for this build';

let updateAvailable = false;
let availableVersion = '';
let installRunning = false;

const isUpdateInfo = (answer) =>
  answer !== null && typeof answer === 'object' && !Array.isArray(answer) && 'version' in answer;

function showUpdateBadge() {
  const text = byId('update-badge-text');
  if (text) text.textContent = `${t('update_available')} (v${availableVersion})`;
}

export async function checkForUpdates(announce = false) {
  const button = byId('btn-check-updates');
  if (button) button.disabled = true;
  try {
    const answer = await invoke('check_for_app_update');
    updateAvailable = isUpdateInfo(answer);
    const badgeElement = byId('update-badge');
    const dot = byId('update-dot');
    if (!updateAvailable) {
      if (badgeElement) badgeElement.hidden = true;
      if (dot) dot.hidden = true;
      if (announce) showStatus(t('update_current'));
    } else {
      availableVersion = String(answer.version);
      showUpdateBadge();
      if (badgeElement) badgeElement.hidden = false;
      if (dot) dot.hidden = false;
      if (announce) showStatus(t('update_available_pattern', { version: availableVersion }));
    }
  } catch (error) {
    // The native side logs the cause; the line says in one sentence what it means.
    console.error('Update check failed', error);
    if (!announce) return;
    if (String(error) === UPDATES_UNAVAILABLE) showStatus(t('update_unavailable_build'));
    else showStatus(t('update_check_failed'), true);
  } finally {
    if (button) button.disabled = false;
  }
}

// One installation at a time from this page: clicks while it runs are ignored.
export async function installAvailableUpdate() {
  if (installRunning) return;
  installRunning = true;
  try {
    if (!updateAvailable) {
      await checkForUpdates(true);
      if (!updateAvailable) return;
    }
    try {
      showStatus(t('update_installing'));
      await invoke('install_app_update');
      showStatus(t('update_installed_restarting'));
      await invoke('relaunch_app');
    } catch (error) {
      console.error('Update installation failed', error);
      showStatus(t('update_install_error_open_release'), true);
      const url = releasePageUrl();
      if (url) invoke('open_url', { url }).catch((e) => console.error('Failed to open release page', e));
    }
  } finally {
    installRunning = false;
  }
}

function bindUpdates() {
  byId('btn-check-updates')?.addEventListener('click', () => checkForUpdates(true));
  byId('update-badge')?.addEventListener('click', () => installAvailableUpdate());
}

// ---- Diagnostics ----------------------------------------------------------------------------

async function copyDiagnostics() {
  try {
    const report = String((await invoke('get_diagnostic_report')) ?? '');
    try {
      await invoke('copy_to_clipboard', { text: report });
    } catch (copyError) {
      const clipboard = navigator.clipboard;
      if (!clipboard || typeof clipboard.writeText !== 'function') throw copyError;
      await clipboard.writeText(report);
    }
    showStatus(t('toast_diagnostics_copied'));
  } catch (error) {
    logCause('Diagnostics', 'Failed to copy the diagnostic report', error);
    showStatus(t('diagnostics_copy_failed'), true);
  }
}

// ---- The feature ----------------------------------------------------------------------------

export const pageExtrasFeature = {
  bind() {
    bindMicTest();
    bindHistory();
    bindUpdates();
    byId('btn-copy-diagnostics')?.addEventListener('click', () => copyDiagnostics());
  },
  start(settings) {
    if (settings && settings.automatic_update_checks === true) checkForUpdates(false);
  },
  languageApplied() {
    // The marked texts were just replaced: the parts drawn from state are drawn again.
    const button = byId('btn-toggle-mic-meter');
    if (button && mic.isMicTesting && button.classList.contains('active')) {
      button.textContent = t('mic_meter_test_btn_stop');
    }
    if (mic.isSpeechActive) showSpeech(true);
    if (updateAvailable) showUpdateBadge();
    if (document.querySelector('.nav-tab.active')?.dataset.tab === 'history') loadHistoryList();
  },
  tabChanged(name, previous) {
    if (previous === 'speech' && name !== 'speech') stopMicTesting();
    if (name === 'history') loadHistoryList();
  },
};
