// The login page (GET /login). Its address carries a one-time code,
// `#code=CODE` (or `?code=CODE`), and may name the session's language,
// `lang=ger`. The page takes both out of the address at once, so that
// neither the browser's history nor a copied address keeps the code, and
// exchanges the code by POST for the session; the device then forgets the
// code. On success it opens the support centre.

import { $ } from './dom.js';
import { setSessionLanguage, t, useBrowserLanguage } from './i18n.js';

function fromAddress() {
  const fields = new URLSearchParams(location.hash.slice(1));
  const query = new URLSearchParams(location.search);
  const code = fields.get('code') || query.get('code') || '';
  const lang = fields.get('lang') || query.get('lang') || '';
  history.replaceState(null, '', '/login');
  return { code, lang };
}

async function logIn() {
  const { code, lang } = fromAddress();
  if (lang) setSessionLanguage(lang);
  else useBrowserLanguage();
  document.title = t('page.title');
  $('login-title').textContent = t('page.title');
  const status = $('login-status');
  status.textContent = t('login.loggingIn');
  if (code === '') {
    status.textContent = t('login.noCode');
    return;
  }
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
    return;
  }
  status.textContent = t(res ? 'login.codeRefused' : 'login.unreachable');
  document.body.dataset.login = 'refused';
}

logIn();
