// The support centre page: three views as tabs, the shared settings state,
// the notifications, and the login prompt shown instead of all of them
// while there is no session. The page's language is the session's, as the
// web server reports it with its first answer.

import { logOut, onLanguage, onLoginNeeded } from './api.js';
import { $ } from './dom.js';
import { applyTexts, setSessionLanguage, useBrowserLanguage } from './i18n.js';
import { LOGIN_ERROR } from './texts.js';
import { reloadService, showAgain } from './service_state.js';
import { initChannel } from './channel.js';
import { initSettings } from './settings.js';
import { initBundle } from './bundle.js';
import { initContact, refreshContact } from './contact.js';
import { initNotifications } from './notifications.js';

const VIEWS = ['settings', 'bundle', 'contact'];
let contactShown = false;

function tab(view) {
  return $(`tab-${view}`);
}

function select(view, focus) {
  for (const v of VIEWS) {
    const on = v === view;
    tab(v).setAttribute('aria-selected', String(on));
    tab(v).tabIndex = on ? 0 : -1;
    $(`view-${v}`).hidden = !on;
  }
  if (focus) tab(view).focus();
  if (view === 'contact' && !contactShown) {
    contactShown = true;
    refreshContact();
  }
  if (location.hash !== `#${view}`) history.replaceState(null, '', `#${view}`);
}

// Tabs follow the usual keyboard pattern: arrows move between them, Home
// and End go to the first and last.
function initTabs() {
  VIEWS.forEach((view, i) => {
    tab(view).addEventListener('click', () => select(view, false));
    tab(view).addEventListener('keydown', (ev) => {
      let next = null;
      if (ev.key === 'ArrowRight') next = VIEWS[(i + 1) % VIEWS.length];
      else if (ev.key === 'ArrowLeft') next = VIEWS[(i + VIEWS.length - 1) % VIEWS.length];
      else if (ev.key === 'Home') next = VIEWS[0];
      else if (ev.key === 'End') next = VIEWS[VIEWS.length - 1];
      if (next) {
        ev.preventDefault();
        select(next, true);
      }
    });
  });
  const wanted = location.hash.slice(1);
  select(VIEWS.includes(wanted) ? wanted : VIEWS[0], false);
}

function ready() {
  $('page-loading').hidden = true;
  document.body.dataset.ready = 'true';
}

// No session: only the prompt, which says where the login address comes
// from; `ended` when a session this page used has run out.
function showLoginPrompt(ended) {
  $('views').hidden = true;
  $('notifications').hidden = true;
  $('logout').hidden = true;
  $('login-expired').hidden = !ended;
  $('login-address').textContent = `${location.origin}/login#code=…`;
  $('login-prompt').hidden = false;
  document.body.dataset.session = 'none';
  ready();
}

async function start() {
  onLanguage((code) => {
    if (setSessionLanguage(code)) {
      applyTexts();
      showAgain();
    }
  });
  let state;
  try {
    state = await reloadService();
  } catch (e) {
    if (e.code !== LOGIN_ERROR) {
      $('page-loading').textContent = e.message;
      return;
    }
    useBrowserLanguage();
    applyTexts();
    showLoginPrompt(false);
    return;
  }
  applyTexts();
  onLoginNeeded(() => showLoginPrompt(true));
  initChannel();
  initSettings();
  initBundle();
  initContact();
  initTabs();
  initNotifications();
  $('views').hidden = false;
  $('notifications').hidden = false;
  $('logout').hidden = false;
  $('logout').addEventListener('click', async () => {
    await logOut();
    showLoginPrompt(true);
  });
  document.body.dataset.session = 'yes';
  ready();
  return state;
}

start();
