// Masked bundles: the "Mask personal data" choice, the summary after
// collection, the manifest view before download (bundle view) and before
// sending (contact view), a downloaded bundle without the demo's
// addresses, names and paths, and the binary it leaves out unless the user
// chooses, after a warning, to include it unmasked.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { Suite, STEP_MS, BUNDLE_MS, answerQuestion, fieldOf, zipEntries, resetSettings,
  waitFor } from './lib/harness.mjs';

const BUNDLE = 'VELD.Core.SupportForm.Bundle';
const CREATE = '/api/support/txo/create';

const suite = new Suite('mask');

// What the demo's logs hold about its owner and network.
const ORIGINALS = ['192.168.1.23', '00:11:32:8f:3a:c1', 'fe80::211:32ff:fe8f:3ac1',
  'admin@example.lan', 'vx420', 'IMG_0412.JPG', '2251VXD07A31'];

async function checkManifest(t, view, what) {
  await view.locator('summary').click();
  const messages = view.locator('tr[data-path="txo/messages"]');
  await messages.waitFor({ state: 'visible', timeout: STEP_MS });
  assert.equal(await messages.getAttribute('data-masked'), 'yes', `${what}: messages masked`);
  assert.match(await messages.innerText(), /IPv4 ×\d/, `${what}: replacements counted`);
  const table = await view.innerText();
  for (const original of ORIGINALS) {
    assert.ok(!table.includes(original), `${what}: manifest view shows no ${original}`);
  }
}

suite.test('a masked bundle says what it masked and holds none of the originals', async (t) => {
  const { page } = t;
  await resetSettings(page);
  await page.reload();
  await page.locator('#tab-bundle').click();
  await page.locator('#bundle-mask').check();
  await t.shoot('choice');
  await page.locator('#bundle-collect').click();
  await page.locator('#bundle-mask-report').waitFor({ state: 'visible', timeout: BUNDLE_MS });
  const summary = await page.locator('#bundle-mask-summary').innerText();
  assert.match(summary, /^Masked \d+ addresses, .*\d+ host names?.* and .*\.$/, summary);
  assert.match(summary, /\d+ serial numbers?/, summary);
  await checkManifest(t, page.locator('#bundle-manifest'), 'bundle view');
  await t.shoot('manifest');

  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: STEP_MS }),
    page.locator('#bundle-download').click(),
  ]);
  const file = path.join(t.dir, 'masked-debug.dat');
  await download.saveAs(file);
  assert.ok(zipEntries(file).includes('manifest.json'), 'the manifest goes inside');
  const text = execFileSync('unzip', ['-p', file], { encoding: 'latin1' });
  for (const original of ORIGINALS) {
    assert.ok(!text.includes(original), `no ${original} in the masked bundle`);
  }
  assert.match(text, /client ip-\d{4} \(mac-\d{4}\) opened \/volume1\/share-\d+\/name-\d{4}/);
});

// Collects with the page's current choices and waits until the download
// link names the new bundle.
async function collectNewBundle(page) {
  const before = await page.locator('#bundle-download').getAttribute('href');
  await page.locator('#bundle-collect').click();
  await page.waitForFunction((href) => {
    const box = document.getElementById('bundle-download-box');
    return !box.hidden && document.getElementById('bundle-download').getAttribute('href') !== href;
  }, before, { timeout: BUNDLE_MS });
}

// The same, and the archive downloaded as NAME.
async function collectAndSave(t, name) {
  const { page } = t;
  await collectNewBundle(page);
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: STEP_MS }),
    page.locator('#bundle-download').click(),
  ]);
  const file = path.join(t.dir, name);
  await download.saveAs(file);
  return file;
}

