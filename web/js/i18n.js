// The page's texts: one table per language (web/i18n/*.js, the same keys in
// each), chosen from the language the device's web server reports for the
// session (the X-Veld-Language header of every answer; the host's codes
// such as "enu" and "ger"). Without a session the browser's preference
// decides. A key missing in a table falls back to English.

import en from '../i18n/en.js';
import de from '../i18n/de.js';

const TABLES = { en, de };
// The web server's language codes and browser tags, by table.
const CODES = { enu: 'en', eng: 'en', en: 'en', ger: 'de', deu: 'de', de: 'de' };
const LOCALES = { en: 'en-GB', de: 'de-DE' };

let current = 'en';
let hostCode = null;

// The table for a web server code or a browser tag ("de-AT"); English when
// the page has no table for it.
export function tableFor(code) {
  if (typeof code !== 'string') return 'en';
  const lower = code.toLowerCase();
  return CODES[lower] || CODES[lower.split(/[-_]/)[0]] || 'en';
}

export function language() {
  return current;
}

// The session's code as the web server reported it, or null.
export function sessionLanguage() {
  return hostCode;
}

// Dates and numbers as the browser's own preference writes them when it is
// for the page's language (en-US month first, en-GB day first), else the
// language's usual form.
export function locale() {
  const preferred = (navigator.languages || [navigator.language])
      .find((tag) => typeof tag === 'string' && tableFor(tag) === current);
  return preferred || LOCALES[current];
}

// Takes the language from the web server's code; true when the table changed.
export function setSessionLanguage(code) {
  hostCode = code;
  return use(tableFor(code));
}

// Without a session: the browser's preferred languages.
export function useBrowserLanguage() {
  const wanted = (navigator.languages || [navigator.language]).map(tableFor);
  return use(wanted[0] || 'en');
}

function use(table) {
  const changed = table !== current;
  current = table;
  document.documentElement.lang = table;
  return changed;
}

// The text of `key` with {name} replaced from `vars`.
export function t(key, vars = {}) {
  const table = TABLES[current];
  let text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : en[key];
  if (text === undefined) return key;
  for (const [name, value] of Object.entries(vars)) text = text.split(`{${name}}`).join(value);
  return text;
}

export function hasText(key) {
  return Object.prototype.hasOwnProperty.call(en, key);
}

// Fills the page's fixed texts: data-i18n="key" sets the text,
// data-i18n-attr="attribute:key ..." sets attributes.
export function applyTexts(root = document) {
  for (const node of root.querySelectorAll('[data-i18n]')) {
    node.textContent = t(node.dataset.i18n);
  }
  for (const node of root.querySelectorAll('[data-i18n-attr]')) {
    for (const pair of node.dataset.i18nAttr.split(/\s+/)) {
      const [attr, key] = pair.split(':');
      if (attr && key) node.setAttribute(attr, t(key));
    }
  }
  document.title = t('page.title');
}

// A byte count for people: 1.2 GB, 50 MB, 512 kB (decimal units).
export function formatBytes(bytes) {
  const n = (value, digits) => value.toLocaleString(locale(), {
    maximumFractionDigits: digits, minimumFractionDigits: digits });
  if (bytes >= 1e9) return t('size.gb', { n: n(bytes / 1e9, 1) });
  if (bytes >= 1e6) return t('size.mb', { n: n(bytes / 1e6, 1) });
  if (bytes >= 1e3) return t('size.kb', { n: n(bytes / 1e3, 0) });
  return t('size.bytes', { n: n(bytes, 0) });
}

// A moment as date, time and time zone, in the page's language.
export function formatMoment(ms) {
  return new Date(ms).toLocaleString(locale(), { weekday: 'long', year: 'numeric',
    month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit',
    timeZoneName: 'short' });
}
