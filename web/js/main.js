// The support centre page: three views as tabs, the shared settings state,
// the login banner and the notifications.

import { onLoginNeeded } from './api.js';
import { $ } from './dom.js';
import { textForError, LOGIN_ERROR } from './texts.js';
import { reloadService } from './service_state.js';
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

function showLoginBanner() {
  const banner = $('login-banner');
  banner.textContent = `${textForError(LOGIN_ERROR)} Open the login address that the ` +
      'web server printed when it started.';
  banner.hidden = false;
}

async function start() {
  onLoginNeeded(showLoginBanner);
  initSettings();
  initBundle();
  initContact();
  initTabs();
  initNotifications();
  try {
    await reloadService();
  } catch (e) {
    const status = $('settings-status');
    status.textContent = e.message;
    status.dataset.kind = 'error';
  }
}

start();
