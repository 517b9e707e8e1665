// The steps of a running collection as a list: every step the collection
// goes through, in its order (system logs, each chosen source, masking,
// compressing), each marked done, current or to come. The device reports
// only the step it is at; a step that passed between two looks is still
// marked done, since the order is known. Items are updated in place.

import { el } from './dom.js';
import { t, formatBytes } from './i18n.js';

// The words for the step a running collection is at (its "progress").
export function stepText(progress) {
  if (!progress || typeof progress.step !== 'string') return t('progress.starting');
  switch (progress.step) {
    case 'system_logs': return t('progress.system_logs');
    case 'package': return t('progress.package', { name: String(progress.name || progress.package) });
    case 'performance': return t('progress.performance', { disk: String(progress.disk || '') });
    case 'masking': return t('progress.masking');
    case 'compressing':
      if (Number(progress.total) > 0) {
        return t('progress.compressingBytes', { done: formatBytes(Number(progress.done) || 0),
          total: formatBytes(Number(progress.total)) });
      }
      return t('progress.compressing');
    default: return t('progress.starting');
  }
}

function keyOf(progress) {
  if (!progress || typeof progress.step !== 'string') return null;
  if (progress.step === 'package') return `package:${progress.package}`;
  return progress.step;
}

// The planned steps of a collection of `sources` (ids, in the order asked),
// named by `nameOf(id)`; `masked` adds the masking step.
export function plannedSteps(sources, nameOf, masked) {
  const steps = [{ key: 'system_logs', text: t('steps.system_logs') }];
  for (const id of sources) {
    steps.push(id === 'performance' ? { key: 'performance', text: t('steps.performance') }
      : { key: `package:${id}`, text: t('steps.package', { name: nameOf(id) }) });
  }
  if (masked) steps.push({ key: 'masking', text: t('steps.masking') });
  steps.push({ key: 'compressing', text: t('steps.compressing') });
  return steps;
}

// Shows `steps` in the list `node` with the one of `progress` current;
// returns { index, total } (index from 1; 0 before the first step).
export function showSteps(node, steps, progress) {
  const key = keyOf(progress);
  const found = steps.findIndex((s) => s.key === key);
  const current = found >= 0 ? found : (key ? -1 : -1);
  const items = [...node.children];
  steps.forEach((step, i) => {
    let item = items[i];
    if (!item) {
      item = el('li');
      node.append(item);
    }
    const state = current < 0 ? 'todo' : i < current ? 'done' : i === current ? 'current' : 'todo';
    const label = t(`steps.state.${state}`, { step: step.text });
    if (item.textContent !== label) item.textContent = label;
    item.dataset.state = state;
    if (state === 'current') item.setAttribute('aria-current', 'step');
    else item.removeAttribute('aria-current');
  });
  items.slice(steps.length).forEach((item) => item.remove());
  return { index: current + 1, total: steps.length };
}
