// Words for the codes and keys the device answers with, from the page's
// language tables (i18n.js).

import { t, hasText } from './i18n.js';

// Where a code means something narrower for one method.
const METHOD_ERRORS = {
  'VELD.Core.SupportForm.Log/status': 'status',
  'VELD.Core.SupportForm.Form/upload': 'upload',
};

// The text for one of the desktop's i18n keys ("support_center:..."); a text
// that is no known key (for instance the support server's own message) is
// shown as it is.
export function textForKey(key) {
  if (typeof key !== 'string') return '';
  return key.startsWith('support_center:') && hasText(key) ? t(key) : key;
}

export function isKnownKey(key) {
  return typeof key === 'string' && key.startsWith('support_center:') && hasText(key);
}

// The words for an error code answered by `api` / `method`.
export function textForError(code, api, method) {
  const scope = METHOD_ERRORS[`${api}/${method}`];
  if (scope && hasText(`error.${scope}.${code}`)) return t(`error.${scope}.${code}`);
  if (code === 0) return t('error.unreachable');
  if (hasText(`error.${code}`)) return t(`error.${code}`);
  return t('error.other', { code });
}

export const LOGIN_ERROR = 105;
