// The remote support channel: its state with the moment it closes, opening
// after a confirmation that says what support can then reach and until
// when, and closing in one click.
//
// Service set opens or closes the channel together with every other
// setting, so both take the device's current settings (read just before)
// and change only the channel. The device reports the closing day only
// ("expiredate"); the page knows the moment from when it opened the channel
// and the device's standard lifetime, and shows it while the reported day
// agrees (any tab of this browser, through localStorage). Otherwise it
// shows the day alone and says so.

import { call, SERVICE } from './api.js';
import { $, setStatus, whileBusy } from './dom.js';
import { t, locale, formatMoment } from './i18n.js';
import { onServiceState, reloadService } from './service_state.js';
import { CHANNEL, setParams, valuesOf } from './settings_values.js';

// How long an opened channel stays open when the device sets no other time.
const LIFETIME_DAYS = 14;
const LIFETIME_MS = LIFETIME_DAYS * 24 * 3600 * 1000;
const STORE_KEY = 'veld.supportChannel.closesAt';

let pendingClose = null;

function dayText(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()}`;
}

function storedClose() {
  try {
    const v = JSON.parse(localStorage.getItem(STORE_KEY));
    return v && typeof v.day === 'string' && Number.isFinite(v.at) ? v : null;
  } catch (e) {
    return null;
  }
}

function lifetimeText() {
  return t('channel.days', { count: LIFETIME_DAYS });
}

// "2027/1/6" as a date in the page's language.
function reportedDay(text) {
  const m = /^(\d+)\/(\d+)\/(\d+)$/.exec(text || '');
  if (!m) return text || '--';
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).toLocaleDateString(locale(),
      { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' });
}

function show(state) {
  const open = state.enable_support_channel === true;
  const day = typeof state.expiredate === 'string' ? state.expiredate : '';
  if (open && pendingClose !== null && dayText(pendingClose) === day) {
    localStorage.setItem(STORE_KEY, JSON.stringify({ day, at: pendingClose }));
  }
  pendingClose = null;
  if (!open) localStorage.removeItem(STORE_KEY);
  const stored = storedClose();
  const when = stored && stored.day === day ? formatMoment(stored.at)
    : t('settings.channelDayOnly', { date: reportedDay(day) });
  const line = $('channel-state');
  line.textContent = open ? t('settings.channelOpenUntil', { when })
    : t('settings.channelClosed');
  line.dataset.state = open ? 'open' : 'closed';
  line.dataset.expiredate = open ? day : '';
  $('channel-open').hidden = open;
  $('channel-close').hidden = !open;
  const renews = $('channel-renews');
  renews.hidden = !open;
  renews.textContent = t('settings.channelRenews', { lifetime: lifetimeText() });
}

// Service set with the whole map `values`; notes when an opened channel
// will close.
export async function applySettings(values) {
  await call(SERVICE, 'set', setParams(values));
  pendingClose = values[CHANNEL] ? Date.now() + LIFETIME_MS : null;
}

// When an open channel closes if the settings are saved now: every save
// applies every setting and so renews it.
export function renewedUntilText() {
  return formatMoment(Date.now() + LIFETIME_MS);
}

export function clearChannelStatus() {
  if ($('channel-status').dataset.kind === 'ok') setStatus($('channel-status'), '');
}

async function switchChannel(open) {
  const status = $('channel-status');
  await whileBusy([$('channel-open'), $('channel-close')], async () => {
    setStatus(status, t(open ? 'settings.channelOpening' : 'settings.channelClosing'), 'busy');
    try {
      const values = valuesOf(await call(SERVICE, 'get') || {});
      values[CHANNEL] = open;
      await applySettings(values);
      await reloadService();
      setStatus(status, t(open ? 'settings.channelOpened' : 'settings.channelClosedDone'), 'ok');
    } catch (e) {
      setStatus(status, e.message, 'error');
    }
  });
}

function askToOpen() {
  const dialog = $('channel-dialog');
  $('channel-dialog-until').textContent = t('channel.until',
      { when: formatMoment(Date.now() + LIFETIME_MS), lifetime: lifetimeText() });
  dialog.showModal();
  $('channel-cancel').focus();
}

export function initChannel() {
  onServiceState(show);
  $('channel-open').addEventListener('click', askToOpen);
  $('channel-close').addEventListener('click', () => switchChannel(false));
  $('channel-cancel').addEventListener('click', () => $('channel-dialog').close());
  $('channel-confirm').addEventListener('click', () => {
    $('channel-dialog').close();
    switchChannel(true);
  });
}
