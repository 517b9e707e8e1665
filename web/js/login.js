// The login page (GET /login). Its address carries a one-time code,
// `#code=CODE` (or `?code=CODE`), and may name the session's language,
// `lang=ger`. The page takes both out of the address at once, so that
// neither the browser's history nor a copied address keeps the code, and
// exchanges the code by POST for the session; the device then forgets the
// code. On success it opens the support centre.

import { $, el } from './dom.js';
import { setSessionLanguage, t, useBrowserLanguage } from './i18n.js';

function fromAddress() {
  const fields = new URLSearchParams(location.hash.slice(1));
  const query = new URLSearchParams(location.search);
  const code = fields.get('code') || query.get('code') || '';
  const lang = fields.get('lang') || query.get('lang') || '';
  history.replaceState(null, '', '/login');
  return { code, lang };
}

// The code out of what was pasted: a whole login address, "code=CODE", or
// the code alone.
export function codeOf(text) {
  const trimmed = text.trim();
  const match = trimmed.match(/[#?&]code=([^&#\s]+)/) || trimmed.match(/^code=([^&#\s]+)$/);
  return match ? decodeURIComponent(match[1]) : trimmed;
}

// Exchanges `code` for the session; true when the page opens.
async function exchange(code, lang) {
  const status = $('login-status');
  status.textContent = t('login.loggingIn');
  const form = new URLSearchParams({ code });
  if (lang) form.append('lang', lang);
  let res = null;
  try {
    res = await fetch('/login', { method: 'POST', body: form, credentials: 'same-origin',
      headers: [['X-Veld-Request', '1']] });
  } catch (e) {
    res = null;
  }
  if (res && res.status === 204) {
    location.replace('/');
    return true;
  }
  status.textContent = t(res ? 'login.codeRefused' : 'login.unreachable');
  document.body.dataset.login = 'refused';
  return false;
}

// Where the address held no code, or a refused one: a field for a new one,
// so the way on is on this page.
function offerField(lang) {
  const form = el('form', { class: 'token-form', id: 'login-form' },
      el('label', { for: 'login-code', text: t('login.paste') }),
      el('input', { type: 'text', id: 'login-code', name: 'code', autocomplete: 'off',
        spellcheck: 'false', required: true, 'aria-describedby': 'login-code-hint' }),
      el('p', { class: 'hint', id: 'login-code-hint', text: t('login.pasteHint') }),
      el('button', { type: 'submit', class: 'primary', text: t('login.submit') }));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const code = codeOf($('login-code').value);
    if (code !== '' && !(await exchange(code, lang))) $('login-code').select();
  });
  $('login-status').after(form);
}

async function logIn() {
  const { code, lang } = fromAddress();
  if (lang) setSessionLanguage(lang);
  else useBrowserLanguage();
  document.title = t('page.title');
  $('login-title').textContent = t('page.title');
  if (code === '') {
    $('login-status').textContent = t('login.noCode');
    offerField(lang);
    return;
  }
  if (!(await exchange(code, lang))) offerField(lang);
}

logIn();
