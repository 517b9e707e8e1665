// The contact view: the device's identity (Form get), the request form and
// its attachments, sent with Form upload. A request with logs or a file is
// sent by the device in the background; its outcome arrives as a
// notification. Every request sent is in the history below the form (Bundle
// history), with its reference or what went wrong; the form's draft is kept
// in the browser until it is sent.

import { call, encodeValue, FORM, LOG, BUNDLE } from './api.js';
import { $, el, setStatus, whileBusy } from './dom.js';
import { t, formatBytes, sessionLanguage, locale } from './i18n.js';
import { onServiceState, serviceState, appList, sourceName } from './service_state.js';
import { expectNotification, notifyPage } from './notifications.js';
import { initIncludeUnmasked, showMaskReport } from './mask.js';
import { ask } from './dialog.js';
import { causeText, checkWarnings } from './causes.js';
import { saveDraft, restoreDraft, clearDraft, fillForm } from './draft.js';
import { initRequests, refreshRequests, requestRecords, referenceOf, outcomeText,
  sameRequest } from './requests.js';

// The user the background send reports to.
const DESKTOP_USER = 'admin';

// The largest file the page attaches. The device takes an upload of any
// size, and the support server says an attachment is too big only after the
// whole request went out in the background; so the page states its own
// limit beside the file field and refuses a bigger file before a byte is
// sent.
export const ATTACHMENT_LIMIT = 50 * 1000 * 1000;
// The most the device takes in one text field, counted as the page sends it
// (JSON text in UTF-8): a longer one is refused whole, so the page marks the
// field before anything is sent.
export const FIELD_LIMIT = 1 << 20;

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
  // A draft may name a package that was not listed yet when it was restored.
  const wanted = select.dataset.wanted !== undefined ? select.dataset.wanted : chosen;
  const known = [...select.options].some((o) => o.value === wanted);
  select.value = known ? wanted : '';
  if (known) delete select.dataset.wanted;
}

function fieldValue(name) {
  return $(`contact-${name}`).value.trim();
}

// The bundle's mask choices, as the collect and the upload take them.
function maskChoice() {
  if (!$('contact-mask').checked) return {};
  return $('contact-include-unmasked').checked ? { mask: true, include_unmasked: true }
    : { mask: true };
}

