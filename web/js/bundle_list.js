// The bundles the device keeps (Bundle list): a table with each archive's
// time, sources (and whether it was masked, with its manifest), size and
// sha256, a download link and a delete button that asks first. The list
// also names the collections still running; the bundle view follows them
// from here, so a reload picks them up again.

import { call, urlFor, LOG, BUNDLE } from './api.js';
import { $, el, setStatus } from './dom.js';
import { t, locale, formatBytes } from './i18n.js';
import { serviceState, appList, sourceName } from './service_state.js';
import { manifestView } from './mask.js';
import { ask } from './dialog.js';
import { copyButton } from './copy.js';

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

// The words for the sources whose logs may be incomplete ({ID: "failed" |
// "cut"}); '' when every collector did its work.
function incompleteText(marks) {
  if (!marks || typeof marks !== 'object') return '';
  const ids = Object.keys(marks);
  if (ids.length === 0) return '';
  const known = new Map(appList(serviceState()).map((s) => [s.id, sourceName(s)]));
  const names = ids.map((id) => (id === 'txo' ? t('bundles.systemLogs') : known.get(id) || id));
  const cut = ids.some((id) => marks[id] === 'cut');
  return t(cut ? 'bundles.incompleteCut' : 'bundles.incompleteFailed', { sources: names.join(', ') });
}

async function remove(bundle, button) {
  const time = timeText(bundle.created);
  if (!(await ask({ title: t('dialog.deleteTitle'), text: t('bundles.deleteConfirm', { time }),
    confirm: t('dialog.delete'), keep: t('dialog.keepBundle') }))) return;
  button.disabled = true;
  // The row goes: the focus moves to the next bundle's Delete, or to the
  // list's heading when it was the last.
  const row = button.closest('tr');
  let next = row ? row.nextElementSibling : null;
  while (next && !next.querySelector('button.danger')) next = next.nextElementSibling;
  const nextPath = next ? next.dataset.path : null;
  try {
    await call(BUNDLE, 'delete', { path: bundle.path });
    setStatus($('bundles-status'), t('bundles.deleted', { time }), 'ok');
  } catch (e) {
    setStatus($('bundles-status'), e.message, 'error');
  }
  await refreshBundles().catch(() => {});
  const target = nextPath
    ? [...$('bundles-rows').querySelectorAll('tr')].find((r) => r.dataset.path === nextPath)
    : null;
  const focusable = target && target.querySelector('button.danger');
  if (focusable) {
    focusable.focus();
  } else {
    $('bundles-title').setAttribute('tabindex', '-1');
    $('bundles-title').focus();
  }
}

// Manifests read so far and the rows whose manifest is open, so that the
// table, which is drawn again on every list, keeps them.
const manifests = new Map();
const openManifests = new Set();

async function showManifest(bundle, files) {
  try {
    if (!manifests.has(bundle.path)) {
      manifests.set(bundle.path, await call(BUNDLE, 'manifest', { path: bundle.path }));
    }
    files.replaceChildren(manifestView(manifests.get(bundle.path)));
  } catch (e) {
    files.replaceChildren(el('p', { class: 'status', 'data-kind': 'error', text: e.message }));
  }
}

// A masked bundle's row is followed by one across the table with its
// manifest behind "Show what goes out" (Bundle manifest, read when first
// opened).
function manifestRow(bundle) {
  const files = el('div', { class: 'manifest-files' });
  const details = el('details', { open: openManifests.has(bundle.path) },
      el('summary', { text: t('mask.showManifest') }), files);
  details.addEventListener('toggle', () => {
    if (!details.open) {
      openManifests.delete(bundle.path);
      return;
    }
    openManifests.add(bundle.path);
    showManifest(bundle, files);
  });
  return el('tr', { class: 'manifest-row', 'data-manifest-of': bundle.path },
      el('td', { colspan: '5' }, details));
}

