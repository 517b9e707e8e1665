// The words for a cause the device names (Bundle outcome, history, check):
// what went wrong and what to do next, in the page's language. A cause is
// {"kind": ..., and what that step knows}; an unknown kind reads as the
// device's own unnamed failure.

import { t, formatBytes } from './i18n.js';

function bytes(value) {
  const n = Number(value);
  return Number.isFinite(n) && n >= 0 ? formatBytes(n) : '?';
}

function basesText(bases) {
  if (!Array.isArray(bases) || bases.length === 0) return '–';
  return bases.map((b) => t('cause.baseFree', { path: String(b.path), free: bytes(b.free) }))
      .join(', ');
}

const WORDS = {
  no_space: (c) => t('cause.no_space', { needed: bytes(c.needed), bases: basesText(c.bases) }),
  work_area: (c) => t('cause.work_area', { path: String(c.path || '') }),
  collector: (c) => t('cause.collector', { program: String(c.program || ''),
    package: c.package ? t('cause.collectorPackage', { package: String(c.package) }) : '' }),
  performance: () => t('cause.performance'),
  masking: (c) => t('cause.masking', { detail: String(c.detail || '') }),
  compress: (c) => (Number(c.free) >= 0 && c.path
    ? t('cause.compress', { path: String(c.path), free: bytes(c.free) })
    : t('cause.compressUnknown')),
  not_configured: (c) => t(c.what === 'form_key' ? 'cause.not_configured.form_key'
    : 'cause.not_configured.server'),
  connection: (c) => t(c.tls ? 'cause.connectionTls' : 'cause.connection',
      { detail: String(c.detail || '') }),
  server_refused: (c) => t('cause.server_refused', { status: String(c.http_status || '?'),
    code: Number.isInteger(c.code) ? t('cause.serverCode', { code: c.code }) : '' }),
  server_answer: (c) => t('cause.server_answer', { status: String(c.http_status || '?') }),
  account: (c) => t('cause.account', { error: t(`error.${c.error}`) }),
};

export function causeText(cause) {
  const words = cause && typeof cause === 'object' ? WORDS[cause.kind] : null;
  return words ? words(cause) : t('cause.internal');
}

// The bases that have room, as the check answered them.
export function roomyBases(check) {
  return Array.isArray(check && check.bases) ? check.bases.filter((b) => b.enough) : [];
}

// What the check says stands in the way: no room for a bundle (when one is
// built) and, for a send, services that do not answer; [] when nothing does.
// `account`: the vendor account is checked too (a password was given).
export function checkWarnings(check, { send = false, bundle = true, account = false } = {}) {
  if (!check) return [];
  const warnings = [];
  if (bundle && roomyBases(check).length === 0) {
    warnings.push(t('check.noRoom', { needed: bytes(check.needed), bases: basesText(check.bases) }));
  }
  if (send) {
    const server = check.support_server || {};
    if (server.answers === false) warnings.push(serviceDown('check.server', server.cause));
    else if (Number(server.http_status) >= 500) {
      warnings.push(t('check.serverStatus', { status: server.http_status }));
    }
    const service = check.account_service || {};
    if (account && service.answers === false) {
      warnings.push(serviceDown('check.account', service.cause));
    }
  }
  return warnings;
}

// "The ... does not answer (why)": the cause of a probe in a few words.
function serviceDown(key, cause) {
  const c = cause && typeof cause === 'object' ? cause : {};
  let why = t('check.noAnswer');
  if (c.kind === 'not_configured') why = t('check.notConfigured');
  else if (c.kind === 'connection') why = t(c.tls ? 'check.tls' : 'check.connection', { detail: String(c.detail || '') });
  return t(key, { why });
}
