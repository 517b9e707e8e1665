// The device's service settings (Service get), shared by the three views:
// the settings form shows them, the bundle and contact views take their log
// sources from app_list.

import { call, SERVICE } from './api.js';
import { t } from './i18n.js';

let current = null;
const listeners = [];

export function onServiceState(listener) {
  listeners.push(listener);
  if (current) listener(current);
}

export function serviceState() {
  return current;
}

// Tells every view again (after the language changed).
export function showAgain() {
  if (current) listeners.forEach((l) => l(current));
}

// Reads the settings again and tells every view. Rejects with the ApiError.
export async function reloadService() {
  const data = await call(SERVICE, 'get');
  current = data || {};
  listeners.forEach((l) => l(current));
  return current;
}

// The display name of a log source; the performance entry's name comes from
// the device's strings file and may be empty.
export function sourceName(source) {
  if (source && typeof source.name === 'string' && source.name !== '') return source.name;
  if (source && source.id === 'performance') return t('bundle.performance');
  return source && typeof source.id === 'string' ? source.id : '';
}

export function appList(state) {
  return state && Array.isArray(state.app_list)
      ? state.app_list.filter((s) => s && typeof s.id === 'string') : [];
}
