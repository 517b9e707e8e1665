// The settings view: debug facilities and log sources. "Save" applies the
// whole page (Service set), "Save log sources" only the sources the user
// changed (Service set_log_gen).
//
// A save never overwrites what this tab did not see: it reads the device's
// settings again first, and when anything changed there since the tab
// showed it, it shows both and saves nothing until the user chooses.
// Changed fields are marked until saved, and leaving the page with unsaved
// changes asks first.

import { call, SERVICE } from './api.js';
import { $, el, setStatus, whileBusy, switchRow } from './dom.js';
import { t } from './i18n.js';
import { onServiceState, reloadService, appList, sourceName } from './service_state.js';
import { CHANNEL, DEBUG_SWITCHES, LEVEL, LEVEL_MAX, LEVEL_MIN, differences, filterKey,
  isFilterKey, valuesOf } from './settings_values.js';
import { applySettings, clearChannelStatus, renewedUntilText } from './channel.js';
import { ask } from './dialog.js';

// What the tab last showed of the device (a map of settings_values.js) and
// the names of the settings as the page labels them.
let shown = null;
let labels = {};
// Set for the next showing when the user chose to drop their edits.
let discardEdits = false;

function settingsButtons() {
  return [$('settings-save'), $('settings-save-filters'), $('settings-reload')];
}

function filterInputs() {
  return [...$('filter-list').querySelectorAll('input[type=checkbox]')];
}

// The level as typed: a number in range, or null.
function typedLevel() {
  const text = $(LEVEL).value.trim();
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n >= LEVEL_MIN && n <= LEVEL_MAX ? n : null;
}

// The form's map. A level that is not valid yet stays as its text, so that
// it counts as a change.
function formValues() {
  const values = { [CHANNEL]: shown[CHANNEL] };
  for (const name of DEBUG_SWITCHES) values[name] = $(name).checked;
  const level = typedLevel();
  values[LEVEL] = level === null ? $(LEVEL).value : level;
  for (const input of filterInputs()) values[input.name] = input.checked;
  return values;
}

// The settings the user changed in this tab, with their new values.
export function unsavedEdits() {
  if (!shown) return {};
  const values = formValues();
  const edits = {};
  for (const key of differences(values, shown)) if (key in values) edits[key] = values[key];
  return edits;
}

export function hasUnsavedChanges() {
  return Object.keys(unsavedEdits()).length > 0;
}

function levelRow() {
  return $(LEVEL).closest('.row');
}

// Checks the level next to its field; true when it can be saved.
function checkLevel() {
  const on = $('hibernation_debug_en').checked;
  const input = $(LEVEL);
  input.disabled = !on;
  input.min = String(LEVEL_MIN);
  input.max = String(LEVEL_MAX);
  $('hibernation_debug_level-hint').textContent = on
    ? t('settings.hibernationLevelHint', { min: LEVEL_MIN, max: LEVEL_MAX })
    : t('settings.hibernationLevelOff');
  const ok = !on || typedLevel() !== null;
  const error = $('hibernation_debug_level-error');
  error.hidden = ok;
  error.textContent = ok ? '' : t('field.levelRange', { min: LEVEL_MIN, max: LEVEL_MAX });
  input.setAttribute('aria-invalid', String(!ok));
  levelRow().classList.toggle('invalid', !ok);
  return ok;
}

// Marks every changed row and the page.
function markChanges() {
  const edits = unsavedEdits();
  for (const row of document.querySelectorAll('#settings-form [data-setting]')) {
    const changed = row.dataset.setting in edits;
    row.classList.toggle('unsaved', changed);
    let badge = row.querySelector('.badge');
    // The badge describes the row's own control, so a screen reader says
    // "changed" with the switch.
    const control = row.querySelector('input, select');
    const badgeId = `${row.dataset.setting}-changed`;
    if (changed && !badge) {
      badge = el('span', { class: 'badge', id: badgeId, text: t('settings.changed') });
      row.append(badge);
    } else if (!changed && badge) {
      badge.remove();
    }
    if (control) {
      const others = (control.getAttribute('aria-describedby') || '').split(/\s+/)
          .filter((id) => id && id !== badgeId);
      const ids = changed ? [...others, badgeId] : others;
      if (ids.length) control.setAttribute('aria-describedby', ids.join(' '));
      else control.removeAttribute('aria-describedby');
    }
  }
  const dirty = Object.keys(edits).length > 0;
  $('settings-dirty').hidden = !dirty;
  // Seen from the other views too.
  $('tab-settings').classList.toggle('unsaved', dirty);
  $('tab-settings').setAttribute('aria-description', dirty ? t('settings.unsaved') : '');
  $('settings-save').disabled = !dirty;
  $('settings-save-filters').disabled = !Object.keys(edits).some(isFilterKey);
}

// A user's edit: success messages no longer describe what is on screen.
function onEdit() {
  checkLevel();
  markChanges();
  if ($('settings-status').dataset.kind === 'ok') setStatus($('settings-status'), '');
  clearChannelStatus();
}

