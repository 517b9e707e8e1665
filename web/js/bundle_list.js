// The bundles the device keeps (Bundle list): a table with each archive's
// time, sources, size and sha256, a download link and a delete button that
// asks first. The list also names the collections still running; the
// bundle view follows them from here, so a reload picks them up again.

import { call, urlFor, LOG, BUNDLE } from './api.js';
import { $, el, setStatus } from './dom.js';
import { t, locale, formatBytes } from './i18n.js';
import { serviceState, appList, sourceName } from './service_state.js';

export function timeText(seconds) {
  const n = Number(seconds);
  return Number.isFinite(n) && n > 0 ? new Date(n * 1000).toLocaleString(locale()) : '';
}

// The words for an archive's sources: the system logs always, then each
// source by the name the settings give it.
export function sourcesText(sources) {
  if (!Array.isArray(sources)) return t('bundles.unknownSources');
  const known = new Map(appList(serviceState()).map((s) => [s.id, sourceName(s)]));
  const names = sources.filter((s) => typeof s === 'string')
      .map((id) => known.get(id) || (id === 'performance' ? t('bundle.performance') : id));
  return [t('bundles.systemLogs'), ...names].join(', ');
}

async function remove(bundle, button) {
  const time = timeText(bundle.created);
  if (!window.confirm(t('bundles.deleteConfirm', { time }))) return;
  button.disabled = true;
  try {
    await call(BUNDLE, 'delete', { path: bundle.path });
    setStatus($('bundles-status'), t('bundles.deleted', { time }), 'ok');
  } catch (e) {
    setStatus($('bundles-status'), e.message, 'error');
  }
  await refreshBundles().catch(() => {});
}

function row(bundle) {
  const time = timeText(bundle.created);
  const sha = typeof bundle.sha256 === 'string' ? bundle.sha256 : '';
  const download = el('a', { class: 'button', download: 'debug.dat',
    href: urlFor(LOG, 'download', { path: bundle.path }), text: t('bundles.download'),
    'aria-label': t('bundles.downloadLabel', { time }) });
  const del = el('button', { type: 'button', class: 'danger', text: t('bundles.delete'),
    'aria-label': t('bundles.deleteLabel', { time }) });
  del.addEventListener('click', () => remove(bundle, del));
  return el('tr', { 'data-path': bundle.path },
      el('td', { 'data-label': t('bundles.time'), text: time }),
      el('td', { 'data-label': t('bundles.sources'), text: sourcesText(bundle.sources) }),
      el('td', { class: 'size', 'data-label': t('bundles.size'),
        text: formatBytes(Number(bundle.size) || 0) }),
      el('td', { class: 'sha', 'data-label': t('bundles.sha256') },
          sha ? el('code', { title: sha, text: `${sha.slice(0, 12)}…` })
            : el('span', { class: 'hint', text: t('bundles.noSha') })),
      el('td', { class: 'bundle-actions' }, download, del));
}

let last = { bundles: [], running: [] };

function render() {
  const bundles = Array.isArray(last.bundles) ? last.bundles : [];
  $('bundles-rows').replaceChildren(...bundles.map(row));
  $('bundles-table').hidden = bundles.length === 0;
  $('bundles-empty').hidden = bundles.length > 0;
}

// Reads the list again and shows it; resolves with {bundles, running}.
export async function refreshBundles() {
  const data = await call(BUNDLE, 'list');
  last = {
    bundles: data && Array.isArray(data.bundles) ? data.bundles : [],
    running: data && Array.isArray(data.running) ? data.running : [],
  };
  render();
  return last;
}

// Shows the table again in the current language.
export function renderBundles() {
  render();
}
