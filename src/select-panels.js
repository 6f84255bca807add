// Custom drop-down panels for the page's selects: the native list never opens; a transparent
// catcher over each select takes the pointer, and the select's own keys drive the panel.
const CHECK_ICON =
  '<svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" ' +
  'stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg>';

// The style's panel gap and height limit, and the room kept free at the edge of the content.
const PANEL_GAP = 6;
const PANEL_MAX_HEIGHT = 300;
const PANEL_MARGIN = 4;

function customSelects() {
  return Array.from(document.querySelectorAll('select.custom-select'));
}

function panelOf(select) {
  const wrap = select.closest('.select-wrap');
  return wrap ? wrap.querySelector('.select-panel') : null;
}

function itemsOf(panel) {
  return panel ? Array.from(panel.querySelectorAll('.select-panel-item')) : [];
}

export function closeAllSelectPanels() {
  for (const panel of document.querySelectorAll('.select-panel.open')) {
    panel.classList.remove('open');
    // The height set for the room it had; the next opening measures afresh.
    panel.style.removeProperty('max-height');
    if (!panel.getAttribute('style')) panel.removeAttribute('style');
    const select = panel.closest('.select-wrap')?.querySelector('select.custom-select');
    if (select) select.setAttribute('aria-expanded', 'false');
  }
}

export function syncPanelSelection(select) {
  for (const item of itemsOf(panelOf(select))) {
    item.classList.toggle('is-selected', item.dataset.value === select.value);
    item.setAttribute('aria-selected', item.dataset.value === select.value ? 'true' : 'false');
  }
}

export function pickSelectValue(select, value) {
  if (select.value === value) {
    closeAllSelectPanels();
    return;
  }
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  syncPanelSelection(select);
  closeAllSelectPanels();
}

export function buildSelectPanel(select) {
  const panel = panelOf(select);
  if (!panel) return;
  panel.replaceChildren();
  for (const option of select.options) {
    if (option.disabled) continue;
    const item = document.createElement('div');
    item.className = 'select-panel-item';
    item.setAttribute('role', 'option');
    item.dataset.value = option.value;
    const name = document.createElement('span');
    name.className = 'select-panel-item-name';
    name.textContent = option.textContent.trim();
    const check = document.createElement('span');
    check.className = 'select-panel-item-check';
    check.setAttribute('aria-hidden', 'true');
    check.innerHTML = CHECK_ICON;
    item.append(name, check);
    item.addEventListener('click', () => pickSelectValue(select, option.value));
    panel.append(item);
  }
  syncPanelSelection(select);
}

export function rebuildSelectPanels() {
  for (const select of customSelects()) buildSelectPanel(select);
}

// The nearest ancestor that clips the panel (the scrolling content), else the window.
function clippingBounds(element) {
  for (let node = element.parentElement; node && node !== document.body; node = node.parentElement) {
    if (getComputedStyle(node).overflowY !== 'visible') return node.getBoundingClientRect();
  }
  return { top: 0, bottom: window.innerHeight };
}

// Opens below the select when the panel fits there inside the scrolling content, else above it
// when it fits there, else on the roomier side no taller than that room: never behind the footer
// or the header, where the content clips it.
function placePanel(select, panel) {
  panel.classList.remove('opens-up');
  const bounds = clippingBounds(select.closest('.select-wrap') || select);
  const anchor = select.getBoundingClientRect();
  const border = panel.offsetHeight - panel.clientHeight;
  const wanted = Math.min(panel.scrollHeight + border, PANEL_MAX_HEIGHT);
  const below = bounds.bottom - anchor.bottom - PANEL_GAP - PANEL_MARGIN;
  const above = anchor.top - bounds.top - PANEL_GAP - PANEL_MARGIN;
  if (below >= wanted) return;
  const up = above >= wanted || above > below;
  panel.classList.toggle('opens-up', up);
  const room = up ? above : below;
  if (room < wanted) panel.style.maxHeight = `${Math.max(0, Math.floor(room))}px`;
}

export function toggleSelectPanel(select) {
  const panel = panelOf(select);
  if (!panel) return;
  const wasOpen = panel.classList.contains('open');
  closeAllSelectPanels();
  if (wasOpen) return;
  // Values may have changed from code since the panel was built.
  syncPanelSelection(select);
  panel.classList.add('open');
  placePanel(select, panel);
  select.setAttribute('aria-expanded', 'true');
}

function moveMark(select, step) {
  const items = itemsOf(panelOf(select));
  if (items.length === 0) return;
  const at = items.findIndex((item) => item.classList.contains('is-focused'));
  const next = at < 0 ? 0 : (at + step + items.length) % items.length;
  items.forEach((item, index) => item.classList.toggle('is-focused', index === next));
  items[next].scrollIntoView({ block: 'nearest' });
}

function onSelectKey(select, event) {
  const panel = panelOf(select);
  if (!panel) return;
  const open = panel.classList.contains('open');
  const key = event.key;
  const isSpace = key === ' ' || key === 'Spacebar';
  if (!open) {
    if (key === 'Enter' || isSpace || key === 'ArrowDown' || key === 'ArrowUp') {
      event.preventDefault();
      toggleSelectPanel(select);
      moveMark(select, 1);
    }
    return;
  }
  if (key === 'Escape') {
    event.preventDefault();
    closeAllSelectPanels();
    select.focus();
  } else if (key === 'ArrowDown' || key === 'ArrowUp') {
    event.preventDefault();
    moveMark(select, key === 'ArrowDown' ? 1 : -1);
  } else if (key === 'Enter' || isSpace) {
    event.preventDefault();
    const marked = itemsOf(panel).find((item) => item.classList.contains('is-focused'));
    if (marked) pickSelectValue(select, marked.dataset.value);
    else closeAllSelectPanels();
  }
}

export function initSelectPanels() {
  for (const select of customSelects()) {
    const catcher = document.createElement('div');
    catcher.className = 'select-catcher';
    catcher.setAttribute('aria-hidden', 'true');
    catcher.addEventListener('mousedown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      select.focus();
      toggleSelectPanel(select);
    });
    select.before(catcher);
    select.setAttribute('aria-haspopup', 'listbox');
    select.setAttribute('aria-expanded', 'false');
    select.addEventListener('keydown', (event) => onSelectKey(select, event));
    if (select.id) {
      for (const label of document.querySelectorAll(`label[for="${select.id}"]`)) {
        label.addEventListener('mousedown', (event) => event.preventDefault());
        label.addEventListener('click', (event) => {
          event.preventDefault();
          toggleSelectPanel(select);
        });
        label.addEventListener('keydown', (event) => {
          if (event.key === 'Enter' || event.key === ' ' || event.key === 'Spacebar') {
            event.preventDefault();
            toggleSelectPanel(select);
          }
        });
      }
    }
  }
  document.addEventListener('mousedown', (event) => {
    if (!(event.target instanceof Element) || !event.target.closest('.select-wrap')) {
      closeAllSelectPanels();
    }
  });
  rebuildSelectPanels();
}
