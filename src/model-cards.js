// The model and GPU cards of the Speech tab: two radio groups whose cards can be chosen only when
// what they stand for is installed, each with download, cancel and delete actions and a progress
// bar fed by the download events. Every text from the native side enters as text, never as markup;
// the only markup set here is the icon constants below.
import { invoke, listen, logCause } from './bridge.js';
import { getTranslation } from './i18n.js';
import { showStatus } from './status.js';
import { showConfirm } from './dialog.js';
import { syncPanelSelection } from './select-panels.js';
import { downloadFailureCause } from './download-failure.js';

// NVIDIA's published licence agreements of the two components the GPU runtime downloads.
export const NVIDIA_CUDA_LICENSE_URL = 'https://docs.nvidia.com/cuda/archive/11.8.0/eula/index.html';
export const NVIDIA_CUDNN_LICENSE_URL =
  'https://docs.nvidia.com/deeplearning/cudnn/archives/cudnn-850/sla/index.html';

const svg = (body, size) =>
  `<svg viewBox="0 0 24 24" width="${size}" height="${size}" fill="none" stroke="currentColor" ` +
  `stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
const CHECK_ICON = svg('<path d="M5 12.5l4.5 4.5L19 7.5"/>', 12);
const DOWNLOAD_ICON = svg('<path d="M12 4v11M7 10.5l5 5 5-5M5 19.5h14"/>', 14);
const DELETE_ICON = svg(
  '<path d="M4 7h16M10 11v6M14 11v6M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M9 7V4h6v3"/>',
  15,
);
const CROSS_ICON = svg('<path d="M7 7l10 10M17 7L7 17"/>', 14);

// The chosen cards are members of the settings form, which reads them when it saves and sets them
// when it loads (`selectModelCard`, `selectGpuProvider`, `lastSelectedWhisperModel`).
export const cardState = {
  selectedModelName: 'base',
  lastSelectedWhisperModel: 'large-v3-turbo-q5_0',
  activeLocalAcceleration: 'cpu',
};

// What the settings form and the engine controls do for the cards; they plug in with
// `connectCardsToForm`. Until then the cards work alone and nothing is saved.
const form = {
  markSettingsModified: (_immediate) => {},
  updateLocalEngineUI: () => {},
  refreshEngineHealth: () => {},
  kickEngineStatusPolling: () => {},
};

export function connectCardsToForm(hooks) {
  for (const name of Object.keys(form)) {
    if (typeof hooks?.[name] === 'function') form[name] = hooks[name];
  }
}

const inFlightModelDownloads = new Set();
const activeGpuDownloads = new Set();
// Providers between the download click and the start of the download (the terms dialog).
const gpuStartsPending = new Set();

const t = (key, params) => getTranslation(key, params);
const modelCards = () => Array.from(document.querySelectorAll('.model-card[data-model]'));
const gpuCards = () => Array.from(document.querySelectorAll('.model-card[data-gpu]'));
const isCancellation = (error) => String(error).toLowerCase().includes('cancel');

function modelCard(model) {
  return modelCards().find((card) => card.dataset.model === model) || null;
}

// ---- Download failures ----------------------------------------------------------------------

// The card of a model id, or of "gpu-" + provider.
function cardOf(key) {
  if (key.startsWith('gpu-')) return gpuCards().find((card) => card.dataset.gpu === key.slice(4)) || null;
  return modelCard(key);
}

// The name the card shows ("Parakeet TDT 0.6b v3 (int8)", the CUDA card's title), else the id.
function displayName(key) {
  const name = cardOf(key)?.querySelector('.model-card-name')?.textContent?.trim();
  return name || (key.startsWith('gpu-') ? key.slice(4).toUpperCase() : key);
}

// The failure of a card's last download, kept on the card until its next download starts, so it
// does not go when the status line does (the next click, another tab), and shown again in the
// language chosen meanwhile.
const cardFailures = new Map();

function failureText(key, cause) {
  return t('model_download_failed_pattern', { model: displayName(key), cause: t(cause.key, cause.params) });
}

function showCardFailure(key) {
  const info = cardOf(key)?.querySelector('.model-card-info');
  if (!info) return;
  let line = info.querySelector('.model-card-status');
  const cause = cardFailures.get(key);
  if (!cause) {
    line?.remove();
    return;
  }
  if (!line) {
    line = document.createElement('span');
    line.className = 'model-card-status error';
    line.setAttribute('role', 'status');
    info.append(line);
  }
  line.textContent = failureText(key, cause);
}

function setCardFailure(key, error) {
  if (error === undefined) cardFailures.delete(key);
  else cardFailures.set(key, downloadFailureCause(error));
  showCardFailure(key);
  if (error !== undefined) showStatus(failureText(key, cardFailures.get(key)), true);
}

// The action area, progress area, bar and percentage of a card: `key` is the model id, or
// "gpu-" + provider.
function cardParts(key) {
  return {
    action: document.getElementById(`action-${key}`),
    progress: document.getElementById(`progress-${key}`),
    fill: document.getElementById(`fill-${key}`),
    pct: document.getElementById(`pct-${key}`),
  };
}

function markChosen(cards, isChosen) {
  for (const card of cards) {
    const chosen = isChosen(card);
    card.classList.toggle('active', chosen);
    card.setAttribute('aria-checked', chosen ? 'true' : 'false');
  }
  // One tab stop per group: its chosen card, else its first card that can take the focus.
  const groups = new Set(cards.map((card) => card.closest('[role=radiogroup]')));
  for (const group of groups) {
    if (!group) continue;
    const members = cards.filter((card) => card.closest('[role=radiogroup]') === group);
    const stop = members.find((card) => card.classList.contains('active')) || members.find(isOffered);
    for (const card of members) card.tabIndex = card === stop ? 0 : -1;
  }
}

function isOffered(card) {
  return !card.hidden && card.dataset.disabled !== 'true' && card.getAttribute('aria-disabled') !== 'true';
}

function iconSpan(icon) {
  const span = document.createElement('span');
  span.className = 'btn-icon';
  span.setAttribute('aria-hidden', 'true');
  span.innerHTML = icon;
  return span;
}

function readyBadge() {
  const badge = document.createElement('span');
  badge.className = 'model-badge';
  const label = document.createElement('span');
  label.textContent = t('model_status_ready');
  badge.append(iconSpan(CHECK_ICON), label);
  return badge;
}

// A button inside a card whose click never reaches the card.
function cardButton(className, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick(button);
  });
  return button;
}

function fillAction(action, installed, onDelete, onDownload) {
  if (!action) return;
  action.replaceChildren();
  if (installed) {
    const remove = cardButton('btn-delete-card-model', onDelete);
    remove.title = t('model_action_delete');
    remove.setAttribute('aria-label', t('model_action_delete'));
    remove.append(iconSpan(DELETE_ICON));
    action.append(readyBadge(), remove);
  } else {
    const download = cardButton('btn-download-card-model', onDownload);
    const label = document.createElement('span');
    label.textContent = t('model_action_download');
    download.append(iconSpan(DOWNLOAD_ICON), label);
    action.append(download);
  }
}

function showIdle(key) {
  const parts = cardParts(key);
  parts.progress?.classList.remove('installing');
  parts.progress?.querySelector('.btn-cancel-download')?.remove();
  if (parts.progress) parts.progress.hidden = true;
  if (parts.action) parts.action.hidden = false;
}

// Hides the action area and shows the progress area at 0 % with a cancel button.
function showDownloading(key, cancel, failureLog) {
  const parts = cardParts(key);
  if (parts.action) parts.action.hidden = true;
  if (!parts.progress) return;
  parts.progress.classList.remove('installing');
  parts.progress.querySelector('.btn-cancel-download')?.remove();
  if (parts.fill) parts.fill.style.width = '0%';
  if (parts.pct) parts.pct.textContent = '0%';
  const button = cardButton('btn-cancel-download', async (self) => {
    self.disabled = true;
    try {
      await cancel();
    } catch (error) {
      console.error(failureLog, error);
      self.disabled = false;
    }
  });
  button.title = t('model_cancel_download');
  button.setAttribute('aria-label', t('model_cancel_download'));
  button.innerHTML = CROSS_ICON;
  parts.progress.append(button);
  parts.progress.hidden = false;
}

function showInstalling(key) {
  const parts = cardParts(key);
  parts.progress?.classList.add('installing');
  if (parts.fill) parts.fill.style.width = '100%';
  if (parts.pct) {
    const spinner = document.createElement('span');
    spinner.className = 'spinner-inline';
    spinner.setAttribute('aria-hidden', 'true');
    parts.pct.replaceChildren(spinner, document.createTextNode(` ${t('gpu_status_installing')}`));
  }
}

function showPercentage(key, percentage) {
  const parts = cardParts(key);
  parts.progress?.classList.remove('installing');
  if (parts.fill) parts.fill.style.width = `${Math.min(100, Math.max(0, percentage))}%`;
  if (parts.pct) parts.pct.textContent = `${percentage}%`;
}

function roundedPercentage(value) {
  const number = typeof value === 'number' ? value : Number.NaN;
  return Number.isFinite(number) ? Math.round(number) : 0;
}

async function downloadedModels() {
  try {
    const list = await invoke('get_downloaded_models');
    return Array.isArray(list) ? list : [];
  } catch (error) {
    console.error('Failed to check downloaded models', error);
    return [];
  }
}

// ---- Models ---------------------------------------------------------------------------------

export function selectModelCard(model) {
  if (model === 'punctuation') return;
  if (model !== 'parakeet-v3') cardState.lastSelectedWhisperModel = model;
  if (model !== cardState.selectedModelName) {
    cardState.selectedModelName = model;
    form.markSettingsModified(true);
  }
  markChosen(modelCards(), (card) => card.dataset.model === model);
}

async function chooseModelIfInstalled(model) {
  if ((await downloadedModels()).includes(model)) selectModelCard(model);
}

export async function refreshDownloadedModels() {
  try {
    const list = await invoke('get_downloaded_models');
    const installed = new Set(Array.isArray(list) ? list : []);
    for (const card of modelCards()) {
      const model = card.dataset.model;
      if (inFlightModelDownloads.has(model)) continue;
      showIdle(model);
      fillAction(
        cardParts(model).action,
        installed.has(model),
        () => deleteModelCard(model),
        () => downloadModelCard(model),
      );
    }
    form.refreshEngineHealth();
  } catch (error) {
    console.error('Failed to check downloaded models', error);
  }
}

export async function downloadModelCard(model) {
  if (inFlightModelDownloads.has(model)) return;
  inFlightModelDownloads.add(model);
  setCardFailure(model, undefined);
  const chosenBefore = cardState.selectedModelName;
  showStatus(t('model_downloading_pattern', { model }));
  showDownloading(
    model,
    () => invoke('cancel_model_download', { modelName: model }),
    'Cancel model download error:',
  );
  try {
    await invoke('download_model_command', { modelName: model });
    // The finished card is chosen unless the user chose another card meanwhile.
    if (model !== 'punctuation' && cardState.selectedModelName === chosenBefore) selectModelCard(model);
  } catch (error) {
    if (isCancellation(error)) showStatus(t('model_download_cancelled'));
    // The native side logs the whole text; the card and the status line name the cause.
    else setCardFailure(model, error);
  } finally {
    inFlightModelDownloads.delete(model);
    showIdle(model);
    await refreshDownloadedModels();
  }
}

function onModelProgress(payload) {
  if (!payload || typeof payload !== 'object') return;
  const model = String(payload.model ?? '');
  const hasCard = modelCard(model) !== null;
  if (hasCard) {
    const percentage = roundedPercentage(payload.percentage);
    // A share rounded to 100 while the final event is still to come is the installation.
    if (payload.status === 'installing' || (percentage >= 100 && payload.done !== true)) showInstalling(model);
    else showPercentage(model, percentage);
  }
  if (payload.done === true) {
    showStatus(t('model_downloaded_success_pattern', { model }));
    if (hasCard) showIdle(model);
    refreshDownloadedModels();
  }
}

export async function deleteModelCard(model) {
  const confirmed = await showConfirm(
    t('delete_model_title'),
    t('delete_model_confirm_pattern', { model }),
    t('delete_model_btn'),
    t('confirm_cancel'),
  );
  if (!confirmed) return;
  try {
    showStatus(t('model_deleting_pattern', { model }));
    await invoke('delete_model_command', { modelName: model });
    showStatus(t('model_deleted_success'));
    const engine = document.getElementById('select-local-engine');
    if (model === 'parakeet-v3' && engine && engine.value === 'parakeet') {
      // The native side has switched the stored engine too; the next save stores the page's choice.
      engine.value = 'whisper';
      syncPanelSelection(engine);
      form.updateLocalEngineUI();
      form.markSettingsModified(false);
    }
    await refreshDownloadedModels();
  } catch (error) {
    logCause('Models', `Failed to delete model ${model}`, error);
    showStatus(t('model_delete_failed_pattern', { model }), true);
  }
}

// ---- GPU acceleration -----------------------------------------------------------------------

export async function checkGpuInstalled(provider) {
  if (provider === 'cpu') return true;
  try {
    return (await invoke('check_gpu_downloaded', { provider })) === true;
  } catch (error) {
    console.error('Failed to check GPU runtime', error);
    return false;
  }
}

// The accelerations the shown local engine can run on. whisper.cpp publishes no Linux CUDA build
// and the GPU runtime installs none, so Whisper offers the CPU only; DirectML is never offered.
function offeredGpuProviders() {
  return document.getElementById('select-local-engine')?.value === 'whisper' ? ['cpu'] : ['cpu', 'cuda'];
}

// The acceleration the shown engine runs on: the chosen one when the engine offers it, else the
// CPU. The chosen one is kept, so switching back to Parakeet shows it again.
function gpuProviderInUse() {
  const chosen = cardState.activeLocalAcceleration;
  return offeredGpuProviders().includes(chosen) ? chosen : 'cpu';
}

// Shows the GPU cards the shown engine offers and marks the one in use; run on every engine change.
export function showGpuCardsOfEngine() {
  const offered = offeredGpuProviders();
  for (const card of gpuCards()) card.hidden = !offered.includes(card.dataset.gpu);
  const inUse = gpuProviderInUse();
  markChosen(gpuCards(), (card) => card.dataset.gpu === inUse);
}

export function selectGpuProvider(provider) {
  if (provider !== cardState.activeLocalAcceleration) {
    cardState.activeLocalAcceleration = provider;
    form.markSettingsModified(false);
  }
  showGpuCardsOfEngine();
}

async function chooseGpuIfInstalled(provider, kickPolling) {
  if (!(await checkGpuInstalled(provider))) return;
  // The card in use already changes nothing: with Whisper shown that is the CPU card, whatever
  // acceleration is kept for Parakeet.
  if (offeredGpuProviders().includes(provider) && provider !== gpuProviderInUse()) selectGpuProvider(provider);
  if (kickPolling) form.kickEngineStatusPolling();
}

export async function updateGpuCardStates() {
  const provider = 'cuda';
  if (activeGpuDownloads.has(provider)) return;
  const installed = await checkGpuInstalled(provider);
  // A download may have started while the answer was awaited; its card is left alone.
  if (activeGpuDownloads.has(provider)) return;
  const key = `gpu-${provider}`;
  showIdle(key);
  fillAction(
    cardParts(key).action,
    installed,
    () => deleteGpuBinaries(provider),
    () => downloadGpuBinaries(provider),
  );
}

// Without NVIDIA's driver no CUDA runtime can work: the download is not offered and NVIDIA's terms
// are not shown. A failed query does not stand in the way (the download itself checks again).
async function nvidiaDriverPresent() {
  try {
    return (await invoke('check_nvidia_driver')) !== false;
  } catch (error) {
    console.error('Failed to check the NVIDIA driver', error);
    return true;
  }
}

// True when the user may download: NVIDIA's libraries are on the search path already, or the
// user accepted NVIDIA's terms. `accepted` tells which.
async function consentToNvidiaTerms() {
  let onPath = false;
  try {
    onPath = (await invoke('check_nvidia_runtime_on_path')) === true;
  } catch (error) {
    console.error('Failed to check NVIDIA runtime on PATH', error);
  }
  if (onPath) return { proceed: true, accepted: false };
  const accepted = await showConfirm(
    t('cuda_license_title'),
    t('cuda_license_message'),
    t('cuda_license_accept'),
    t('confirm_cancel'),
    [
      { label: t('cuda_license_cuda_link'), url: NVIDIA_CUDA_LICENSE_URL },
      { label: t('cuda_license_cudnn_link'), url: NVIDIA_CUDNN_LICENSE_URL },
    ],
  );
  return { proceed: accepted === true, accepted: accepted === true };
}

export async function downloadGpuBinaries(provider) {
  if (activeGpuDownloads.has(provider) || gpuStartsPending.has(provider)) return;
  let acceptedNvidiaTerms = false;
  if (provider === 'cuda') {
    gpuStartsPending.add(provider);
    let consent;
    try {
      if (!(await nvidiaDriverPresent())) {
        showStatus(t('gpu_no_nvidia_driver'), true);
        return;
      }
      consent = await consentToNvidiaTerms();
    } finally {
      gpuStartsPending.delete(provider);
    }
    if (!consent.proceed) return;
    acceptedNvidiaTerms = consent.accepted;
  }
  activeGpuDownloads.add(provider);
  setCardFailure(`gpu-${provider}`, undefined);
  showDownloading(
    `gpu-${provider}`,
    () => invoke('cancel_gpu_download', { provider }),
    'Cancel GPU download error:',
  );
  showStatus(t('model_downloading_pattern', { model: provider.toUpperCase() }));
  try {
    await invoke('download_gpu_binaries', { provider, acceptedNvidiaTerms });
  } catch (error) {
    if (isCancellation(error)) showStatus(t('model_download_cancelled'));
    else setCardFailure(`gpu-${provider}`, error);
  } finally {
    activeGpuDownloads.delete(provider);
    await updateGpuCardStates();
  }
}

function onGpuProgress(payload) {
  if (!payload || typeof payload !== 'object') return;
  const key = `gpu-${String(payload.provider ?? '')}`;
  if (payload.status === 'installing') showInstalling(key);
  else showPercentage(key, roundedPercentage(payload.percentage));
  if (payload.done === true) {
    showIdle(key);
    updateGpuCardStates();
  }
}

export async function deleteGpuBinaries(provider) {
  const confirmed = await showConfirm(
    t('delete_model_title'),
    t('confirm_message'),
    t('confirm_ok'),
    t('confirm_cancel'),
  );
  if (!confirmed) return;
  try {
    await invoke('delete_gpu_binaries', { provider });
    if (provider === cardState.activeLocalAcceleration) selectGpuProvider('cpu');
    await updateGpuCardStates();
  } catch (error) {
    logCause('Models', `Failed to delete the ${provider} runtime`, error);
    showStatus(t('model_delete_failed_pattern', { model: provider.toUpperCase() }), true);
  }
}

// ---- Pointer and keyboard -------------------------------------------------------------------

function fromButton(event) {
  return event.target instanceof Element && event.target.closest('button') !== null;
}

// The neighbour of `card` in its group, wrapping around, among the cards that `eligible` allows;
// null when no other card qualifies.
function neighbour(card, step, eligible) {
  const group = card.closest('[role=radiogroup]');
  const members = Array.from(group ? group.querySelectorAll('.model-card') : [card]).filter(
    (other) => other === card || eligible(other),
  );
  if (members.length < 2) return null;
  const at = members.indexOf(card);
  return members[(at + step + members.length) % members.length];
}

const ARROW_STEPS = { ArrowUp: -1, ArrowLeft: -1, ArrowDown: 1, ArrowRight: 1 };

function bindCard(card, { choose, chooseByArrow, eligible }) {
  card.addEventListener('click', (event) => {
    if (fromButton(event)) return;
    choose(card);
  });
  card.addEventListener('keydown', (event) => {
    if (fromButton(event) || event.target !== card) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      choose(card);
      return;
    }
    const step = ARROW_STEPS[event.key];
    if (!step) return;
    event.preventDefault();
    const target = neighbour(card, step, eligible);
    if (!target) return;
    for (const other of target.closest('[role=radiogroup]')?.querySelectorAll('.model-card') || []) {
      other.tabIndex = other === target ? 0 : -1;
    }
    target.focus();
    chooseByArrow(target);
  });
}

function bind() {
  for (const card of modelCards()) {
    bindCard(card, {
      choose: (target) => chooseModelIfInstalled(target.dataset.model),
      chooseByArrow: (target) => chooseModelIfInstalled(target.dataset.model),
      eligible: () => true,
    });
  }
  for (const card of gpuCards()) {
    bindCard(card, {
      choose: (target) => {
        if (isOffered(target)) chooseGpuIfInstalled(target.dataset.gpu, true);
      },
      chooseByArrow: (target) => chooseGpuIfInstalled(target.dataset.gpu, false),
      eligible: isOffered,
    });
  }
  listen('model-download-progress', (event) => onModelProgress(event?.payload)).catch((error) =>
    console.error('Failed to listen to model download progress', error),
  );
  listen('gpu-download-progress', (event) => onGpuProgress(event?.payload)).catch((error) =>
    console.error('Failed to listen to GPU download progress', error),
  );
}

// A feature of the settings page (main.js). The cards are first filled once the start-up has read
// the settings (the page asks for its settings before anything else), then again after every
// change of the interface language, since their buttons and badges carry texts.
let startedUp = false;

function refreshCards() {
  refreshDownloadedModels();
  updateGpuCardStates();
}

export const modelCardsFeature = {
  bind,
  start() {
    startedUp = true;
    refreshCards();
  },
  languageApplied() {
    for (const key of cardFailures.keys()) showCardFailure(key);
    if (startedUp) refreshCards();
  },
};
