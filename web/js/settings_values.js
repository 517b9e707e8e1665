// The settings that Service set applies, as one flat map from parameter
// name to value: "enable_support_channel", the four debug switches,
// "hibernation_debug_level" and "filter_<id>" for every listed log source.
// Service set applies every setting on each call (a left-out one is switched
// off), so the page always sends the whole map, and compares maps to see
// what changed on the device since a tab showed it.

import { appList } from './service_state.js';

export const DEBUG_SWITCHES = ['log_level_up', 'hibernation_debug_en', 'sysstat_dump_en',
  'fan_debug_en'];
export const CHANNEL = 'enable_support_channel';
export const LEVEL = 'hibernation_debug_level';

// The levels the device's hibernation debug tool takes (the demo's
// veld_hibernation_debug refuses others).
export const LEVEL_MIN = 0;
export const LEVEL_MAX = 9;

export function filterKey(id) {
  return `filter_${id}`;
}

export function isFilterKey(key) {
  return key.startsWith('filter_');
}

// The map of a Service get answer.
export function valuesOf(state) {
  const values = { [CHANNEL]: state.enable_support_channel === true };
  for (const name of DEBUG_SWITCHES) values[name] = state[name] === true;
  values[LEVEL] = Number.isInteger(state[LEVEL]) ? state[LEVEL] : 0;
  for (const source of appList(state)) values[filterKey(source.id)] = source.enable === true;
  return values;
}

// The keys whose values differ between two maps (a key missing in one
// counts as a difference), in a stable order.
export function differences(a, b) {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  return [...keys].filter((k) => a[k] !== b[k]);
}

// Service set's parameters for a map. The system logs are part of every
// bundle whatever their filter says, so the page stores them as chosen.
export function setParams(values) {
  return Object.assign({ filter_txo: true }, values);
}
