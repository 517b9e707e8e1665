// The desktop notifications the device sends to the user (the outcome of a
// support request sent in the background), read from
// GET /webapi/notifications. Each names the request it is about: the page
// remembers the subjects of the requests it handed to the background, and
// gives each new notification the oldest such subject sent before it. The
// device's own keys are shown in words; any other message is the support
// server's and is shown as its answer (it may carry the request's
// reference). Dismissed notifications stay hidden in this browser.

import { $, el } from './dom.js';
import { t, locale } from './i18n.js';
import { textForKey, isKnownKey } from './texts.js';
import { requestEndedAt, refreshRequests } from './requests.js';
import { causeText } from './causes.js';

const SLOW_MS = 10000;
const FAST_MS = 2000;
const FAST_FOR_MS = 10 * 60 * 1000;
const TOAST_MS = 15000;
// The notifier's clock counts whole seconds.
const CLOCK_SLACK_S = 2;

const SENT_KEY = 'veld.notifications.sent';
const SUBJECTS_KEY = 'veld.notifications.subjects';
const DISMISSED_KEY = 'veld.notifications.dismissed';

let fastUntil = 0;
let timer = null;
let toastTimer = null;
const shown = new Set();

function load(key, fallback) {
  try {
    const v = JSON.parse(localStorage.getItem(key));
    return v === null ? fallback : v;
  } catch (e) {
    return fallback;
  }
}

function store(key, value) {
  localStorage.setItem(key, JSON.stringify(value));
}

function listOf(answer) {
  if (answer && answer.data && Array.isArray(answer.data.notifications)) {
    return answer.data.notifications;
  }
  return [];
}

function timeText(seconds) {
  const n = Number(seconds);
  return Number.isFinite(n) && n > 0 ? new Date(n * 1000).toLocaleString(locale()) : '';
}

// The subject of the request a notification is about, or ''.
function subjectFor(id, time) {
  const subjects = load(SUBJECTS_KEY, {});
  if (typeof subjects[id] === 'string') return subjects[id];
  const sent = load(SENT_KEY, []);
  const i = sent.findIndex((s) => s.at <= Number(time) + CLOCK_SLACK_S);
  if (i < 0) return '';
  subjects[id] = sent[i].subject;
  sent.splice(i, 1);
  store(SUBJECTS_KEY, subjects);
  store(SENT_KEY, sent);
  return subjects[id];
}

function dismiss(id, item) {
  const dismissed = load(DISMISSED_KEY, []);
  if (!dismissed.includes(id)) dismissed.push(id);
  store(DISMISSED_KEY, dismissed);
  item.remove();
  updateEmpty();
}

function updateEmpty() {
  $('notifications-empty').hidden = $('notifications-list').children.length > 0;
}

// What a device notification says, told from the request it reports on
// when the history has it (its subject, reference or cause); else from the
// device's key alone, whose error keys make it a failure.
function describe(n, id) {
  const message = typeof n.message === 'string' ? n.message : '';
  const remembered = subjectFor(id, n.time);
  const record = requestEndedAt(n.time);
  if (record) {
    const sent = record.outcome === 'sent';
    return { kind: sent ? 'ok' : 'error', subject: String(record.subject || remembered),
      title: t(sent ? 'requests.noteSent' : 'requests.noteFailed'),
      text: sent ? (record.reference ? t('notes.server', { message: String(record.reference) })
        : textForKey('support_center:success_send_form')) : causeText(record.cause) };
  }
  const failed = message.startsWith('support_center:error');
  return { kind: failed ? 'error' : 'ok', subject: remembered,
    title: failed ? t('requests.noteFailed') : textForKey(n.title) || t('page.title'),
    text: isKnownKey(message) || message === '' ? textForKey(message)
      : t('notes.server', { message }) };
}

function item(n, id) {
  const { kind, subject, title, text } = describe(n, id);
  const when = timeText(n.time);
  const node = el('li', { class: 'notification', 'data-id': id, 'data-kind': kind },
      el('strong', { class: 'title', text: title }),
      subject ? el('span', { class: 'subject', text: t('notes.about', { subject }) }) : '',
      el('span', { class: 'message', text }),
      when ? el('time', { text: when }) : '');
  const button = el('button', { type: 'button', class: 'dismiss', text: t('notes.dismiss'),
    'aria-label': t('notes.dismissLabel', { text: subject || text }) });
  button.addEventListener('click', () => dismiss(id, node));
  node.append(button);
  return node;
}

