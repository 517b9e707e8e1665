// A Copy button for a text the administrator passes on whole (a bundle's
// SHA-256). Where the browser gives no clipboard (an address that is not
// HTTPS, a refused permission) the text is selected instead, ready for the
// keyboard's copy.

import { el } from './dom.js';
import { t } from './i18n.js';

const SHOWN_MS = 2000;

function selectText(node) {
  const range = document.createRange();
  range.selectNodeContents(node);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}

// A button that copies the text of `node`; `label` names it for screen
// readers. Its text says what happened for a moment: "Copied", or
// "Selected: press Ctrl+C" when only the selection was possible.
export function copyButton(node, label) {
  const button = el('button', { type: 'button', class: 'copy', text: t('copy.copy'),
    'aria-label': label });
  let timer = null;
  button.addEventListener('click', async () => {
    let key = 'copy.copied';
    try {
      await navigator.clipboard.writeText(node.textContent);
    } catch {
      selectText(node);
      key = 'copy.selected';
    }
    button.textContent = t(key);
    clearTimeout(timer);
    timer = setTimeout(() => { button.textContent = t('copy.copy'); }, SHOWN_MS);
  });
  return button;
}
