// The page's one modal confirmation dialog. Calls are numbered: the delayed close of a settled call
// acts only while no newer call has opened the dialog, and a new call settles a pending one as
// false, so a stale answer can never close or answer for the next question.
import { invoke } from './bridge.js';
import { getTranslation } from './i18n.js';

export const CONFIRM_CLOSE_DELAY_MS = 200;

const LINK_ICON =
  '<svg viewBox="0 0 24 24" width="11" height="11" fill="none" stroke="currentColor" stroke-width="2.2" ' +
  'stroke-linecap="round" stroke-linejoin="round"><path d="M14 4h6v6"/><path d="M20 4l-9 9"/>' +
  '<path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/></svg>';

let callNumber = 0;
let settlePending = null;

function parts() {
  const modal = document.getElementById('custom-confirm-modal');
  const title = document.getElementById('confirm-modal-title');
  const message = document.getElementById('confirm-modal-message');
  const links = document.getElementById('confirm-modal-links');
  const cancel = document.getElementById('btn-confirm-cancel');
  const ok = document.getElementById('btn-confirm-ok');
  if (!modal || !title || !message || !links || !cancel || !ok) return null;
  return { modal, title, message, links, cancel, ok };
}

function clearLinks(area) {
  area.replaceChildren();
  area.hidden = true;
}

function fillLinks(area, links) {
  clearLinks(area);
  if (!Array.isArray(links) || links.length === 0) return;
  const prefix = document.createElement('span');
  prefix.className = 'modal-links-prefix';
  prefix.textContent = getTranslation('cuda_license_footnote');
  area.append(prefix);
  links.forEach((link, index) => {
    if (index > 0) {
      const separator = document.createElement('span');
      separator.className = 'modal-links-sep';
      separator.textContent = '•';
      area.append(separator);
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'modal-link-button';
    const label = document.createElement('span');
    label.textContent = String(link.label);
    const icon = document.createElement('span');
    icon.className = 'modal-link-icon';
    icon.setAttribute('aria-hidden', 'true');
    icon.innerHTML = LINK_ICON;
    button.append(label, icon);
    button.addEventListener('click', () => {
      invoke('open_url', { url: String(link.url) }).catch((error) => {
        console.error('Failed to open URL:', error);
      });
    });
    area.append(button);
  });
  area.hidden = false;
}

export function showConfirm(title, message, confirmText = 'ОК', cancelText = 'Отмена', links = []) {
  const dialog = parts();
  if (!dialog) return Promise.resolve(false);
  if (settlePending) settlePending(false);
  const call = ++callNumber;

  dialog.title.textContent = String(title);
  dialog.message.textContent = String(message);
  dialog.ok.textContent = String(confirmText);
  dialog.cancel.textContent = String(cancelText);
  fillLinks(dialog.links, links);

  if (dialog.modal.open) dialog.modal.close();
  dialog.modal.showModal();
  requestAnimationFrame(() => {
    if (call === callNumber && dialog.modal.open) dialog.modal.classList.add('active');
  });

  return new Promise((resolve) => {
    let settled = false;
    const onOk = () => settle(true);
    const onCancel = () => settle(false);
    const onEscape = (event) => {
      event.preventDefault();
      settle(false);
    };
    function settle(result) {
      if (settled) return;
      settled = true;
      if (settlePending === settle) settlePending = null;
      dialog.ok.removeEventListener('click', onOk);
      dialog.cancel.removeEventListener('click', onCancel);
      dialog.modal.removeEventListener('cancel', onEscape);
      if (call === callNumber) {
        dialog.modal.classList.remove('active');
        clearLinks(dialog.links);
      }
      setTimeout(() => {
        if (call === callNumber && dialog.modal.open) dialog.modal.close();
        resolve(result);
      }, CONFIRM_CLOSE_DELAY_MS);
    }
    settlePending = settle;
    dialog.ok.addEventListener('click', onOk);
    dialog.cancel.addEventListener('click', onCancel);
    dialog.modal.addEventListener('cancel', onEscape);
  });
}
