// Calls of the device's web API: /webapi/entry.cgi with api, version and
// method, the method's parameters form-encoded (or multipart when files go
// along). The device reads a parameter value that parses as JSON as that
// JSON value, so every value is sent as JSON text: booleans and numbers bare,
// arrays as JSON, and strings always quoted, so that a text such as "123" or
// "true" stays a text.

import { textForError, LOGIN_ERROR } from './texts.js';

export const ENTRY = '/webapi/entry.cgi';

export class ApiError extends Error {
  constructor(code, data, api, method) {
    super(textForError(code, api, method));
    this.code = code;
    this.data = data;
    this.api = api;
    this.method = method;
  }
}

export function encodeValue(value) {
  return JSON.stringify(value === undefined ? null : value);
}

// Listeners told about every answer that asks for a new login.
const loginListeners = [];
export function onLoginNeeded(listener) {
  loginListeners.push(listener);
}

// Listeners told the language the web server ran a request in.
const languageListeners = [];
export function onLanguage(listener) {
  languageListeners.push(listener);
}

function routing(api, method, version) {
  return { api, version: String(version), method };
}

// Parameters that travel in the address rather than the body: the device
// decides from the request's head alone (before it reads any body) which
// method is called and whether the caller may call it, so an access key
// goes there beside the api and method it is for.
const ADDRESS_PARAMS = ['tid'];

function address(api, method, version, params) {
  const q = new URLSearchParams(routing(api, method, version));
  for (const k of ADDRESS_PARAMS) if (k in params) q.append(k, encodeValue(params[k]));
  return `${ENTRY}?${q.toString()}`;
}

function body(params, files) {
  const hasFiles = files && Object.values(files).some((f) => f);
  const form = hasFiles ? new FormData() : new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (!ADDRESS_PARAMS.includes(k)) form.append(k, encodeValue(v));
  }
  if (hasFiles) for (const [k, f] of Object.entries(files)) if (f) form.append(k, f, f.name);
  return form;
}

// Every call is a POST that says it comes from the page itself: the device
// refuses a change of state that comes without it, as a form or image of
// another page would.
const PAGE_HEADER = ['X-Veld-Request', '1'];

// POSTs with XMLHttpRequest, which reports how much of the body went out;
// resolves with { language, text } or rejects when nothing came back or
// `signal` stopped it.
function postWithProgress(url, form, onProgress, signal) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    if (signal) signal.addEventListener('abort', () => xhr.abort());
    xhr.open('POST', url);
    xhr.setRequestHeader(...PAGE_HEADER);
    xhr.withCredentials = true;
    xhr.upload.addEventListener('progress', (ev) => {
      if (ev.lengthComputable) onProgress(ev.loaded, ev.total);
    });
    xhr.addEventListener('load', () => resolve({
      language: xhr.getResponseHeader('X-Veld-Language'), text: xhr.responseText }));
    xhr.addEventListener('error', () => reject(new Error('network')));
    xhr.addEventListener('abort', () => reject(new Error('aborted')));
    xhr.send(form);
  });
}

async function post(url, form, signal) {
  const res = await fetch(url, { method: 'POST', body: form, credentials: 'same-origin',
    headers: [PAGE_HEADER], signal });
  return { language: res.headers.get('X-Veld-Language'), text: await res.text() };
}

// Calls `method` of `api`; resolves with the answer's data, rejects with an
// ApiError (code 0 when the device could not be reached or answered no JSON).
// `files` maps part names to File objects; with files the body is multipart.
// `onProgress(sent, total)` follows the upload of the body; `signal` (an
// AbortSignal) stops the call.
export async function call(api, method, params = {},
    { version = 1, files = null, onProgress = null, signal = null } = {}) {
  const url = address(api, method, version, params);
  const form = body(params, files);
  let answer;
  try {
    const reply = onProgress ? await postWithProgress(url, form, onProgress, signal)
        : await post(url, form, signal || undefined);
    if (reply.language) languageListeners.forEach((l) => l(reply.language));
    answer = JSON.parse(reply.text);
  } catch (e) {
    throw new ApiError(0, null, api, method);
  }
  if (answer && answer.success === true) return answer.data;
  const code = answer && answer.error && Number.isInteger(answer.error.code)
      ? answer.error.code : 100;
  if (code === LOGIN_ERROR) loginListeners.forEach((l) => l());
  throw new ApiError(code, answer && answer.error ? answer.error.data : null, api, method);
}

// Ends the session on the device (POST /webapi/logout); resolves either
// way, since the page shows the login prompt next in any case.
export async function logOut() {
  try {
    await fetch('/webapi/logout', { method: 'POST', credentials: 'same-origin',
      headers: [PAGE_HEADER] });
  } catch (e) {
    // unreachable: the cookie goes when the session expires
  }
}

// A plain GET address for a method (used for the bundle download, which the
// browser saves as a file).
export function urlFor(api, method, params = {}, version = 1) {
  const q = new URLSearchParams(routing(api, method, version));
  for (const [k, v] of Object.entries(params)) q.append(k, encodeValue(v));
  return `${ENTRY}?${q.toString()}`;
}

export const SERVICE = 'VELD.Core.SupportForm.Service';
export const FORM = 'VELD.Core.SupportForm.Form';
export const LOG = 'VELD.Core.SupportForm.Log';
export const BUNDLE = 'VELD.Core.SupportForm.Bundle';
