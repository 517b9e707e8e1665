// The contact form's draft, kept in this browser's storage as it is typed,
// so that a reload, an ended session or a new login loses nothing. The
// account password is never kept, nor any key of the device.

import { $ } from './dom.js';

const DRAFT_KEY = 'veld.contact.draft';
const TEXTS = ['name', 'email', 'subject', 'category', 'description', 'lang', 'pkg',
  'account-user'];
const CHOICES = ['attach-log', 'mask'];

function read() {
  try {
    const draft = JSON.parse(localStorage.getItem(DRAFT_KEY));
    return draft && typeof draft === 'object' ? draft : null;
  } catch (e) {
    return null;
  }
}

export function saveDraft() {
  const draft = {};
  for (const name of TEXTS) draft[name] = $(`contact-${name}`).value;
  for (const name of CHOICES) draft[name] = $(`contact-${name}`).checked;
  try {
    localStorage.setItem(DRAFT_KEY, JSON.stringify(draft));
  } catch (e) {
    // Storage full or refused: the form still works, only the draft is not kept.
  }
}

function put(draft) {
  for (const name of TEXTS) {
    if (typeof draft[name] !== 'string') continue;
    const field = $(`contact-${name}`);
    // A select keeps its value only when it has that option.
    if (field.tagName === 'SELECT' && ![...field.options].some((o) => o.value === draft[name])) {
      field.dataset.wanted = draft[name];
      continue;
    }
    field.value = draft[name];
  }
  for (const name of CHOICES) {
    if (typeof draft[name] === 'boolean') $(`contact-${name}`).checked = draft[name];
  }
}

// Fills the form from the kept draft; true when there was one.
export function restoreDraft() {
  const draft = read();
  if (!draft) return false;
  put(draft);
  return true;
}

// Fills the form with `fields` (a request of the history) and keeps it as
// the draft.
export function fillForm(fields) {
  const draft = {};
  for (const name of ['name', 'email', 'subject', 'category', 'description', 'lang']) {
    if (typeof fields[name] === 'string') draft[name] = fields[name];
  }
  if (typeof fields.pkg_id === 'string') draft.pkg = fields.pkg_id;
  draft['attach-log'] = fields.attach_log === 't';
  draft.mask = fields.mask === true || fields.mask === 'true';
  put(draft);
  saveDraft();
}

export function clearDraft() {
  localStorage.removeItem(DRAFT_KEY);
}
