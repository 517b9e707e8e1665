// The contact view: the device's identity (Form get), the request form and
// its attachments, sent with Form upload. A request with logs or a file is
// sent by the device in the background; its outcome arrives as a
// notification.

import { call, FORM, LOG } from './api.js';
import { $, el, setStatus, whileBusy } from './dom.js';
import { t, formatBytes, sessionLanguage } from './i18n.js';
import { textForKey } from './texts.js';
import { onServiceState, appList, sourceName } from './service_state.js';
import { expectNotification } from './notifications.js';
import { showMaskReport } from './mask.js';

// The user the background send reports to.
const DESKTOP_USER = 'admin';

// The largest file the page attaches. The device takes an upload of any
// size, and the support server says an attachment is too big only after the
// whole request went out in the background; so the page states its own
// limit beside the file field and refuses a bigger file before a byte is
// sent.
export const ATTACHMENT_LIMIT = 50 * 1000 * 1000;

const REQUIRED = ['name', 'subject', 'description'];
// Something@domain.tld: no blanks, one @, a dot in the domain.
const PLAUSIBLE_EMAIL = /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)*\.[^\s@.]{2,}$/;

// Identity keys of Form get that travel with the request; "pseudo_" keys
// stand for the device itself on the virtual-machine and container editions.
const IDENTITY_KEYS = ['sn', 'pseudo_sn', 'model', 'pseudo_model', 'version',
  'pseudo_txo_version', 'buildphase'];
// The web server takes "version" as the API version it routes by, so the
// system version goes out under the name its pseudo_ form uses too.
const SENT_AS = { version: 'txo_version' };

const FIELDS = ['name', 'email', 'subject', 'category', 'description'];

let identity = {};

function text(value) {
  return typeof value === 'string' && value !== '' ? value : '–';
}

function showIdentity(data) {
  identity = {};
  for (const k of IDENTITY_KEYS) {
    if (typeof data[k] === 'string') identity[SENT_AS[k] || k] = data[k];
  }
  const pseudo = typeof data.pseudo_sn === 'string';
  $('fact-sn-label').textContent = t(pseudo ? 'contact.snPseudo' : 'contact.sn');
  $('fact-sn').textContent = text(pseudo ? data.pseudo_sn : data.sn);
  $('fact-model').textContent = text(pseudo ? data.pseudo_model : data.model);
  $('fact-version').textContent = text(pseudo ? data.pseudo_txo_version : data.version);
  $('fact-buildphase').textContent = text(data.buildphase);
}

// Form get: the device's identity and a fresh access key for one upload.
async function readForm() {
  const data = await call(FORM, 'get');
  showIdentity(data || {});
  if (!data || typeof data.tid !== 'string') throw new Error(t('contact.noTid'));
  return data.tid;
}

function showPackages(state) {
  const select = $('contact-pkg');
  const chosen = select.value;
  const options = [el('option', { value: '', text: t('contact.noPkg') })];
  for (const source of appList(state)) {
    if (source.id === 'performance') continue;
    options.push(el('option', { value: source.id, text: sourceName(source) }));
  }
  select.replaceChildren(...options);
  select.value = [...select.options].some((o) => o.value === chosen) ? chosen : '';
}

function fieldValue(name) {
  return $(`contact-${name}`).value.trim();
}

function requestParams(tid) {
  const params = { tid, txo_user: DESKTOP_USER, lang: $('contact-lang').value };
  Object.assign(params, identity);
  for (const name of FIELDS) params[name] = fieldValue(name);
  if ($('contact-attach-log').checked) {
    params.attach_log = 't';
    if ($('contact-pkg').value !== '') params.pkg_id = $('contact-pkg').value;
    if ($('contact-mask').checked) params.mask = true;
  }
  const user = $('contact-account-user').value.trim();
  const password = $('contact-account-password').value;
  if (user !== '') params.my_qv_username = user;
  // A password switches the device's account check on, so send it only
  // when one was typed.
  if (password !== '') params.my_qv_password = password;
  return params;
}

// Shows `message` next to field `id` (nothing when null); true when fine.
function mark(id, message) {
  const input = $(id);
  const error = $(`${id}-error`);
  error.hidden = message === null;
  error.textContent = message || '';
  input.setAttribute('aria-invalid', String(message !== null));
  input.closest('.field, .row').classList.toggle('invalid', message !== null);
  return message === null;
}

function checkField(name) {
  const value = fieldValue(name);
  if (name === 'email') {
    if (value === '') return mark('contact-email', t('field.required'));
    return mark('contact-email', PLAUSIBLE_EMAIL.test(value) ? null : t('field.email'));
  }
  return mark(`contact-${name}`, value === '' ? t('field.required') : null);
}

function chosenFile() {
  return $('contact-file').files[0] || null;
}

