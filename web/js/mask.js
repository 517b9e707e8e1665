// Masked bundles on the page: the summary after collection ("Masked 1,204
// addresses, 3 host names and 2 serial numbers.") and the manifest view,
// which lists each file that goes out with its size, whether it was masked
// and how many items of each kind it lost. The device's manifest holds
// counts only, never an original; the mapping back stays on the device.

import { el } from './dom.js';
import { t, locale, formatBytes } from './i18n.js';
import { ask } from './dialog.js';

// The manifest's kinds, grouped as the summary names them.
const GROUPS = [
  ['addresses', ['ipv4', 'ipv6', 'mac']],
  ['emails', ['email']],
  ['hosts', ['host', 'domain']],
  ['serials', ['serial', 'disk_serial']],
  ['accounts', ['user', 'group']],
  ['paths', ['share', 'path']],
];

function number(n) {
  return Number(n).toLocaleString(locale());
}

function total(counts, kinds) {
  return kinds.reduce((sum, kind) => sum + (Number(counts && counts[kind]) || 0), 0);
}

// One sentence from the distinct items of a masked bundle (collect status
// "masked" or a manifest).
export function summaryText(masked) {
  const distinct = (masked && masked.distinct) || {};
  const parts = [];
  for (const [group, kinds] of GROUPS) {
    const n = total(distinct, kinds);
    if (n > 0) parts.push(t(`mask.${group}.${n === 1 ? 'one' : 'other'}`, { n: number(n) }));
  }
  if (parts.length === 0) return t('mask.nothing');
  const last = parts.pop();
  const items = parts.length ? t('mask.and', { list: parts.join(', '), last }) : last;
  return t('mask.summary', { items });
}

function replacedText(items) {
  const parts = Object.entries(items || {}).map(([kind, n]) =>
    t('mask.kindCount', { kind: t(`mask.kind.${kind}`), n: number(n) }));
  // Masked and nothing found: said so, not a dash that reads as "not masked".
  return parts.length ? parts.join(', ') : t('mask.noneFound');
}

function filesOf(manifest) {
  return Array.isArray(manifest && manifest.files) ? manifest.files : [];
}

// How many files of the bundle go out as they are: kept, by the user's
// choice, though they could not be masked.
function unmaskedCount(manifest) {
  return filesOf(manifest).filter((file) => file.reason === 'binary' && file.left_out !== true)
      .length;
}

function filesText(key, n) {
  return t(`${key}.${n === 1 ? 'one' : 'other'}`, { n: number(n) });
}

// The manifest as a table: file, size, masked or why not, replacements.
export function manifestView(manifest) {
  const files = filesOf(manifest);
  const unmasked = unmaskedCount(manifest);
  const head = el('tr', {}, ...['mask.file', 'mask.size', 'mask.masked', 'mask.replaced']
      .map((key) => el('th', { scope: 'col', text: t(key) })));
  // data-label names the column where a narrow window stacks the cells.
  const cell = (key, text, cls) => el('td', { class: cls, 'data-label': t(key), text });
  const rows = files.map((file) => el('tr', { 'data-path': file.path,
    'data-masked': file.masked === true ? 'yes' : 'no' },
  el('td', { class: 'path', text: file.path }),
  cell('mask.size', formatBytes(Number(file.size) || 0), 'size'),
  cell('mask.masked', file.masked === true ? t('mask.yes')
    : t(file.left_out === true ? 'mask.not.leftOut' : `mask.not.${file.reason}`)),
  cell('mask.replaced', file.masked === true ? replacedText(file.items) : '–', 'replaced')));
  return el('div', { class: 'table-scroll' },
      el('table', { class: 'manifest' },
          el('caption', { text: [t('mask.manifestCaption',
              { n: number(files.filter((file) => file.left_out !== true).length) }),
          unmasked > 0 ? filesText('mask.unmasked', unmasked) : ''].filter(Boolean).join('. ') }),
          el('thead', {}, head), el('tbody', {}, ...rows)));
}

// The line of class `cls` after `after` in `box` (made when first needed):
// the text of `key` for `n` files, hidden when there are none.
function filesLine(box, after, cls, key, n) {
  let line = box.querySelector(`.${cls}`);
  if (!line) {
    line = el('p', { class: cls });
    after.after(line);
  }
  line.textContent = n > 0 ? filesText(key, n) : '';
  line.hidden = n === 0;
  return line;
}

// Shows a masked bundle's manifest (the collect status's "masked") in
// `box`: the summary in `summary`, the file table in `details` (a
// <details> element, closed until the user opens it).
export function showMaskReport({ box, summary, details }, manifest) {
  summary.textContent = summaryText(manifest);
  // What could not be masked: left out under masked names, or, when the
  // user chose so, in the bundle as it is; a bundle called masked must say
  // that some of it is not.
  const leftOut = filesLine(box, summary, 'left-out', 'mask.leftOut',
      Number(manifest && manifest.left_out) || 0);
  filesLine(box, leftOut, 'unmasked', 'mask.unmasked', unmaskedCount(manifest));
  details.querySelector('.manifest-files').replaceChildren(manifestView(manifest));
  details.open = false;
  details.hidden = false;
  box.hidden = false;
}

// The choice to keep, unmasked, the files that cannot be masked: only with
// masking chosen, and only after the user confirmed the warning.
export function initIncludeUnmasked({ mask, include, warning }) {
  const update = () => {
    include.disabled = !mask.checked;
    if (!mask.checked) include.checked = false;
    warning.hidden = !include.checked;
  };
  mask.addEventListener('change', update);
  include.addEventListener('change', async () => {
    if (include.checked && !(await ask({ title: t('dialog.includeTitle'),
      text: t('mask.includeConfirm'), confirm: t('dialog.include'), keep: t('dialog.dontInclude') }))) {
      include.checked = false;
    }
    update();
  });
  update();
}
