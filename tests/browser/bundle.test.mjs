// The debug bundle view: collect the chosen sources in the background and
// download the archive.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { Suite, SERVICE, STEP_MS, BUNDLE_MS, zipEntries } from './lib/harness.mjs';

const suite = new Suite('bundle');

suite.test('a collected bundle downloads as debug.dat and unzips', async (t) => {
  const { page } = t;
  // The view offers the sources switched on under Settings.
  const set = await t.api(SERVICE, 'set_log_gen', { filter_PhotoAlbum: true,
    filter_MediaIndexer: true, filter_BackupSync: true, filter_performance: true });
  assert.equal(set.success, true, JSON.stringify(set));
  await page.reload();
  await page.locator('#tab-bundle').click();
  await page.locator('#bundle-source-PhotoAlbum').check();
  await page.locator('#bundle-source-MediaIndexer').check();
  await page.locator('#bundle-source-BackupSync').check();
  await page.locator('#bundle-source-performance').check();
  assert.ok(await page.locator('#bundle-performance-warning').isVisible(),
      'performance warning shown');
  await page.locator('#bundle-collect').click();
  await page.locator('#bundle-progress').waitFor({ state: 'visible', timeout: STEP_MS });
  await t.shoot('collecting');
  await page.locator('#bundle-download').waitFor({ state: 'visible', timeout: BUNDLE_MS });
  await t.shoot('ready');

  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: STEP_MS }),
    page.locator('#bundle-download').click(),
  ]);
  assert.equal(download.suggestedFilename(), 'debug.dat');
  const file = path.join(t.dir, 'debug.dat');
  await download.saveAs(file);
  execFileSync('unzip', ['-tq', file]);
  const entries = zipEntries(file);
  for (const wanted of ['txo/messages', 'txo/kern.log', 'PhotoAlbum/photoalbum.log',
    'MediaIndexer/indexer.log', 'BackupSync/jobs.txt', 'BackupSync/backupsync/sync.log',
    'performance/readahead.log', 'performance/disk_performance.log']) {
    assert.ok(entries.includes(wanted), `bundle holds ${wanted}: ${entries.join(' ')}`);
  }
  const readahead = execFileSync('unzip', ['-p', file, 'performance/readahead.log'],
      { encoding: 'utf8' });
  assert.match(readahead, /\/dev\/md2:\nReadahead set to 512\nreal\t0m /);
});

export default suite;