function listInSight() {
  const box = $('notifications-list').getBoundingClientRect();
  return box.bottom > 0 && box.top < window.innerHeight;
}

// Tells about a newly arrived notification where the user is looking when
// the list itself is out of sight (on a phone it sits above the views).
function announce(node) {
  if (listInSight()) return;
  const text = [...node.querySelectorAll('.subject, .message')].map((n) => n.textContent);
  $('notification-toast-text').textContent = text.join(' – ');
  $('notification-toast').hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { $('notification-toast').hidden = true; }, TOAST_MS);
}

let firstRound = true;

function render(items) {
  const dismissed = new Set(load(DISMISSED_KEY, []));
  const list = $('notifications-list');
  // Oldest first in the answer; the newest goes on top.
  for (const n of items.filter((x) => x && typeof x === 'object')) {
    const id = typeof n.id === 'string' ? n.id
      : JSON.stringify([n.time, n.user, n.title, n.message]);
    if (shown.has(id)) continue;
    shown.add(id);
    if (dismissed.has(id)) continue;
    const node = item(n, id);
    list.prepend(node);
    if (!firstRound) announce(node);
  }
  firstRound = false;
  updateEmpty();
}

async function poll() {
  // The history first: it tells what each new notification is about.
  await refreshRequests().catch(() => {});
  try {
    const res = await fetch('/webapi/notifications', { credentials: 'same-origin' });
    if (res.ok) render(listOf(await res.json()));
  } catch (e) {
    // The next round tries again; the list keeps what it shows.
  }
  schedule();
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(poll, Date.now() < fastUntil ? FAST_MS : SLOW_MS);
}

// A request about `subject` went to the background: its outcome is the
// next notification; look for it more often.
export function expectNotification(subject) {
  const sent = load(SENT_KEY, []);
  sent.push({ subject, at: Math.floor(Date.now() / 1000) });
  store(SENT_KEY, sent);
  fastUntil = Date.now() + FAST_FOR_MS;
  schedule();
}

// The page's own notifications, kept in this browser so that a reload keeps
// them too (the newest PAGE_KEEP).
const PAGE_KEY = 'veld.notifications.page';
const PAGE_KEEP = 20;

function pageItem({ id, title, message, kind, at }) {
  const node = el('li', { class: 'notification', 'data-id': id, 'data-kind': kind },
      el('strong', { class: 'title', text: title }),
      el('span', { class: 'message', text: message }),
      el('time', { text: new Date(at).toLocaleString(locale()) }));
  const button = el('button', { type: 'button', class: 'dismiss', text: t('notes.dismiss'),
    'aria-label': t('notes.dismissLabel', { text: message }) });
  button.addEventListener('click', () => {
    store(PAGE_KEY, load(PAGE_KEY, []).filter((n) => n.id !== id));
    node.remove();
    updateEmpty();
  });
  node.append(button);
  return node;
}

// A notification of the page itself (a debug bundle finished, a request
// sent while the page waited): it joins the list, newest on top, and is
// announced when the list is out of sight. `kind` is 'ok' or 'error'.
export function notifyPage(title, message, kind = 'ok') {
  const note = { id: `page-${Date.now()}`, title, message, kind, at: Date.now() };
  store(PAGE_KEY, [...load(PAGE_KEY, []), note].slice(-PAGE_KEEP));
  const node = pageItem(note);
  $('notifications-list').prepend(node);
  updateEmpty();
  announce(node);
}

function showKeptPageNotes() {
  for (const note of load(PAGE_KEY, [])) {
    if (note && typeof note.id === 'string') $('notifications-list').prepend(pageItem(note));
  }
  updateEmpty();
}

export function initNotifications() {
  showKeptPageNotes();
  $('notification-toast-show').addEventListener('click', () => {
    $('notification-toast').hidden = true;
    $('notifications').scrollIntoView({ block: 'start' });
  });
  poll();
}