// The whole digest with its Copy button, or why there is none.
function shaCell(sha, time) {
  const cell = el('td', { class: 'sha', 'data-label': t('bundles.sha256') });
  if (!sha) {
    cell.append(el('span', { class: 'hint', text: t('bundles.noSha') }));
    return cell;
  }
  const code = el('code', { class: 'sha256', text: sha });
  cell.append(code, ' ', copyButton(code, t('bundles.copyShaLabel', { time })));
  return cell;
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
  const masked = bundle.masked === true;
  const sources = el('td', { 'data-label': t('bundles.sources') }, sourcesText(bundle.sources));
  if (masked) sources.append(el('div', { class: 'masked-mark', text: t('bundles.masked') }));
  const incomplete = incompleteText(bundle.incomplete_sources);
  if (incomplete) sources.append(el('div', { class: 'incomplete-mark', text: incomplete }));
  const line = el('tr', { 'data-path': bundle.path, 'data-masked': masked ? 'yes' : 'no' },
      el('td', { 'data-label': t('bundles.time'), text: time }),
      sources,
      el('td', { class: 'size', 'data-label': t('bundles.size'),
        text: formatBytes(Number(bundle.size) || 0) }),
      shaCell(sha, time),
      el('td', { class: 'bundle-actions' }, download, del));
  return masked ? [line, manifestRow(bundle)] : [line];
}

// What a failed or killed collection left on the device: its logs (a work
// directory) or an archive that was never completed, each deletable.
function leftoverItem(leftover) {
  const time = timeText(leftover.created);
  const size = formatBytes(Number(leftover.size) || 0);
  const key = leftover.kind === 'archive' ? 'bundles.leftoverArchive' : 'bundles.leftoverLogs';
  const del = el('button', { type: 'button', class: 'danger', text: t('bundles.delete'),
    'aria-label': t('bundles.deleteLabel', { time }) });
  del.addEventListener('click', () => remove(leftover, del));
  return el('li', { 'data-path': leftover.path }, t(key, { time, size }), ' ', del);
}

let last = { bundles: [], running: [], leftovers: [] };

// The rows drawn so far, by archive path, with the data and language they
// show: a row is drawn again only when either changed, and rows stay in the
// document while they are kept, so that a focused Download or Delete keeps
// its focus while the list is read every second.
const drawn = new Map();

function render(force = false) {
  const bundles = Array.isArray(last.bundles) ? last.bundles : [];
  const body = $('bundles-rows');
  const wanted = new Set(bundles.map((b) => b.path));
  for (const [path, entry] of drawn) {
    if (!wanted.has(path)) {
      entry.nodes.forEach((n) => n.remove());
      drawn.delete(path);
    }
  }
  let previous = null;
  for (const bundle of bundles) {
    const key = JSON.stringify(bundle);
    let entry = drawn.get(bundle.path);
    if (!entry || entry.key !== key || force) {
      const nodes = row(bundle);
      if (entry) {
        entry.nodes[0].replaceWith(...nodes);
        entry.nodes.slice(1).forEach((n) => n.remove());
      }
      entry = { key, nodes };
      drawn.set(bundle.path, entry);
    }
    for (const node of entry.nodes) {
      const place = previous ? previous.nextSibling : body.firstChild;
      if (place !== node) body.insertBefore(node, place);
      previous = node;
    }
  }
  $('bundles-table').hidden = bundles.length === 0;
  $('bundles-empty').hidden = bundles.length > 0;
  const leftovers = Array.isArray(last.leftovers) ? last.leftovers : [];
  $('bundles-leftover-rows').replaceChildren(...leftovers.map(leftoverItem));
  $('bundles-leftovers').hidden = leftovers.length === 0;
}

// Reads the list again and shows it; resolves with {bundles, running}.
export async function refreshBundles() {
  const data = await call(BUNDLE, 'list');
  last = {
    bundles: data && Array.isArray(data.bundles) ? data.bundles : [],
    running: data && Array.isArray(data.running) ? data.running : [],
    leftovers: data && Array.isArray(data.leftovers) ? data.leftovers : [],
  };
  render();
  return last;
}

// Shows the table again in the current language.
export function renderBundles() {
  render(true);
}
