// The debug bundle view: choose log sources, collect them in a background
// task of the device (Log collect), follow the task's steps (Bundle list),
// cancel it, and offer the finished archive for download as debug.dat (Log
// download); a finished collection also adds a notification. The kept
// bundles are listed below (bundle_list.js).

import { call, urlFor, LOG, BUNDLE } from './api.js';
import { $, el, setStatus } from './dom.js';
import { t, formatBytes } from './i18n.js';
import { refreshBundles, renderBundles, timeText, sourcesText } from './bundle_list.js';
import { notifyPage } from './notifications.js';
import { onServiceState, appList, sourceName } from './service_state.js';
import { initIncludeUnmasked, showMaskReport } from './mask.js';
import { stepText, plannedSteps, showSteps } from './collect_steps.js';
import { ask } from './dialog.js';
import { causeText, checkWarnings, roomyBases } from './causes.js';

const POLL_MS = 1000;

function sourceInputs() {
  return [...$('bundle-sources').querySelectorAll('input[type=checkbox]')];
}

function chosenSources() {
  return sourceInputs().filter((i) => i.checked).map((i) => i.value);
}

function updateWarning() {
  $('bundle-performance-warning').hidden = !chosenSources().includes('performance');
}

// Sources switched off under Settings are not offered. The slow
// performance diagnosis starts unchosen.
function show(state) {
  const before = new Map(sourceInputs().map((i) => [i.value, i.checked]));
  const offered = appList(state).filter((s) => s.enable === true);
  const rows = offered.map((source) => {
    const id = `bundle-source-${source.id}`;
    const input = el('input', { type: 'checkbox', id, value: source.id });
    input.checked = before.has(source.id) ? before.get(source.id) : source.id !== 'performance';
    input.addEventListener('change', updateWarning);
    return el('div', { class: 'row' }, input, el('label', { for: id, text: sourceName(source) }));
  });
  if (rows.length === 0) {
    rows.push(el('p', { class: 'hint', text: t('bundle.noSources') }));
  }
  $('bundle-sources').replaceChildren(...rows);
  updateWarning();
}