// Shows the device's settings; the user's unsaved edits stay on top of them
// unless they were just discarded.
function show(state) {
  const edits = discardEdits ? {} : unsavedEdits();
  discardEdits = false;
  shown = valuesOf(state);
  labels = { [CHANNEL]: t('settings.channel'), [LEVEL]: t('settings.hibernationLevel'),
    log_level_up: t('settings.logLevelUp'), hibernation_debug_en: t('settings.hibernation'),
    sysstat_dump_en: t('settings.sysstat'), fan_debug_en: t('settings.fan') };
  for (const name of DEBUG_SWITCHES) $(name).checked = shown[name];
  $(LEVEL).value = String(shown[LEVEL]);
  $('fan-count').textContent = t('settings.fanCount',
      { count: Number.isInteger(state.fan_num) ? state.fan_num : 0 });
  const sns = state.sns_identifier_key;
  $('sns-row').hidden = typeof sns !== 'string';
  $('sns_identifier_key').value = typeof sns === 'string' ? sns.trim() : '';

  $('filter-list').replaceChildren(...appList(state).map((source) => {
    const key = filterKey(source.id);
    labels[key] = sourceName(source);
    const row = switchRow(key, sourceName(source), shown[key]);
    row.dataset.setting = key;
    return row;
  }));
  for (const [key, value] of Object.entries(edits)) {
    if (key === LEVEL) $(LEVEL).value = String(value);
    else if ($(key) && key in shown) $(key).checked = value;
  }
  checkLevel();
  markChanges();
}

function describe(key, value) {
  if (value === undefined) return t('conflict.none');
  if (key === CHANNEL) return t(value ? 'conflict.open' : 'conflict.closed');
  if (typeof value === 'boolean') return t(value ? 'conflict.on' : 'conflict.off');
  return String(value);
}

function hideConflict() {
  $('settings-conflict').hidden = true;
  $('conflict-rows').replaceChildren();
}

// Shows what changed on the device next to what the user saw (`seen`), and
// waits for the user's choice.
function showConflict(changedKeys, seen, device, edits, values) {
  $('conflict-rows').replaceChildren(...changedKeys.map((key) => el('tr',
      { 'data-setting': key },
      el('th', { scope: 'row', text: labels[key] || key }),
      el('td', { text: describe(key, seen[key]) }),
      el('td', { text: describe(key, device[key]) }),
      el('td', { text: key in edits ? describe(key, edits[key]) : '–' }))));
  const box = $('settings-conflict');
  box.hidden = false;
  setStatus($('settings-status'), t('conflict.title'), 'error');
  box.scrollIntoView({ block: 'nearest' });
  $('conflict-merge').focus();
  const choose = (values) => async () => {
    hideConflict();
    await save(values, device);
  };
  $('conflict-merge').onclick = choose(Object.assign({}, device, edits));
  // This tab's values as shown; sources it does not list keep the device's.
  $('conflict-overwrite').onclick = choose(Object.assign({}, device, values));
  $('conflict-discard').onclick = async () => {
    hideConflict();
    await reload({ discard: true });
  };
}

// Saves `values` unless the device changed since `seen`, which is what the
// user based them on.
async function save(values, seen) {
  const status = $('settings-status');
  await whileBusy(settingsButtons(), async () => {
    setStatus(status, t('settings.saving'), 'busy');
    try {
      const device = valuesOf(await call(SERVICE, 'get') || {});
      const changed = differences(device, seen);
      if (changed.length > 0) {
        showConflict(changed, seen, device, unsavedEdits(), values);
        return;
      }
      await applySettings(values);
      await reloadService();
      setStatus(status, t('settings.saved'), 'ok');
    } catch (e) {
      setStatus(status, e.message, 'error');
    }
  });
  markChanges();
}

// Only the sources the user switched; the rest stay as they are wherever
// they were changed.
async function saveSources() {
  const status = $('settings-status');
  const params = {};
  for (const [key, value] of Object.entries(unsavedEdits())) {
    if (isFilterKey(key)) params[key] = value;
  }
  await whileBusy(settingsButtons(), async () => {
    setStatus(status, t('settings.saving'), 'busy');
    try {
      await call(SERVICE, 'set_log_gen', params);
      // Edits not saved here stay marked as changed.
      await reloadService();
      setStatus(status, t('settings.sourcesSaved'), 'ok');
    } catch (e) {
      setStatus(status, e.message, 'error');
    }
  });
  markChanges();
}

async function reload({ discard }) {
  const status = $('settings-status');
  setStatus(status, t('settings.reading'), 'busy');
  try {
    discardEdits = discard;
    await reloadService();
    setStatus(status, t('settings.read'), 'ok');
  } catch (e) {
    discardEdits = false;
    setStatus(status, e.message, 'error');
  }
}

export function initSettings() {
  onServiceState(show);
  const form = $('settings-form');
  form.addEventListener('input', onEdit);
  form.addEventListener('change', onEdit);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    hideConflict();
    if (!checkLevel()) {
      setStatus($('settings-status'), t('settings.fixErrors'), 'error');
      $(LEVEL).focus();
      return;
    }
    const values = formValues();
    const seen = shown;
    // Saving renews an open channel: say until when, and ask.
    if (seen && seen[CHANNEL] === true && !(await ask({ title: t('dialog.renewTitle'),
      text: t('dialog.renewText', { when: renewedUntilText() }), confirm: t('dialog.renew'),
      keep: t('dialog.dontSave') }))) return;
    save(values, seen);
  });
  $('settings-save-filters').addEventListener('click', () => {
    hideConflict();
    saveSources();
  });
  $('settings-reload').addEventListener('click', async () => {
    if (hasUnsavedChanges() && !(await ask({ title: t('dialog.dropTitle'),
      text: t('settings.dropEdits'), confirm: t('dialog.drop'), keep: t('dialog.keepEdits') }))) {
      return;
    }
    hideConflict();
    reload({ discard: true });
  });
  // Browsers show their own words for this question.
  window.addEventListener('beforeunload', (ev) => {
    if (!hasUnsavedChanges()) return;
    ev.preventDefault();
    ev.returnValue = '';
  });
}
