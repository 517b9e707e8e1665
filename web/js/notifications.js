// The desktop notifications the device sends to the user (for instance the
// outcome of a support request sent in the background), read from
// GET /webapi/notifications.

import { $, el } from './dom.js';
import { textForKey } from './texts.js';

const SLOW_MS = 10000;
const FAST_MS = 2000;
const FAST_FOR_MS = 10 * 60 * 1000;

let fastUntil = 0;
let timer = null;
const shown = new Set();

function listOf(answer) {
  if (Array.isArray(answer)) return answer;
  if (answer && Array.isArray(answer.data)) return answer.data;
  if (answer && answer.data && Array.isArray(answer.data.notifications)) {
    return answer.data.notifications;
  }
  if (answer && Array.isArray(answer.notifications)) return answer.notifications;
  return [];
}

function timeText(seconds) {
  const n = Number(seconds);
  return Number.isFinite(n) && n > 0 ? new Date(n * 1000).toLocaleString() : '';
}

function render(items) {
  const list = $('notifications-list');
  // Oldest first in the answer; the newest goes on top.
  const sorted = items.filter((n) => n && typeof n === 'object')
      .sort((a, b) => Number(a.time || 0) - Number(b.time || 0));
  for (const n of sorted) {
    const key = typeof n.id === 'string' ? n.id
        : JSON.stringify([n.time, n.user, n.title, n.message]);
    if (shown.has(key)) continue;
    shown.add(key);
    const when = timeText(n.time);
    list.prepend(el('li', { class: 'notification' },
        el('strong', { text: textForKey(n.title) || 'Support Center' }), ' ',
        el('span', { class: 'message', text: textForKey(n.message) }),
        when ? el('time', { text: when }) : ''));
  }
  $('notifications-empty').hidden = shown.size > 0;
}

async function poll() {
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

// A background send was started: look more often for its outcome.
export function expectNotification() {
  fastUntil = Date.now() + FAST_FOR_MS;
  schedule();
}

export function initNotifications() {
  poll();
}
