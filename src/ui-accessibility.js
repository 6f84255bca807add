// Keyboard behaviour of the settings tab list: arrows move between visible tabs with wrap-around,
// Home and End jump to the ends; the tabs stay native buttons.
function isVisible(tab) {
  return tab.getClientRects().length > 0;
}

export function bindTabKeyboardNavigation(tabs, activate) {
  const list = Array.from(tabs);
  for (const tab of list) {
    tab.addEventListener('keydown', (event) => {
      if (!isVisible(tab)) return;
      const visible = list.filter(isVisible);
      const at = visible.indexOf(tab);
      let target = null;
      switch (event.key) {
        case 'ArrowRight':
        case 'ArrowDown':
          target = visible[(at + 1) % visible.length];
          break;
        case 'ArrowLeft':
        case 'ArrowUp':
          target = visible[(at - 1 + visible.length) % visible.length];
          break;
        case 'Home':
          target = visible[0];
          break;
        case 'End':
          target = visible[visible.length - 1];
          break;
        default:
          return;
      }
      if (!target) return;
      event.preventDefault();
      target.focus();
      activate(target);
    });
  }
}
