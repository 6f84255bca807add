import { describePage } from './ui-accessibility.js';

document.documentElement.dataset.page = describePage('settings');