// A duration in words ("2 min 05 s"), never like a time of day.
function formatElapsed(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return t('bundle.duration', { m: Math.floor(s / 60), s: String(s % 60).padStart(2, '0') });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The collection the view follows: at most one at a time.
let following = null;

// The step line, the list of steps and the bar: bytes while zip reports
// them, else the steps done of all.
function showStep(progress) {
  $('bundle-step').textContent = stepText(progress);
  const { index, total } = showSteps($('bundle-steps'), following ? following.steps : [],
      progress);
  $('bundle-step-count').textContent = index > 0 ? t('steps.count', { n: index, total }) : '';
  const bar = $('bundle-progress-bar');
  if (progress && progress.step === 'compressing' && Number(progress.total) > 0) {
    bar.max = Number(progress.total);
    bar.value = Math.min(Number(progress.done) || 0, bar.max);
  } else if (index > 0) {
    bar.max = total;
    bar.value = index - 1;
  } else {
    bar.removeAttribute('value');
  }
}

// While a collection runs the form shows what it collects, and cannot be
// changed: its sources ticked, the others not, and its mask choice.
function lockForm(sources, masked) {
  if (Array.isArray(sources)) {
    for (const input of sourceInputs()) input.checked = sources.includes(input.value);
    updateWarning();
  }
  const mask = $('bundle-mask');
  if (typeof masked === 'boolean' && mask.checked !== masked) {
    mask.checked = masked;
    mask.dispatchEvent(new Event('change'));  // the include box follows it
  }
  $('bundle-form').querySelector('fieldset').disabled = true;
}

function unlockForm() {
  $('bundle-form').querySelector('fieldset').disabled = false;
}

function nameOfSource(id) {
  if (id === 'performance') return t('bundle.performance');
  const input = sourceInputs().find((i) => i.value === id);
  const label = input ? $('bundle-sources').querySelector(`label[for="${input.id}"]`) : null;
  return label ? label.textContent : id;
}

// `notify` is false where another tab read the end first: it has told the
// notifications, which all tabs share.
function showFinished(data, startedMs, notify = true) {
  const link = $('bundle-download');
  link.href = urlFor(LOG, 'download', { path: data.path });
  $('bundle-download-box').hidden = false;
  const elapsed = formatElapsed(Date.now() - startedMs);
  setStatus($('bundle-status'), t('bundle.ready', { elapsed }), 'ok');
  if (notify) {
    const time = timeText(Date.now() / 1000);
    notifyPage(t('bundles.noteTitle'), t('bundles.noteReady', { time }));
  }
  if (data.masked) {
    showMaskReport({ box: $('bundle-mask-report'), summary: $('bundle-mask-summary'),
      details: $('bundle-manifest') }, data.masked);
  }
}

// Follows a running collection through the bundle list (its step) until it
// leaves the list; then Log status tells how it ended. The task id comes
// from the device, so a reload finds the same collection again.
// `sources` and `masked` are what it collects (null when not known).
async function follow(taskId, startedMs, sources = null, masked = null) {
  if (following) return;
  const known = Array.isArray(sources) ? sources.filter((s) => typeof s === 'string') : [];
  following = { taskId, cancelled: false,
    steps: plannedSteps(known, nameOfSource, masked === true) };
  lockForm(sources, masked);
  const what = { sources: sourcesText(known) };
  $('bundle-what-runs').textContent = masked === null ? t('bundle.collectsWhat', what)
    : t(masked ? 'bundle.collectsMasked' : 'bundle.collectsUnmasked', what);
  const status = $('bundle-status');
  $('bundle-collect').disabled = true;
  $('bundle-download-box').hidden = true;
  $('bundle-mask-report').hidden = true;
  $('bundle-cancel').disabled = false;
  setStatus(status, '');
  const showElapsed = () => {
    $('bundle-progress-text').textContent = t('bundle.collecting',
        { elapsed: formatElapsed(Date.now() - startedMs) });
  };
  showElapsed();
  showStep(null);
  $('bundle-progress').hidden = false;
  const timer = setInterval(showElapsed, 1000);
  try {
    for (;;) {
      const list = await refreshBundles();
      const task = list.running.find((r) => r.task_id === taskId);
      if (!task) break;
      showStep(task.progress);
      await sleep(POLL_MS);
    }
    if (following.cancelling) await following.cancelling.catch(() => {});
    if (following.cancelled) {
      setStatus(status, t('bundles.cancelled'), 'ok');
    } else {
      const data = await call(LOG, 'status', { task_id: taskId });
      if (data && data.finished === true && typeof data.path === 'string') {
        showFinished(data, startedMs);
        $('bundle-download').focus();
      } else {
        setStatus(status, t('bundles.ended'), 'error');
      }
      await refreshBundles();
    }
  } catch (e) {
    // A failed collection: the device names why (Bundle outcome).
    let text = e.message;
    let kind = 'error';
    if (e.code === 4700) {
      const outcome = await call(BUNDLE, 'outcome', { task_id: taskId }).catch(() => null);
      if (outcome && outcome.cause) text = causeText(outcome.cause);
    } else if (e.code === 117) {
      // Another tab following the same collection read its end first (the
      // device answers the end once): the bundle the task made is in the
      // list, and this tab shows it as its own.
      const list = await refreshBundles().catch(() => null);
      const made = list ? list.bundles.find((b) => b.task_id === taskId) : null;
      if (made) {
        const masked = made.masked ? await call(BUNDLE, 'manifest', { path: made.path })
            .catch(() => null) : null;
        showFinished({ path: made.path, masked }, startedMs, false);
        return;
      }
      if (list && list.bundles.some((b) => Number(b.created) * 1000 >= startedMs - 2000)) {
        text = t('bundle.readyInList');
        kind = 'ok';
      }
    }
    setStatus(status, text, kind);
  } finally {
    clearInterval(timer);
    $('bundle-progress').hidden = true;
    $('bundle-collect').disabled = false;
    unlockForm();
    if (following.focusCollect) $('bundle-collect').focus();
    following = null;
  }
}

async function cancel() {
  if (!following) return;
  const stop = await ask({ title: t('dialog.cancelTitle'), text: t('bundles.cancelConfirm'),
    confirm: t('dialog.stop'), keep: t('dialog.keep') });
  if (!stop || !following) return;
  $('bundle-cancel').disabled = true;
  // The Cancel button goes away with the progress box: Collect is next.
  following.focusCollect = true;
  try {
    // The list may lose the task before the device answers: the follower
    // waits for this answer before it says how the collection ended.
    following.cancelling = call(BUNDLE, 'cancel', { task_id: following.taskId });
    await following.cancelling;
    following.cancelled = true;
  } catch (e) {
    setStatus($('bundle-status'), e.message, 'error');
    $('bundle-cancel').disabled = false;
  }
}

// Room on the bases and where a bundle would be kept, as the device says;
// asked whenever the view is shown and before each collection.
export async function checkRoom() {
  let check = null;
  try {
    check = await call(BUNDLE, 'check');
  } catch (e) {
    return [];
  }
  const warnings = checkWarnings(check);
  const list = $('bundle-check');
  list.replaceChildren(...warnings.map((w) => el('li', { text: w })));
  list.hidden = warnings.length === 0;
  const roomy = roomyBases(check)[0];
  $('bundle-where').hidden = !roomy;
  if (roomy) {
    $('bundle-where').textContent = t('check.where',
        { path: roomy.path, free: formatBytes(Number(roomy.free)) });
  }
  return warnings;
}

async function collect() {
  $('bundle-collect').disabled = true;
  const warnings = await checkRoom();
  if (warnings.length > 0 && !(await ask({ title: t('check.collectTitle'), lines: warnings,
    confirm: t('check.goOn'), keep: t('check.stop') }))) {
    $('bundle-collect').disabled = false;
    return;
  }
  try {
    const params = { app_list: chosenSources() };
    if ($('bundle-mask').checked) params.mask = true;
    if (params.mask && $('bundle-include-unmasked').checked) params.include_unmasked = true;
    const task = await call(LOG, 'collect', params);
    if (!task || task.task_id === undefined) throw new Error(t('bundle.noTask'));
    await follow(task.task_id, Date.now(), params.app_list, params.mask === true);
  } catch (e) {
    setStatus($('bundle-status'), e.message, 'error');
    $('bundle-collect').disabled = false;
  }
}

// Picks up a collection that runs on the device (after a reload, or one
// started in another tab).
async function resume() {
  try {
    const list = await refreshBundles();
    const task = list.running[0];
    if (task && !following) {
      const started = Number(task.started) > 0 ? Number(task.started) * 1000 : Date.now();
      await follow(task.task_id, started, task.sources,
          typeof task.masked === 'boolean' ? task.masked : null);
    }
  } catch (e) {
    setStatus($('bundles-status'), e.message, 'error');
  }
}

// The view is shown again (its tab chosen, or the browser tab come back
// to): the room and the kept bundles may have changed, and a collection
// may have been started meanwhile in another tab.
export function bundleViewShown() {
  checkRoom();
  resume();
}

export function initBundle() {
  onServiceState((state) => {
    show(state);
    renderBundles();
  });
  $('bundle-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    collect();
  });
  $('bundle-cancel').addEventListener('click', cancel);
  initIncludeUnmasked({ mask: $('bundle-mask'), include: $('bundle-include-unmasked'),
    warning: $('bundle-include-warning') });
  checkRoom();
  resume();
}
