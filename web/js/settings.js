// The settings view: support channel, debug facilities and log sources.
// "Save" applies the whole page at once (Service set: whatever is not sent
// is switched off); "Save log sources" changes only the filters
// (Service set_log_gen).

import { call, SERVICE } from './api.js';
import { $, setStatus, whileBusy, switchRow } from './dom.js';
import { onServiceState, reloadService, appList, sourceName } from './service_state.js';

const DEBUG_SWITCHES = ['log_level_up', 'hibernation_debug_en', 'sysstat_dump_en',
  'fan_debug_en'];

function filterKey(id) {
  return `filter_${id}`;
}

function show(state) {
  $('enable_support_channel').checked = state.enable_support_channel === true;
  $('expiredate').textContent = state.enable_support_channel === true &&
      typeof state.expiredate === 'string' ? state.expiredate : '--';
  const sns = state.sns_identifier_key;
  $('sns-row').hidden = typeof sns !== 'string';
  $('sns_identifier_key').value = typeof sns === 'string' ? sns.trim() : '';
  for (const name of DEBUG_SWITCHES) $(name).checked = state[name] === true;
  $('hibernation_debug_level').value = Number.isInteger(state.hibernation_debug_level)
      ? state.hibernation_debug_level : 0;
  $('fan_num').textContent = Number.isInteger(state.fan_num) ? state.fan_num : 0;

  const list = $('filter-list');
  list.replaceChildren(...appList(state).map((source) =>
    switchRow(filterKey(source.id), sourceName(source), source.enable === true)));
}

// The filters of the page: filter_txo and one per listed log source.
function filterParams() {
  const params = { filter_txo: $('filter_txo').checked };
  for (const input of $('filter-list').querySelectorAll('input[type=checkbox]')) {
    params[input.name] = input.checked;
  }
  return params;
}

function allParams() {
  const level = Number.parseInt($('hibernation_debug_level').value, 10);
  const params = {
    enable_support_channel: $('enable_support_channel').checked,
    hibernation_debug_level: Number.isInteger(level) && level >= 0 ? level : 0,
  };
  for (const name of DEBUG_SWITCHES) params[name] = $(name).checked;
  return Object.assign(params, filterParams());
}

async function save(method, params, doneText) {
  const status = $('settings-status');
  const buttons = [$('settings-save'), $('settings-save-filters'), $('settings-reload')];
  await whileBusy(buttons, async () => {
    setStatus(status, 'Saving…', 'busy');
    try {
      await call(SERVICE, method, params);
    } catch (e) {
      setStatus(status, e.message, 'error');
      return;
    }
    try {
      await reloadService();
      setStatus(status, doneText, 'ok');
    } catch (e) {
      setStatus(status, `${doneText} ${e.message}`, 'error');
    }
  });
}

export function initSettings() {
  onServiceState(show);
  $('settings-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    save('set', allParams(), 'The settings were saved.');
  });
  $('settings-save-filters').addEventListener('click', () => {
    save('set_log_gen', filterParams(), 'The log sources were saved.');
  });
  $('settings-reload').addEventListener('click', async () => {
    const status = $('settings-status');
    setStatus(status, 'Reading the settings…', 'busy');
    try {
      await reloadService();
      setStatus(status, 'The settings were read from the device.', 'ok');
    } catch (e) {
      setStatus(status, e.message, 'error');
    }
  });
}
