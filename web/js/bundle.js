// The debug bundle view: choose log sources, collect them in a background
// task of the device (Log collect), follow the task (Log status) and offer
// the finished archive for download as debug.dat (Log download).

import { call, urlFor, LOG } from './api.js';
import { $, el, setStatus } from './dom.js';
import { t } from './i18n.js';
import { onServiceState, appList, sourceName } from './service_state.js';
import { showMaskReport } from './mask.js';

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

function formatElapsed(ms) {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Follows the task until it reports its archive; resolves with the
// finished status (path, and the counts of a masked bundle).
async function waitForArchive(taskId) {
  for (;;) {
    const data = await call(LOG, 'status', { task_id: taskId });
    if (data && data.finished === true && typeof data.path === 'string') return data;
    await sleep(POLL_MS);
  }
}

async function collect() {
  const button = $('bundle-collect');
  const status = $('bundle-status');
  const progress = $('bundle-progress');
  button.disabled = true;
  $('bundle-download-box').hidden = true;
  $('bundle-mask-report').hidden = true;
  setStatus(status, '');
  const started = Date.now();
  const showElapsed = () => {
    $('bundle-progress-text').textContent = t('bundle.collecting',
        { elapsed: formatElapsed(Date.now() - started) });
  };
  showElapsed();
  progress.hidden = false;
  const timer = setInterval(showElapsed, 1000);
  try {
    const params = { app_list: chosenSources() };
    if ($('bundle-mask').checked) params.mask = true;
    const task = await call(LOG, 'collect', params);
    if (!task || task.task_id === undefined) throw new Error(t('bundle.noTask'));
    const { path, masked } = await waitForArchive(task.task_id);
    const link = $('bundle-download');
    link.href = urlFor(LOG, 'download', { path });
    $('bundle-download-box').hidden = false;
    setStatus(status, t('bundle.ready', { elapsed: formatElapsed(Date.now() - started) }),
        'ok');
    link.focus();
    if (masked) {
      showMaskReport({ box: $('bundle-mask-report'), summary: $('bundle-mask-summary'),
        details: $('bundle-manifest') }, masked);
    }
  } catch (e) {
    setStatus(status, e.message, 'error');
  } finally {
    clearInterval(timer);
    progress.hidden = true;
    button.disabled = false;
  }
}

export function initBundle() {
  onServiceState(show);
  $('bundle-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    collect();
  });
}
