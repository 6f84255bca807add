// Entry module of the settings window: tabs, window controls and dragging, links opened in the
// system browser, the interface language, and the start-up order into which the page's feature
// modules plug.
import { invoke, listen, logEvent } from './bridge.js';
import { bindTabKeyboardNavigation } from './ui-accessibility.js';
import {
  applyTexts,
  getTranslation,
  provisionalLanguage,
  settleLanguage,
  storeLanguage,
  isSupportedLanguage,
} from './i18n.js';
import {
  initSelectPanels,
  buildSelectPanel,
  rebuildSelectPanels,
  syncPanelSelection,
} from './select-panels.js';
import { showConfirm } from './dialog.js';
import { showStatus, clearStatusError, clearStatusErrorOnNextAction } from './status.js';
import { modelCardsFeature, connectCardsToForm } from './model-cards.js';
import { pageExtrasFeature } from './page-extras.js';
import { connectAutosave, markSettingsModified } from './form-state.js';
import * as engineControls from './engine-controls.js';
import * as hotkeyRecorder from './hotkey-recorder.js';
import * as settingsForm from './settings-form.js';

export {
  invoke,
  listen,
  getTranslation,
  showStatus,
  showConfirm,
  buildSelectPanel,
  rebuildSelectPanels,
  syncPanelSelection,
};

// The page's feature modules, in start-up order. Each may provide:
//   bind()                     binds its controls and event listeners (start-up step 1)
//   start(settings)            runs once the language is settled and the panels exist; `settings`
//                              is the start-up answer of get_settings, or null when it failed
//   languageApplied(code)      refreshes what its code built, after the texts are in place
//   tabChanged(name, previous) follows the chosen tab
const features = [modelCardsFeature, pageExtrasFeature, engineControls, hotkeyRecorder, settingsForm];

// The settings form's modules import one way (model cards, form state, engine controls and hotkey
// recorder, fill, form): a call that runs upward is handed down here.
function connectForm() {
  connectAutosave(settingsForm.saveSettings);
  connectCardsToForm({
    markSettingsModified,
    updateLocalEngineUI: engineControls.updateLocalEngineUI,
    refreshEngineHealth: engineControls.refreshEngineHealth,
    kickEngineStatusPolling: engineControls.kickEngineStatusPolling,
  });
}

function tabButtons() {
  return Array.from(document.querySelectorAll('.nav-tab[data-tab]'));
}

let activeTab = 'general';

export function activateTab(tab) {
  const name = tab.dataset.tab;
  const previous = activeTab;
  for (const other of tabButtons()) {
    const chosen = other === tab;
    other.classList.toggle('active', chosen);
    other.setAttribute('aria-selected', chosen ? 'true' : 'false');
    other.tabIndex = chosen ? 0 : -1;
  }
  for (const panel of document.querySelectorAll('.tab-panel')) {
    panel.hidden = panel.id !== `panel-${name}`;
  }
  if (name !== previous) {
    // Another tab opens at its top, at once (the content scrolls smoothly otherwise), and an error
    // of the tab left behind goes with it.
    document.querySelector('.settings-content')?.scrollTo({ top: 0, left: 0, behavior: 'instant' });
    clearStatusError();
  }
  activeTab = name;
  for (const feature of features) feature.tabChanged?.(name, previous);
}

export function getActiveTab() {
  return activeTab;
}

function bindTabs() {
  const tabs = tabButtons();
  for (const tab of tabs) tab.addEventListener('click', () => activateTab(tab));
  bindTabKeyboardNavigation(tabs, activateTab);
}

function logFailure(what) {
  return (error) => console.error(what, error);
}

function bindWindowControls() {
  document
    .getElementById('btn-window-minimize')
    ?.addEventListener('click', () => invoke('minimize_window').catch(logFailure('Failed to minimize window:')));
  document
    .getElementById('btn-window-close')
    ?.addEventListener('click', () => invoke('close_window').catch(logFailure('Failed to close window:')));
  // The whole header moves the window, except its buttons and selects.
  document.querySelector('.app-header')?.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest('button, select, .select-wrap')) return;
    invoke('start_dragging_command').catch(logFailure('Failed to start dragging:'));
  });
}

// Web links never navigate the window: the system browser opens them.
function bindLinks() {
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    const url = link.getAttribute('href').trim();
    if (!/^https?:\/\//i.test(url)) return;
    event.preventDefault();
    invoke('open_url', { url }).catch(logFailure('Failed to open URL:'));
  });
}

export function applyLanguage(code) {
  applyTexts(code);
  for (const feature of features) feature.languageApplied?.(code);
  rebuildSelectPanels();
}

function bindLanguageSelect(chosen) {
  const select = document.getElementById('select-ui-lang');
  if (!select) return;
  select.value = chosen;
  select.addEventListener('change', () => {
    const code = select.value;
    if (!isSupportedLanguage(code)) return;
    storeLanguage(code);
    applyLanguage(code);
    invoke('set_ui_language', { uiLanguage: code }).catch(logFailure('Failed to persist interface language'));
  });
}

window.logEvent = logEvent;

async function start() {
  bindTabs();
  clearStatusErrorOnNextAction();
  bindWindowControls();
  bindLinks();
  connectForm();
  for (const feature of features) feature.bind?.();

  // The page shows its texts at once, before the native side answers.
  const provisional = provisionalLanguage();
  applyLanguage(provisional);

  let settings = null;
  try {
    settings = await invoke('get_settings');
  } catch (error) {
    console.error('Failed to load settings:', error);
  }

  const chosen = settleLanguage(settings, provisional);
  bindLanguageSelect(chosen);
  applyLanguage(chosen);
  initSelectPanels();

  for (const feature of features) {
    try {
      await feature.start?.(settings);
    } catch (error) {
      console.error('Settings page feature failed to start:', error);
    }
  }
}

document.addEventListener('DOMContentLoaded', () => {
  start().catch(logFailure('Settings page start-up failed:'));
});
