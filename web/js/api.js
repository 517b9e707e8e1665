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

function body(api, method, version, params, files) {
  const hasFiles = files && Object.values(files).some((f) => f);
  if (!hasFiles) {
    const form = new URLSearchParams(routing(api, method, version));
    for (const [k, v] of Object.entries(params)) form.append(k, encodeValue(v));
    return form;
  }
  const form = new FormData();
  for (const [k, v] of Object.entries(routing(api, method, version))) form.append(k, v);
  for (const [k, v] of Object.entries(params)) form.append(k, encodeValue(v));
  for (const [k, f] of Object.entries(files)) if (f) form.append(k, f, f.name);
  return form;
}

// POSTs with XMLHttpRequest, which reports how much of the body went out;
// resolves with { language, text } or rejects when nothing came back.
function postWithProgress(form, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', ENTRY);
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

async function post(form) {
  const res = await fetch(ENTRY, { method: 'POST', body: form, credentials: 'same-origin' });
  return { language: res.headers.get('X-Veld-Language'), text: await res.text() };
}

// Calls `method` of `api`; resolves with the answer's data, rejects with an
// ApiError (code 0 when the device could not be reached or answered no JSON).
// `files` maps part names to File objects; with files the body is multipart.
// `onProgress(sent, total)` follows the upload of the body.
export async function call(api, method, params = {},
    { version = 1, files = null, onProgress = null } = {}) {
  const form = body(api, method, version, params, files);
  let answer;
  try {
    const reply = onProgress ? await postWithProgress(form, onProgress) : await post(form);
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