suite.test('the bundle table tells masked bundles from the others', async (t) => {
  const { page } = t;
  await page.locator('#bundle-mask').uncheck();
  await collectNewBundle(page);
  const plain = new URL(await page.locator('#bundle-download').getAttribute('href'),
      page.url()).searchParams.get('path');
  const plainRow = page.locator(`#bundles-rows > tr[data-path=${JSON.stringify(JSON.parse(plain))}]`);
  await plainRow.waitFor({ state: 'visible', timeout: STEP_MS });
  assert.equal(await plainRow.getAttribute('data-masked'), 'no');
  assert.equal(await plainRow.locator('.masked-mark').count(), 0, 'no mark on an unmasked bundle');
  const maskedRow = page.locator('#bundles-rows > tr[data-masked="yes"]').first();
  assert.match(await maskedRow.locator('.masked-mark').innerText(), /Personal data masked/);
  const masked = await maskedRow.getAttribute('data-path');
  await checkManifest(t, page.locator(
      `#bundles-rows > tr[data-manifest-of=${JSON.stringify(masked)}]`), 'bundle table');
  await t.shoot('table');
});

suite.test('a core dump is left out under its masked name unless the user takes the risk',
    async (t) => {
  const { page } = t;
  await page.locator('#tab-bundle').click();
  await page.locator('#bundle-mask').check();
  assert.ok(!(await page.locator('#bundle-include-unmasked').isChecked()), 'left out by default');
  const masked = await collectAndSave(t, 'left-out.dat');
  const leftOut = page.locator('#bundle-mask-report .left-out');
  assert.equal(await leftOut.innerText(), 'Left out: 1 file (names masked).');
  const unmasked = page.locator('#bundle-mask-report .unmasked');
  assert.ok(await unmasked.isHidden(), 'nothing goes out unmasked');
  await page.locator('#bundle-manifest summary').click();
  const core = page.locator('#bundle-manifest tr[data-path^="txo/core."]');
  await core.waitFor({ state: 'visible', timeout: STEP_MS });
  const coreName = await core.getAttribute('data-path');
  assert.match(coreName, /^txo\/core\.host-\d+\.webapid\.4711$/, 'named, masked');
  assert.match(await core.innerText(), /left out/);
  assert.ok(!zipEntries(masked).some((e) => e.startsWith('txo/core.')), 'not in the archive');
  await t.shoot('left-out');

  // The choice asks first; declined, nothing changes.
  await page.locator('#bundle-include-unmasked').check();
  await answerQuestion(page, 'keep');
  assert.ok(!(await page.locator('#bundle-include-unmasked').isChecked()), 'declined: unchecked');
  assert.ok(await page.locator('#bundle-include-warning').isHidden());
  await page.locator('#bundle-include-unmasked').check();
  const asked = (await answerQuestion(page, 'confirm')).text;
  assert.match(asked, /unmasked/, 'the confirmation warns');
  assert.ok(await page.locator('#bundle-include-warning').isVisible(), 'the warning stays shown');
  await t.shoot('include-warning');
  const included = await collectAndSave(t, 'included.dat');
  const entries = zipEntries(included);
  assert.ok(entries.includes(coreName), `the core dump goes in as ${coreName}`);
  assert.ok(entries.every((e) => !e.includes('vx420')), 'every name stays masked');
  assert.ok(await page.locator('#bundle-mask-report .left-out').isHidden(), 'nothing left out');
  assert.equal(await unmasked.innerText(), 'Not masked: 1 file goes out as it is (names masked).',
      'a bundle called masked says what in it is not');
  // The bundle table says it too, over the bundle's file list.
  const href = await page.locator('#bundle-download').getAttribute('href');
  const includedPath = JSON.parse(new URL(href, page.url()).searchParams.get('path'));
  const row = page.locator(`#bundles-rows > tr[data-manifest-of=${JSON.stringify(includedPath)}]`);
  await row.locator('summary').click();
  await row.locator('caption').waitFor({ state: 'visible', timeout: STEP_MS });
  assert.match(await row.locator('caption').innerText(), /Not masked: 1 file goes out as it is/);
  await t.shoot('included');

  // Masking off takes the choice back.
  await page.locator('#bundle-mask').uncheck();
  assert.ok(!(await page.locator('#bundle-include-unmasked').isChecked()));
  assert.ok(await page.locator('#bundle-include-unmasked').isDisabled());
});

