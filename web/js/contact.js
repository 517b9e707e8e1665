// The contact view: the device's identity (Form get), the request form and
// its attachments, sent with Form upload. A request with logs or a file is
// sent by the device in the background; its outcome arrives as a
// notification.

import { call, FORM } from './api.js';
import { $, el, setStatus, whileBusy } from './dom.js';
import { textForKey } from './texts.js';
import { onServiceState, appList, sourceName } from './service_state.js';
import { expectNotification } from './notifications.js';

// The user the background send reports to.
const DESKTOP_USER = 'admin';

// Identity keys of Form get that travel with the request; "pseudo_" keys
// stand for the device itself on the virtual-machine and container editions.
const IDENTITY_KEYS = ['sn', 'pseudo_sn', 'model', 'pseudo_model', 'version',
  'pseudo_txo_version', 'buildphase'];
// The web server takes "version" as the API version it routes by, so the
// system version goes out under the name its pseudo_ form uses too.
const SENT_AS = { version: 'txo_version' };

const FIELDS = ['name', 'email', 'subject', 'category', 'description'];

let identity = {};

function text(value) {
  return typeof value === 'string' && value !== '' ? value : '–';
}

function showIdentity(data) {
  identity = {};
  for (const k of IDENTITY_KEYS) {
    if (typeof data[k] === 'string') identity[SENT_AS[k] || k] = data[k];
  }
  const pseudo = typeof data.pseudo_sn === 'string';
  $('fact-sn-label').textContent = pseudo ? 'Serial number (this system)' : 'Serial number';
  $('fact-sn').textContent = text(pseudo ? data.pseudo_sn : data.sn);
  $('fact-model').textContent = text(pseudo ? data.pseudo_model : data.model);
  $('fact-version').textContent = text(pseudo ? data.pseudo_txo_version : data.version);
  $('fact-buildphase').textContent = text(data.buildphase);
}

// Form get: the device's identity and a fresh access key for one upload.
async function readForm() {
  const data = await call(FORM, 'get');
  showIdentity(data || {});
  if (!data || typeof data.tid !== 'string') throw new Error('The device granted no access key.');
  return data.tid;
}

function showPackages(state) {
  const select = $('contact-pkg');
  const chosen = select.value;
  const options = [el('option', { value: '', text: 'no package' })];
  for (const source of appList(state)) {
    if (source.id === 'performance') continue;
    options.push(el('option', { value: source.id, text: sourceName(source) }));
  }
  select.replaceChildren(...options);
  select.value = [...select.options].some((o) => o.value === chosen) ? chosen : '';
}

function requestParams(tid) {
  const params = { tid, txo_user: DESKTOP_USER, lang: $('contact-lang').value };
  Object.assign(params, identity);
  for (const name of FIELDS) params[name] = $(`contact-${name}`).value;
  if ($('contact-attach-log').checked) {
    params.attach_log = 't';
    if ($('contact-pkg').value !== '') params.pkg_id = $('contact-pkg').value;
  }
  const user = $('contact-account-user').value.trim();
  const password = $('contact-account-password').value;
  if (user !== '') params.my_qv_username = user;
  // A password switches the device's account check on, so send it only
  // when one was typed.
  if (password !== '') params.my_qv_password = password;
  return params;
}

async function send() {
  const form = $('contact-form');
  const status = $('contact-status');
  if (!form.checkValidity()) {
    form.reportValidity();
    setStatus(status, 'Please fill in your name, email address, subject and description.',
        'error');
    return;
  }
  await whileBusy([$('contact-send')], async () => {
    setStatus(status, 'Sending…', 'busy');
    try {
      const tid = await readForm();
      const file = $('contact-file').files[0] || null;
      const answer = await call(FORM, 'upload', requestParams(tid),
          { files: { attach_file: file } });
      $('contact-account-password').value = '';
      $('contact-file').value = '';
      if (answer && answer.attach === true) {
        expectNotification();
        setStatus(status, 'Your support request is being sent in the background. The ' +
            'outcome will appear under Notifications.', 'ok');
      } else {
        const msg = answer && typeof answer.msg === 'string' ? answer.msg : '';
        const done = textForKey('support_center:success_send_form');
        setStatus(status, msg !== '' ? `${done} ${textForKey(msg)}` : done, 'ok');
      }
    } catch (e) {
      setStatus(status, e.message, 'error');
    }
  });
}

export function initContact() {
  onServiceState(showPackages);
  $('contact-attach-log').addEventListener('change', () => {
    $('contact-pkg').disabled = !$('contact-attach-log').checked;
  });
  $('contact-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    send();
  });
}

// Fills the identity when the view is first shown.
export async function refreshContact() {
  try {
    await readForm();
  } catch (e) {
    setStatus($('contact-status'), e.message, 'error');
  }
}
