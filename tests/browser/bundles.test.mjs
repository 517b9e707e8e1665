// The bundles the device keeps and the collection the page follows: the
// steps in order, a reload in the middle that picks the collection up again,
// the notification at the end, cancel, delete, and expiry by the scheduler
// with its clock moved forward.

import assert from 'node:assert/strict';
import path from 'node:path';
import { Suite, SERVICE, LOG, STEP_MS, BUNDLE_MS, answerQuestion, openPage, waitFor }
    from './lib/harness.mjs';

const BUNDLE = 'VELD.Core.SupportForm.Bundle';
const suite = new Suite('bundles');

async function list(t) {
  const answer = await t.api(BUNDLE, 'list');
  assert.equal(answer.success, true, JSON.stringify(answer));
  return answer.data;
}

// Loads the page afresh (a reload) and opens the bundle view.
async function openBundleView(t) {
  await openPage(t.page, t.page.url());
  await t.page.locator('#tab-bundle').click();
  await t.page.locator('#view-bundle').waitFor({ state: 'visible', timeout: STEP_MS });
}

async function startCollection(t, sources) {
  for (const id of sources) await t.page.locator(`#bundle-source-${id}`).check();
  await t.page.locator('#bundle-collect').click();
  await t.page.locator('#bundle-progress').waitFor({ state: 'visible', timeout: STEP_MS });
}

// Records every step text the page shows until `until` resolves.
function recordSteps(page) {
  const seen = [];
  let on = true;
  const done = (async () => {
    while (on) {
      const text = await page.locator('#bundle-step').textContent().catch(() => null);
      if (text && seen[seen.length - 1] !== text) seen.push(text);
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  return { seen, stop: async () => { on = false; await done; } };
}

suite.test('a collection shows its steps in order, survives a reload and notifies', async (t) => {
  const { page } = t;
  const set = await t.api(SERVICE, 'set_log_gen', { filter_PhotoAlbum: true,
    filter_performance: true });
  assert.equal(set.success, true, JSON.stringify(set));
  await openBundleView(t);
  const before = (await list(t)).bundles.length;
  const steps = recordSteps(page);
  await startCollection(t, ['PhotoAlbum', 'performance']);
  await page.locator('#bundle-step', { hasText: /disk/ }).waitFor({ timeout: BUNDLE_MS });
  await t.shoot('running');
  const running = await list(t);
  assert.equal(running.running.length, 1, JSON.stringify(running));
  for (const id of ['PhotoAlbum', 'performance']) {
    assert.ok(running.running[0].sources.includes(id), JSON.stringify(running.running[0]));
  }

  // A reload in the middle: the page finds the collection on the device.
  await steps.stop();
  await openBundleView(t);
  await page.locator('#bundle-progress').waitFor({ state: 'visible', timeout: STEP_MS });
  const after = recordSteps(page);
  await page.locator('#bundle-download').waitFor({ state: 'visible', timeout: BUNDLE_MS });
  await after.stop();
  // Each step's place in the task's plan: the system logs, then the sources
  // in the order they were sent, then compressing. The page looks once a
  // second, so short steps may pass unseen; what it shows must keep order.
  const seen = [...steps.seen, ...after.seen];
  const sources = running.running[0].sources;
  const place = (text) => {
    if (/system logs/.test(text)) return 0;
    if (/timing disk/.test(text)) return 1 + sources.indexOf('performance');
    const pkg = text.match(/logs of (.*)/);
    if (pkg) return 1 + sources.findIndex((id) => pkg[1].replace(/ /g, '').startsWith(id.slice(0, 5)));
    if (/compressing/.test(text)) return 1 + sources.length;
    return -1;
  };
  const places = seen.map(place);
  assert.deepEqual([...places].sort((a, b) => a - b), places, `in order: ${seen.join(' | ')}`);
  assert.ok(places.includes(1 + sources.indexOf('performance')),
      `the disks' step seen: ${seen.join(' | ')}`);

  const note = page.locator('#notifications-list .notification', { hasText: 'ready for download' });
  await note.waitFor({ timeout: STEP_MS });
  await t.shoot('finished-notification');
  const rows = page.locator('#bundles-rows > tr[data-path]');
  await waitFor('the new bundle in the table', async () => (await rows.count()) === before + 1);
  const sha = await rows.first().locator('code.sha256').textContent();
  assert.match(sha, /^[0-9a-f]{64}$/);
  await t.shoot('table');

  // Copy puts the whole digest on the clipboard; without a clipboard it
  // selects the digest, and says so.
  await t.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const copy = rows.first().locator('button.copy');
  assert.equal(await copy.textContent(), 'Copy');
  await copy.click();
  await copy.filter({ hasText: 'Copied' }).waitFor({ timeout: STEP_MS });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), sha);
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('no clipboard'));
  });
  await copy.click();
  await copy.filter({ hasText: 'Ctrl+C' }).waitFor({ timeout: STEP_MS });
  assert.equal(await page.evaluate(() => window.getSelection().toString()), sha);
});