suite.test('a masked support request sends a core dump only after the same warning',
    async (t) => {
  const { page } = t;
  await page.locator('#tab-contact').click();
  await page.locator('#contact-name').fill('Ada Admin');
  await page.locator('#contact-email').fill('ada@example.org');
  await page.locator('#contact-subject').fill('Crash at night');
  await page.locator('#contact-description').fill('The web server crashed; core attached.');
  await page.locator('#contact-attach-log').check();
  const include = page.locator('#contact-include-unmasked');
  assert.ok(await include.isDisabled(), 'the choice needs masking');
  await page.locator('#contact-mask').check();
  assert.ok(!(await include.isChecked()), 'left out by default');
  await include.check();
  await answerQuestion(page, 'keep');
  assert.ok(!(await include.isChecked()), 'declined: unchecked');
  await include.check();
  assert.match((await answerQuestion(page, 'confirm')).text, /unmasked/);
  assert.ok(await page.locator('#contact-include-warning').isVisible(), 'the warning is shown');
  await t.shoot('contact-include-warning');
  const sent = t.requests(CREATE).length;
  await page.locator('#contact-send').click();
  const requests = await waitFor('the support request', () => {
    const r = t.requests(CREATE);
    return r.length > sent ? r : null;
  }, BUNDLE_MS);
  const req = requests[requests.length - 1];
  assert.equal(fieldOf(req, 'mask'), 'true');
  assert.equal(fieldOf(req, 'include_unmasked'), 'true');
  const entries = zipEntries(req.parts.find((p) => p.name === 'file').file);
  assert.ok(entries.some((e) => /^txo\/core\.host-\d+\.webapid\.4711$/.test(e)),
      `the core dump goes in, its name masked: ${entries.join(' ')}`);
  assert.ok(entries.every((e) => !e.includes('vx420')), 'every name stays masked');
  // The next request begins without the choice.
  assert.ok(!(await include.isChecked()), 'cleared after sending');
  assert.ok(await page.locator('#contact-include-warning').isHidden());
});

suite.test('the contact view shows what goes out before sending', async (t) => {
  const { page } = t;
  await page.locator('#tab-contact').click();
  assert.ok(await page.locator('#contact-mask').isDisabled(), 'masking needs the logs');
  await page.locator('#contact-attach-log').check();
  await page.locator('#contact-mask').check();
  await page.locator('#contact-preview').click();
  await page.locator('#contact-mask-report').waitFor({ state: 'visible', timeout: BUNDLE_MS });
  assert.match(await page.locator('#contact-mask-summary').innerText(), /^Masked \d+ addresses/);
  await checkManifest(t, page.locator('#contact-manifest'), 'contact view');
  await t.shoot('contact-preview');
  // Other logs chosen afterwards: the preview no longer describes them.
  await page.locator('#contact-pkg').selectOption({ index: 1 });
  assert.ok(await page.locator('#contact-mask-report').isHidden(), 'a stale preview goes');

  // A preview left by a page that was reloaded mid-way goes with the next.
  // (Its end is seen in the bundle list: a status call would be the page's.)
  const paths = async () => (await t.api(BUNDLE, 'list')).data.bundles.map((b) => b.path);
  const before = await paths();
  await page.locator('#contact-preview').click();
  await waitFor('the preview started', () =>
    page.evaluate(() => localStorage.getItem('veld.contact.preview')), STEP_MS);
  await page.reload();
  const left = await waitFor('the abandoned preview finished', async () => {
    const l = (await t.api(BUNDLE, 'list')).data;
    return l.running.length === 0 && l.bundles.map((b) => b.path).find((p) => !before.includes(p));
  }, BUNDLE_MS);
  await page.locator('#tab-contact').click();
  await page.locator('#contact-attach-log').check();
  await page.locator('#contact-preview').click();
  await page.locator('#contact-mask-report').waitFor({ state: 'visible', timeout: BUNDLE_MS });
  await waitFor('the shown preview removed', () => page.evaluate(() =>
    localStorage.getItem('veld.contact.preview') === null), STEP_MS);
  assert.ok(!(await paths()).includes(left), 'the next preview removed it');
});

export default suite;