function requestParams(tid) {
  const params = { tid, txo_user: DESKTOP_USER, lang: $('contact-lang').value };
  Object.assign(params, identity);
  for (const name of FIELDS) params[name] = fieldValue(name);
  if ($('contact-attach-log').checked) {
    params.attach_log = 't';
    if ($('contact-pkg').value !== '') params.pkg_id = $('contact-pkg').value;
    Object.assign(params, maskChoice());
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

function sentBytes(value) {
  return new TextEncoder().encode(encodeValue(value)).length;
}

function checkField(name) {
  const value = fieldValue(name);
  if (sentBytes(value) > FIELD_LIMIT) {
    return mark(`contact-${name}`, t('field.tooLong', { limit: formatBytes(FIELD_LIMIT) }));
  }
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
// Stops the upload under way.
let uploadAbort = null;
// The request sent in the background whose outcome the status line waits for.
let awaited = null;

function timeText(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleString(locale());
}

// The history's newest request about `subject` since `since` (seconds).
function recordOf(subject, since) {
  return requestRecords().find((r) => r.subject === subject && Number(r.time) >= since - 2)
      || null;
}

// After a request is sent: the form is emptied for the next one (the name
// and address stay) and its draft is gone.
function clearRequest() {
  for (const name of ['subject', 'description']) $(`contact-${name}`).value = '';
  $('contact-file').value = '';
  $('contact-attach-log').checked = false;
  $('contact-mask').checked = false;
  $('contact-mask').dispatchEvent(new Event('change'));  // the include box follows it
  clearDraft();
  saveDraft();
}

function tellOutcome(record, subject) {
  const status = $('contact-status');
  if (record && record.outcome === 'sent') {
    const reference = referenceOf(record);
    setStatus(status, reference ? t('contact.sentAs', { reference })
      : t('contact.sentPlain', { subject }), 'ok');
  } else {
    const cause = record ? causeText(record.cause) : t('cause.internal');
    setStatus(status, t('contact.failed', { subject, cause }), 'error');
  }
}

function notifyOutcome(record, subject) {
  const sent = record && record.outcome === 'sent';
  notifyPage(t(sent ? 'requests.noteSent' : 'requests.noteFailed'),
      sent ? t('requests.noteSentText', { subject, reference: referenceOf(record) || t('requests.sentPlain') })
        : t('requests.noteFailedText', { subject, cause: record ? causeText(record.cause) : t('cause.internal') }),
      sent ? 'ok' : 'error');
}

// The device has the request (its record, when found): the form empties for
// the next one, and the page says it was sent, or follows it in the
// background until its outcome is known.
function tookRequest(record, subject, background, reference) {
  $('contact-account-password').value = '';
  clearRequest();
  if (background) {
    expectNotification(subject);
    setStatus($('contact-status'), t('contact.background', { subject }), 'ok');
    if (record) awaited = { id: record.id, subject };
    followAwaited();
    return;
  }
  const outcome = record || { outcome: 'sent', reference };
  tellOutcome(outcome, subject);
  notifyOutcome(outcome, subject);
}

// The status line follows a background request until the history has its
// outcome (the notification comes from the device).
function followAwaited() {
  if (!awaited) return;
  const record = requestRecords().find((r) => r.id === awaited.id);
  if (!record || record.outcome === 'sending') return;
  tellOutcome(record, awaited.subject);
  awaited = null;
}

// Asks before a send that the check says will probably fail, and before the
// same request goes out a second time; true to go on.
async function mayGoOn(params) {
  const earlier = sameRequest(params);
  if (earlier && !(await ask({ title: t('dialog.againTitle'),
    text: t('dialog.againText', { subject: params.subject, time: timeText(earlier.time),
      outcome: outcomeText(earlier) }),
    confirm: t('dialog.sendAgain'), keep: t('dialog.dontSend') }))) return false;
  let check = null;
  try {
    check = await call(BUNDLE, 'check');
  } catch (e) {
    return true;  // the send itself will say what is wrong
  }
  const warnings = checkWarnings(check, { send: true, bundle: params.attach_log === 't',
    account: params.my_qv_password !== undefined });
  showCheck($('contact-check'), warnings);
  if (warnings.length === 0) return true;
  return ask({ title: t('check.sendTitle'), lines: warnings, confirm: t('check.goOn'),
    keep: t('dialog.dontSend') });
}

function showCheck(list, warnings) {
  list.replaceChildren(...warnings.map((w) => el('li', { text: w })));
  list.hidden = warnings.length === 0;
}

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
    const since = Math.floor(Date.now() / 1000);
    let params = null;
    try {
      if (!(await mayGoOn(requestParams('')))) return;
      setStatus(status, t('contact.sending'), 'busy');
      sending = true;
      const tid = await readForm();
      const file = chosenFile();
      params = requestParams(tid);
      const abort = new AbortController();
      uploadAbort = file ? abort : null;
      $('contact-cancel-upload').hidden = !file;
      const answer = await call(FORM, 'upload', params,
          { files: { attach_file: file }, onProgress: file ? showProgress : null,
            signal: abort.signal });
      await refreshRequests().catch(() => {});
      tookRequest(recordOf(params.subject, since), params.subject,
          answer && answer.attach === true, answer && answer.msg);
    } catch (e) {
      if (uploadAbort && uploadAbort.signal.aborted) {
        setStatus(status, t('contact.uploadCancelled'), 'ok');
        $('contact-progress').hidden = true;
        $('contact-send').focus();
        return;
      }
      await refreshRequests().catch(() => {});
      const record = params ? recordOf(params.subject, since) : null;
      if (record && record.outcome === 'failed') {
        tellOutcome(record, params.subject);
        notifyOutcome(record, params.subject);
      } else if (record && e.code === 0) {
        // The device took the request and its answer was lost on the way
        // (a worker gone, the connection cut): an error here would have the
        // user send it a second time.
        tookRequest(record, params.subject, record.outcome === 'sending', '');
      } else {
        setStatus(status, e.message, 'error');
      }
    } finally {
      sending = false;
      uploadAbort = null;
      // A finished upload keeps its last line (all bytes sent); nothing is
      // left to cancel.
      $('contact-cancel-upload').hidden = true;
    }
  });
}