function checkFile() {
  const file = chosenFile();
  const tooBig = file && file.size > ATTACHMENT_LIMIT;
  return mark('contact-file', tooBig ? t('field.fileTooBig', { name: file.name,
    size: formatBytes(file.size), limit: formatBytes(ATTACHMENT_LIMIT) }) : null);
}

// Every check, each shown next to its field; true when all pass.
function checkAll() {
  const results = [...REQUIRED, 'email'].map(checkField);
  results.push(checkFile());
  return results.every(Boolean);
}

function showProgress(sent, total) {
  $('contact-progress').hidden = false;
  const bar = $('contact-progress-bar');
  bar.max = total;
  bar.value = sent;
  $('contact-progress-text').textContent = t('contact.uploading',
      { sent: formatBytes(sent), total: formatBytes(total) });
}

// True from Send until the device has answered: leaving then loses the
// request (an upload cut short sends nothing).
let sending = false;

async function send() {
  const status = $('contact-status');
  $('contact-progress').hidden = true;
  if (!checkAll()) {
    setStatus(status, t('contact.fixErrors'), 'error');
    const first = $('contact-form').querySelector('[aria-invalid="true"]');
    if (first) first.focus();
    return;
  }
  await whileBusy([$('contact-send')], async () => {
    setStatus(status, t('contact.sending'), 'busy');
    sending = true;
    try {
      const tid = await readForm();
      const file = chosenFile();
      const params = requestParams(tid);
      const answer = await call(FORM, 'upload', params,
          { files: { attach_file: file }, onProgress: file ? showProgress : null });
      $('contact-account-password').value = '';
      $('contact-file').value = '';
      if (answer && answer.attach === true) {
        expectNotification(params.subject);
        setStatus(status, t('contact.background', { subject: params.subject }), 'ok');
      } else {
        const msg = answer && typeof answer.msg === 'string' ? answer.msg : '';
        const done = textForKey('support_center:success_send_form');
        setStatus(status, msg !== '' ? t('contact.sentWithMessage',
            { done, message: textForKey(msg) }) : done, 'ok');
      }
    } catch (e) {
      setStatus(status, e.message, 'error');
    } finally {
      sending = false;
    }
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Before sending: collects a masked bundle of the same logs (the device
// builds the one it sends in the same way) and shows what it holds.
async function preview() {
  const status = $('contact-preview-status');
  $('contact-mask-report').hidden = true;
  await whileBusy([$('contact-preview')], async () => {
    setStatus(status, t('mask.previewing'), 'busy');
    try {
      const pkg = $('contact-pkg').value;
      const task = await call(LOG, 'collect', { app_list: pkg !== '' ? [pkg] : [], mask: true });
      let data;
      do {
        await sleep(1000);
        data = await call(LOG, 'status', { task_id: task.task_id });
      } while (!(data && data.finished === true));
      setStatus(status, '');
      showMaskReport({ box: $('contact-mask-report'), summary: $('contact-mask-summary'),
        details: $('contact-manifest') }, data.masked);
    } catch (e) {
      setStatus(status, e.message, 'error');
    }
  });
}

// Any change of what goes out makes a shown preview describe other logs.
function updateLogChoices() {
  $('contact-mask-report').hidden = true;
  const logs = $('contact-attach-log').checked;
  $('contact-pkg').disabled = !logs;
  $('contact-mask').disabled = !logs;
  $('contact-preview').disabled = !logs || !$('contact-mask').checked;
}

export function initContact() {
  onServiceState(showPackages);
  $('contact-file-limit').textContent = t('contact.fileLimit',
      { limit: formatBytes(ATTACHMENT_LIMIT) });
  const lang = sessionLanguage();
  if ([...$('contact-lang').options].some((o) => o.value === lang)) $('contact-lang').value = lang;
  $('contact-attach-log').addEventListener('change', updateLogChoices);
  $('contact-mask').addEventListener('change', updateLogChoices);
  $('contact-pkg').addEventListener('change', updateLogChoices);
  $('contact-preview').addEventListener('click', preview);
  // A field marked wrong is checked again as the user types.
  for (const name of [...REQUIRED, 'email']) {
    $(`contact-${name}`).addEventListener('input', () => {
      if ($(`contact-${name}`).getAttribute('aria-invalid') === 'true') checkField(name);
    });
  }
  $('contact-file').addEventListener('change', () => {
    $('contact-progress').hidden = true;
    checkFile();
  });
  // A new request begins: the last one's outcome no longer describes the form.
  $('contact-form').addEventListener('input', () => {
    if ($('contact-status').dataset.kind === 'ok') setStatus($('contact-status'), '');
  });
  $('contact-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    send();
  });
  window.addEventListener('beforeunload', (ev) => {
    if (!sending) return;
    ev.preventDefault();
    ev.returnValue = '';
  });
}

// Fills the identity when the view is first shown.
export async function refreshContact() {
  try {
    await readForm();
  } catch (e) {
    setStatus($('contact-status'), e.message, 'error');
  }
}
