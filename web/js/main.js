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
import { initBundle, bundleViewShown } from './bundle.js';
import { initContact, refreshContact } from './contact.js';
import { initNotifications } from './notifications.js';
import { initDialog } from './dialog.js';

const VIEWS = ['settings', 'bundle', 'contact'];
// The view last chosen, so that a new login returns to it.
const VIEW_KEY = 'veld.view';
let contactShown = false;
// The bundle view reads the device itself when it starts.
let bundleStarted = false;

function tab(view) {
  return $(`tab-${view}`);
}

// Shows `view`; `how` is 'push' when the user chose it (Back returns to the
// view before), 'replace' when the address only follows.
function select(view, focus, how = 'replace') {
  for (const v of VIEWS) {
    const on = v === view;
    tab(v).setAttribute('aria-selected', String(on));
    tab(v).tabIndex = on ? 0 : -1;
    $(`view-${v}`).hidden = !on;
  }
  if (focus) tab(view).focus();
  if (view === 'bundle' && bundleStarted) bundleViewShown();
  bundleStarted = true;
  if (view === 'contact' && !contactShown) {
    contactShown = true;
    refreshContact();
  }
  try {
    localStorage.setItem(VIEW_KEY, view);
  } catch (e) {
    // Not kept: a new login opens the first view.
  }
  if (location.hash === `#${view}`) return;
  if (how === 'push') history.pushState(null, '', `#${view}`);
  else history.replaceState(null, '', `#${view}`);
}

function wantedView() {
  const fromAddress = location.hash.slice(1);
  if (VIEWS.includes(fromAddress)) return fromAddress;
  const remembered = localStorage.getItem(VIEW_KEY);
  return VIEWS.includes(remembered) ? remembered : VIEWS[0];
}

// Tabs follow the usual keyboard pattern: arrows move between them, Home
// and End go to the first and last.
function initTabs() {
  VIEWS.forEach((view, i) => {
    tab(view).addEventListener('click', () => select(view, false, 'push'));
    tab(view).addEventListener('keydown', (ev) => {
      let next = null;
      if (ev.key === 'ArrowRight') next = VIEWS[(i + 1) % VIEWS.length];
      else if (ev.key === 'ArrowLeft') next = VIEWS[(i + VIEWS.length - 1) % VIEWS.length];
      else if (ev.key === 'Home') next = VIEWS[0];
      else if (ev.key === 'End') next = VIEWS[VIEWS.length - 1];
      if (next) {
        ev.preventDefault();
        select(next, true, 'push');
      }
    });
  });
  // Back and Forward, and an address typed with another view.
  window.addEventListener('popstate', () => select(wantedView(), false));
  window.addEventListener('hashchange', () => select(wantedView(), false));
  // Back in this browser tab after working in another.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && bundleStarted && !$('view-bundle').hidden) {
      bundleViewShown();
    }
  });
  select(wantedView(), false);
}

// The skip link moves the focus, not only the scroll position.
function initSkipLink() {
  document.querySelector('.skip-link').addEventListener('click', (ev) => {
    ev.preventDefault();
    const views = $('views');
    const target = views.hidden ? $('login-prompt') : views;
    target.setAttribute('tabindex', '-1');
    target.focus();
  });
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
  initSkipLink();
  initDialog();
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
