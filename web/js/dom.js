// Small DOM helpers shared by the views.

export const $ = (id) => document.getElementById(id);

// An element with attributes and children (texts become text nodes, never
// markup: names and messages come from the device and the support server).
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === false || v === null || v === undefined) continue;
    if (k === 'text') node.textContent = v;
    else if (v === true) node.setAttribute(k, '');
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

// Shows `text` in a status line; kind is '', 'ok', 'error' or 'busy'.
export function setStatus(node, text, kind = '') {
  node.textContent = text;
  node.dataset.kind = kind;
}

// Runs `work` with the buttons disabled, so a click cannot send twice.
export async function whileBusy(buttons, work) {
  buttons.forEach((b) => { b.disabled = true; });
  try {
    return await work();
  } finally {
    buttons.forEach((b) => { b.disabled = false; });
  }
}

// A row "[switch] label" for a log source.
export function switchRow(id, label, checked, describedBy = null) {
  const input = el('input', { type: 'checkbox', role: 'switch', id, name: id,
    'aria-describedby': describedBy });
  input.checked = !!checked;
  return el('div', { class: 'row' }, input, el('label', { for: id, text: label }));
}