// "Send again" of the history: the form holds that request again.
function sendAgain(record) {
  fillForm(record.form || {});
  showPackages(serviceState());
  updateLogChoices();
  setStatus($('contact-status'), t('requests.refilled', { subject: String(record.subject || '') }),
      'ok');
  $('contact-subject').focus();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A preview that the page did not get to remove (it was closed or reloaded
// mid-way) is remembered by its task, and the next preview removes it:
// deleted when it finished, stopped while it runs.
const PREVIEW_KEY = 'veld.contact.preview';

async function removeAbandonedPreview() {
  const taskId = localStorage.getItem(PREVIEW_KEY);
  if (!taskId) return;
  try {
    const data = await call(LOG, 'status', { task_id: taskId });
    if (data && data.finished === true && typeof data.path === 'string') {
      await call(BUNDLE, 'delete', { path: data.path });
    } else if (data && data.finished === false) {
      await call(BUNDLE, 'cancel', { task_id: taskId });
    }
  } catch (e) {
    // Gone already, or it failed: nothing of it is a bundle.
  }
  localStorage.removeItem(PREVIEW_KEY);
}

// Before sending: collects a bundle of the same logs, masked when masking
// is chosen (the device builds the one it sends in the same way), shows
// what it holds, and removes it again: a preview is not kept among the
// bundles.
async function preview() {
  const status = $('contact-preview-status');
  $('contact-mask-report').hidden = true;
  await whileBusy([$('contact-preview')], async () => {
    setStatus(status, t('mask.previewing'), 'busy');
    let task = null;
    try {
      await removeAbandonedPreview();
      const pkg = $('contact-pkg').value;
      const params = { app_list: pkg !== '' ? [pkg] : [], ...maskChoice() };
      task = await call(LOG, 'collect', params);
      localStorage.setItem(PREVIEW_KEY, task.task_id);
      let data;
      do {
        await sleep(1000);
        data = await call(LOG, 'status', { task_id: task.task_id });
      } while (!(data && data.finished === true));
      setStatus(status, '');
      showMaskReport({ box: $('contact-mask-report'), summary: $('contact-mask-summary'),
        details: $('contact-manifest') }, data.masked || null);
      if (typeof data.path === 'string') {
        await call(BUNDLE, 'delete', { path: data.path }).catch(() => {});
      }
      localStorage.removeItem(PREVIEW_KEY);
    } catch (e) {
      let text = e.message;
      if (task && e.code === 4700) {
        const outcome = await call(BUNDLE, 'outcome', { task_id: task.task_id }).catch(() => null);
        if (outcome && outcome.cause) text = causeText(outcome.cause);
      }
      setStatus(status, text, 'error');
    }
  });
}

// Any change of what goes out makes a shown preview describe other logs.
function updateLogChoices() {
  $('contact-mask-report').hidden = true;
  const logs = $('contact-attach-log').checked;
  $('contact-pkg').disabled = !logs;
  $('contact-mask').disabled = !logs;
  $('contact-include-unmasked').disabled = !logs || !$('contact-mask').checked;
  $('contact-preview').disabled = !logs;
}

export function initContact() {
  restoreDraft();
  onServiceState(showPackages);
  initRequests(sendAgain);
  setInterval(followAwaited, 1000);
  $('contact-file-limit').textContent = t('contact.fileLimit',
      { limit: formatBytes(ATTACHMENT_LIMIT) });
  const lang = sessionLanguage();
  if ([...$('contact-lang').options].some((o) => o.value === lang)) $('contact-lang').value = lang;
  $('contact-attach-log').addEventListener('change', updateLogChoices);
  initIncludeUnmasked({ mask: $('contact-mask'), include: $('contact-include-unmasked'),
    warning: $('contact-include-warning') });
  $('contact-mask').addEventListener('change', updateLogChoices);
  $('contact-include-unmasked').addEventListener('change', updateLogChoices);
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
    saveDraft();
  });
  $('contact-form').addEventListener('change', saveDraft);
  $('contact-cancel-upload').addEventListener('click', () => {
    if (uploadAbort) uploadAbort.abort();
  });
  updateLogChoices();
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
