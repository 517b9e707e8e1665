// In-page questions with verbs that say what each button does ("Stop
// collecting" / "Keep collecting"), instead of the browser's confirm, whose
// buttons follow the browser's language and whose "Cancel" may mean the
// opposite. One modal dialog serves them all; focus returns to where it
// was when the question closes.

import { $ } from './dom.js';

let pending = null;

function finish(answer) {
  const dialog = $('ask-dialog');
  if (dialog.open) dialog.close();
  if (pending) {
    const { resolve, opener } = pending;
    pending = null;
    if (opener && opener.isConnected) opener.focus();
    resolve(answer);
  }
}

// Resolves true when the user chose `confirm`, false for `keep`, Escape or
// another question taking its place.
export function ask({ title, text, confirm, keep, lines = [] }) {
  if (pending) finish(false);
  const dialog = $('ask-dialog');
  $('ask-title').textContent = title;
  $('ask-text').textContent = text || '';
  $('ask-text').hidden = !text;
  $('ask-lines').replaceChildren(...lines.map((line) => {
    const li = document.createElement('li');
    li.textContent = line;
    return li;
  }));
  $('ask-lines').hidden = lines.length === 0;
  $('ask-confirm').textContent = confirm;
  $('ask-keep').textContent = keep;
  return new Promise((resolve) => {
    pending = { resolve, opener: document.activeElement };
    dialog.showModal();
    // The harmless choice has the focus: Enter never destroys by accident.
    $('ask-keep').focus();
  });
}

export function initDialog() {
  $('ask-confirm').addEventListener('click', () => finish(true));
  $('ask-keep').addEventListener('click', () => finish(false));
  $('ask-dialog').addEventListener('close', () => finish(false));
}
