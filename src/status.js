// The footer's status line: one message in one of three states (saved or ready, unsaved, error).
import { getTranslation } from './i18n.js';

const ICONS = {
  success:
    '<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="2.4" ' +
    'stroke-linecap="round" stroke-linejoin="round"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg>',
  modified:
    '<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="2.2" ' +
    'stroke-linecap="round" stroke-linejoin="round"><path d="M4 20h4L19 9l-4-4L4 16v4z"/><path d="M13.5 6.5l4 4"/></svg>',
  error:
    '<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="2.2" ' +
    'stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="9"/><path d="M12 7.5v5.5"/>' +
    '<path d="M12 16.5h.01"/></svg>',
};

// An error stays only until the user acts again (a press, a key or another tab), so a failure of
// minutes ago never reads as the state of now. The line itself holds at most two lines (the style
// clamps it; the whole text stays in the tooltip).
let errorShown = false;

export function showStatus(message, isError = false, isModified = false) {
  const status = document.querySelector('.footer-status');
  const text = document.getElementById('footer-status-text');
  const icon = document.getElementById('footer-status-icon');
  if (text) {
    text.textContent = String(message);
    text.title = String(message);
  }
  errorShown = Boolean(isError);
  if (!status) return;
  const state = isError ? 'error' : isModified ? 'modified' : 'success';
  status.classList.remove('modified', 'error', 'success');
  status.classList.add(state);
  if (icon) icon.innerHTML = ICONS[state];
}

// Replaces a shown error with the ready text; any other message stays.
export function clearStatusError() {
  if (errorShown) showStatus(getTranslation('status_ready'));
}

// Capturing, so the action's own message (shown by its handlers) comes after the clearing.
export function clearStatusErrorOnNextAction() {
  document.addEventListener('pointerdown', clearStatusError, true);
  document.addEventListener('keydown', clearStatusError, true);
}
