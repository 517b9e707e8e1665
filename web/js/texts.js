// Words for the codes and keys the device answers with.

// The desktop's i18n keys that the module and the support server use.
const KEYS = {
  'support_center:title': 'Support Center',
  'support_center:success_send_form': 'Your support request was sent.',
  'support_center:error_attach_too_big': 'The attachment is too big for the support server.',
  'support_center:error_system':
      'The support request could not be sent because of a system error.',
};

// Error codes of the web server itself (the same in every API).
const FRAMEWORK_ERRORS = {
  100: 'The web server failed internally. Please try again.',
  102: 'The device does not offer this function.',
  103: 'The device does not offer this function.',
  104: 'The device does not offer this version of the function.',
  105: 'Please log in again.',
  106: 'You are not allowed to do this.',
  120: 'The device did not accept a value of the request.',
  130: 'This function is not available yet.',
};

// Error codes of the support centre, in general.
const MODULE_ERRORS = {
  4700: 'The operation failed. Details are in the system log.',
  4701: 'The vendor account could not be checked.',
  4702: 'The vendor account service gave an unreadable answer, or the request could not be ' +
        'started.',
  4703: 'The vendor account was not accepted.',
  114: 'No collection task was named.',
  117: 'The request could not be completed.',
};

// Where a code means something narrower for one method.
const METHOD_ERRORS = {
  'VELD.Core.SupportForm.Log/status': {
    117: 'The state of the collection could not be read.',
  },
  'VELD.Core.SupportForm.Form/upload': {
    117: 'The support server did not accept the request, or could not be reached.',
  },
};

// The text for an i18n key; a text that is no known key (for instance the
// support server's own message) is shown as it is.
export function textForKey(key) {
  if (typeof key !== 'string') return '';
  return Object.prototype.hasOwnProperty.call(KEYS, key) ? KEYS[key] : key;
}

// The words for an error code answered by `api` / `method`.
export function textForError(code, api, method) {
  const specific = METHOD_ERRORS[`${api}/${method}`];
  if (specific && specific[code]) return specific[code];
  if (MODULE_ERRORS[code]) return MODULE_ERRORS[code];
  if (FRAMEWORK_ERRORS[code]) return FRAMEWORK_ERRORS[code];
  if (code === 0) return 'The device could not be reached.';
  return `The device answered with error ${code}.`;
}

export const LOGIN_ERROR = 105;
