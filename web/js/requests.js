// The support requests sent from this device (Bundle history): a table in
// the contact view with each request's time, subject, attachments and
// outcome (the support server's reference, or what went wrong), and "Send
// again", which fills the form with it. Rows are updated in place, so a
// focused button keeps its focus while the list is read again.

import { call, BUNDLE } from './api.js';
import { $, el, setStatus } from './dom.js';
import { t, locale } from './i18n.js';
import { causeText } from './causes.js';

const SLOW_MS = 15000;
const FAST_MS = 2000;
// A device notification belongs to the request that ended this close to it.
const NOTE_SLACK_S = 5;

let records = [];
let timer = null;
let refill = () => {};
const rows = new Map();

export function requestRecords() {
  return records;
}

function timeText(seconds) {
  const n = Number(seconds);
  return Number.isFinite(n) && n > 0 ? new Date(n * 1000).toLocaleString(locale()) : '';
}

// "SR-0007" out of "Received as support request SR-0007.", else the
// server's whole message.
export function referenceOf(record) {
  const text = typeof record.reference === 'string' ? record.reference : '';
  const match = text.match(/\bSR-[A-Za-z0-9-]*[A-Za-z0-9]/);
  return match ? match[0] : text;
}

export function outcomeText(record) {
  if (record.outcome === 'sending') return t('requests.sending');
  if (record.outcome === 'sent') {
    const reference = referenceOf(record);
    return reference ? t('requests.sent', { reference }) : t('requests.sentPlain');
  }
  return t('requests.failed', { cause: causeText(record.cause) });
}

function attachedText(record) {
  const parts = [];
  if (record.logs) parts.push(t('requests.logs'));
  if (record.file) parts.push(String(record.file));
  return parts.length ? parts.join(', ') : t('requests.nothing');
}

function setCell(cell, text, kind = '') {
  if (cell.textContent !== text) cell.textContent = text;
  if ((cell.dataset.kind || '') !== kind) cell.dataset.kind = kind;
}

function makeRow(record) {
  // The labels name each fact where a narrow window stacks the cells.
  const cells = { time: el('td', { 'data-label': t('requests.time') }),
    subject: el('td', { 'data-label': t('requests.subject'), class: 'user-text' }),
    attached: el('td', { 'data-label': t('requests.attached'), class: 'user-text' }),
    outcome: el('td', { 'data-label': t('requests.outcome') }) };
  const again = el('button', { type: 'button', class: 'again', text: t('requests.again') });
  again.addEventListener('click', () => refill(rows.get(record.id).record));
  const row = el('tr', { 'data-id': record.id }, cells.time, cells.subject, cells.attached,
      cells.outcome, el('td', {}, again));
  return { row, cells, again, record };
}

function fillRow(entry, record) {
  entry.record = record;
  setCell(entry.cells.time, timeText(record.time));
  setCell(entry.cells.subject, String(record.subject || ''));
  setCell(entry.cells.attached, attachedText(record));
  const kind = record.outcome === 'sent' ? 'ok' : record.outcome === 'failed' ? 'error' : '';
  setCell(entry.cells.outcome, outcomeText(record), kind);
  const label = t('requests.againLabel', { subject: String(record.subject || '') });
  if (entry.again.getAttribute('aria-label') !== label) entry.again.setAttribute('aria-label', label);
  if (entry.again.textContent !== t('requests.again')) entry.again.textContent = t('requests.again');
}

// Newest first, as the device lists them; rows are moved only when their
// place changed, and never taken out of the document while kept.
function render() {
  const body = $('requests-rows');
  const wanted = new Set(records.map((r) => r.id));
  for (const [id, entry] of rows) {
    if (!wanted.has(id)) {
      entry.row.remove();
      rows.delete(id);
    }
  }
  let previous = null;
  for (const record of records) {
    let entry = rows.get(record.id);
    if (!entry) {
      entry = makeRow(record);
      rows.set(record.id, entry);
    }
    fillRow(entry, record);
    const place = previous ? previous.nextSibling : body.firstChild;
    if (place !== entry.row) body.insertBefore(entry.row, place);
    previous = entry.row;
  }
  $('requests-empty').hidden = records.length > 0;
  $('requests-table').hidden = records.length === 0;
}

function schedule() {
  clearTimeout(timer);
  const sending = records.some((r) => r.outcome === 'sending');
  timer = setTimeout(() => refreshRequests().catch(() => {}), sending ? FAST_MS : SLOW_MS);
}

export async function refreshRequests() {
  try {
    const data = await call(BUNDLE, 'history');
    records = data && Array.isArray(data.requests)
      ? data.requests.filter((r) => r && typeof r.id === 'string') : [];
    render();
    setStatus($('requests-status'), '');
  } catch (e) {
    setStatus($('requests-status'), e.message, 'error');
    throw e;
  } finally {
    schedule();
  }
  return records;
}

// The request a device notification of `time` reports on: one sent in the
// background (with logs or a file) that ended then.
export function requestEndedAt(time) {
  const n = Number(time);
  return records.find((r) => (r.logs || r.file) && r.outcome !== 'sending' &&
      Math.abs(Number(r.finished) - n) <= NOTE_SLACK_S) || null;
}

// The newest request with these fields, sent from here (for "asks before
// sending the same again").
export function sameRequest(fields) {
  return records.find((r) => r.form && r.form.subject === fields.subject &&
      r.form.description === fields.description) || null;
}

export function initRequests(onRefill) {
  refill = onRefill;
  refreshRequests().catch(() => {});
}