// A second browser tab left on the bundle view while the first collects:
// coming back to it shows the collection running and then the new bundle.
// The device answers a collection's end once; whichever tab asks first,
// both show the download link (the other tab's question is held until the
// first has shown the end).
for (const first of ['the tab that started', 'the tab come back to']) {
  const name = `a tab come back to follows the collection another tab started (${first} reads the end first)`;
  suite.test(name, async (t) => {
    const other = await t.newPage('bundle');
    const before = (await list(t)).bundles.length;
    await openBundleView(t);
    const [reader, held] = first === 'the tab that started' ? [t.page, other] : [other, t.page];
    const entry = /\/webapi\/entry\.cgi\?/;
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    const holdStatus = async (route) => {
      const q = new URL(route.request().url()).searchParams;
      if (q.get('api') === LOG && q.get('method') === 'status') await released;
      return route.continue();
    };
    await held.route(entry, holdStatus);
    try {
      await startCollection(t, ['performance']);
      await other.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await other.locator('#bundle-progress').waitFor({ state: 'visible', timeout: STEP_MS });
      await reader.locator('#bundle-download').waitFor({ state: 'visible', timeout: BUNDLE_MS });
      release();
      await held.locator('#bundle-download').waitFor({ state: 'visible', timeout: STEP_MS });
    } finally {
      release();
      await held.unroute(entry, holdStatus);
    }
    for (const page of [t.page, other]) {
      const status = page.locator('#bundle-status');
      const ready = status.filter({ hasText: /^The debug bundle is ready \(/ });
      await ready.waitFor({ timeout: STEP_MS });
      assert.equal(await status.getAttribute('data-kind'), 'ok');
      const rows = page.locator('#bundles-rows > tr[data-path]');
      await waitFor('the new bundle in both tabs', async () => (await rows.count()) === before + 1);
    }
    assert.equal(await held.locator('#bundle-download').getAttribute('href'),
        await reader.locator('#bundle-download').getAttribute('href'), 'the same bundle');
    await other.close();
  });
}

suite.test('cancel leaves nothing behind', async (t) => {
  const { page } = t;
  await openBundleView(t);
  const before = await list(t);
  await startCollection(t, ['performance']);
  await page.locator('#bundle-step', { hasText: /disk/ }).waitFor({ timeout: BUNDLE_MS });
  await page.locator('#bundle-cancel').click();
  const asked = await answerQuestion(page, 'confirm');
  assert.deepEqual([asked.confirm, asked.keep], ['Stop collecting', 'Keep collecting']);
  await page.locator('#bundle-status', { hasText: 'cancelled' }).waitFor({ timeout: STEP_MS });
  assert.ok(await page.locator('#bundle-progress').isHidden());
  const after = await list(t);
  assert.equal(after.running.length, 0, JSON.stringify(after));
  assert.deepEqual(after.bundles.map((b) => b.path), before.bundles.map((b) => b.path));
  const left = t.inDemo(['sh', '-c', 'ls -d /volume*/@tmp/SupportFormAttach* ' +
      '/root/@tmp/SupportFormAttach* /tmp/@tmp/SupportFormAttach* 2>/dev/null || true']);
  const kept = new Set(before.bundles.flatMap((b) => [b.path, `${b.path}.sha256`,
    `${b.path}.sources.json`]));
  const stray = left.split('\n').filter((l) => l && !kept.has(l));
  assert.deepEqual(stray, [], 'no work directory, partial archive or sidecar left');
});

suite.test('delete asks first and removes the bundle', async (t) => {
  const { page } = t;
  await openBundleView(t);
  const rows = page.locator('#bundles-rows > tr[data-path]');
  const count = await rows.count();
  assert.ok(count >= 1, 'a bundle to delete');
  const target = await rows.first().getAttribute('data-path');
  await rows.first().locator('button.danger').click();
  await answerQuestion(page, 'keep');
  assert.equal(await rows.count(), count, 'a dismissed question deletes nothing');
  await rows.first().locator('button.danger').click();
  await answerQuestion(page, 'confirm');
  await waitFor('the row to go', async () => (await rows.count()) === count - 1);
  assert.ok(!(await list(t)).bundles.some((b) => b.path === target));
  const download = await t.api(LOG, 'download', { path: target });
  assert.equal(download.success, false, 'the archive is gone');
});

suite.test('an expired bundle disappears after run-due with the clock moved on', async (t) => {
  const { page } = t;
  await openBundleView(t);
  await startCollection(t, []);
  await page.locator('#bundle-download').waitFor({ state: 'visible', timeout: BUNDLE_MS });
  assert.ok((await list(t)).bundles.length >= 1);
  const later = Math.floor(Date.now() / 1000) + 73 * 3600;
  t.inDemo([path.resolve(t.demo.source, t.demo.build, 'bin/veld-scheduler'), 'run-due', '--now', String(later)]);
  await openBundleView(t);
  assert.equal((await list(t)).bundles.length, 0, 'every bundle was older than 72 hours then');
  await page.locator('#bundles-empty').waitFor({ state: 'visible', timeout: STEP_MS });
  await t.shoot('expired');
});

suite.test('leftovers and cut logs are shown, and leftovers can be deleted', async (t) => {
  const { page } = t;
  // What a killed collection leaves (its process long gone), and a bundle
  // whose system logs ran out of room.
  const dir = '/volume1/@tmp/SupportFormAttach999999';
  const cut = '/volume1/@tmp/SupportFormAttach999998.zip';
  t.inDemo(['sh', '-c', `mkdir -p -m 700 /volume1/@tmp ${dir}/txo && echo kernel > ${dir}/txo/messages
    echo PK > ${cut} && printf '%064d  x\\n' 0 > ${cut}.sha256
    echo '{"sources": [], "task_id": "t", "incomplete_sources": {"txo": "cut"}}' > ${cut}.sources.json`]);
  await openBundleView(t);
  const mark = page.locator(`#bundles-rows tr[data-path="${cut}"] .incomplete-mark`);
  await mark.waitFor({ timeout: STEP_MS });
  assert.match(await mark.textContent(), /ran out of disk space/);
  const leftover = page.locator(`#bundles-leftover-rows li[data-path="${dir}"]`);
  await leftover.waitFor({ timeout: STEP_MS });
  assert.match(await leftover.textContent(), /Collected logs of/);
  await t.shoot('leftovers');
  await leftover.locator('button.danger').click();
  await answerQuestion(page, 'confirm');
  await waitFor('the leftover to go', async () => (await leftover.count()) === 0);
  assert.ok(await page.locator('#bundles-leftovers').isHidden());
  assert.equal(t.inDemo(['sh', '-c', `ls -d ${dir} 2>/dev/null || true`]), '');
  const removed = await t.api(BUNDLE, 'delete', { path: cut });
  assert.equal(removed.success, true, JSON.stringify(removed));
});

export default suite;
