// The contact view: fields checked next to themselves, the attachment
// limit and upload progress, support requests sent at once and in the
// background (found in the stand-in support server's records), and the
// notifications that name them.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { Suite, STEP_MS, BUNDLE_MS, NARROW, WIDE, assertNoSidewaysScroll, brokenWords,
  fieldOf, waitFor, zipEntries } from './lib/harness.mjs';

const suite = new Suite('contact');
const CREATE = '/api/support/txo/create';

async function fillRequest(page, { subject, description, name = 'Ada Admin',
  email = 'ada@example.org' }) {
  await page.locator('#contact-name').fill(name);
  await page.locator('#contact-email').fill(email);
  await page.locator('#contact-subject').fill(subject);
  await page.locator('#contact-description').fill(description);
}

// The page's calls of the web API while `work` runs, as "api method". The
// page refreshes the request history on a timer of its own, whatever the
// user does: such a refresh may fall inside `work` on a busy machine and is
// no call of `work`'s.
async function apiCallsDuring(page, work) {
  const calls = [];
  const count = (req) => {
    const url = new URL(req.url());
    if (url.pathname !== '/webapi/entry.cgi') return;
    const { searchParams: q } = url;
    if (q.get('api') === 'VELD.Core.SupportForm.Bundle' && q.get('method') === 'history') return;
    calls.push(`${q.get('api')} ${q.get('method')}`);
  };
  page.on('request', count);
  await work();
  page.off('request', count);
  return calls;
}

suite.test('blank fields and an implausible address are refused in the page', async (t) => {
  const { page } = t;
  await page.locator('#tab-contact').click();
  await page.locator('#fact-sn', { hasText: '2251VXD07A31' }).waitFor({ timeout: STEP_MS });
  await fillRequest(page, { name: '   ', email: 'a@b', subject: ' \t ', description: ' \n  ' });
  const sent = t.requests(CREATE).length;
  const calls = await apiCallsDuring(page, () => page.locator('#contact-send').click());
  assert.deepEqual(calls, [], 'nothing went to the device');
  for (const [field, text] of [['name', 'Please fill this in.'],
    ['email', 'Enter an e-mail address such as name@example.com.'],
    ['subject', 'Please fill this in.'], ['description', 'Please fill this in.']]) {
    const error = page.locator(`#contact-${field}-error`);
    assert.ok(await error.isVisible(), `${field}: error shown`);
    assert.equal(await error.textContent(), text, field);
    assert.equal(await page.locator(`#contact-${field}`).getAttribute('aria-invalid'), 'true');
  }
  assert.match(await page.locator('#contact-status').textContent(), /Nothing was sent/);
  await t.shoot('fields-invalid');
  const email = page.locator('#contact-email');
  for (const [text, plausible] of [['ada@example', false], ['@example.org', false],
    ['ada example@org.de', false], ['ada@@example.org', false], ['ada@example.org', true],
    ['a.b+c@mail.example.co.uk', true]]) {
    await email.fill(text);
    assert.equal(await page.locator('#contact-email-error').isHidden(), plausible, text);
  }
  assert.equal(t.requests(CREATE).length, sent, 'no request reached the server');
});

suite.test('a request without attachments is sent at once', async (t) => {
  const { page } = t;
  // Blanks around the texts are not sent.
  await fillRequest(page, { name: '  Ada Admin ', subject: '123',
    description: 'Plain question, no files.\n' });
  // With a password the device checks the vendor account first.
  await page.locator('#contact-account-user').fill('ada.vendor');
  await page.locator('#contact-account-password').fill('s3cret pass');
  const sent = t.requests(CREATE).length;
  await page.locator('#contact-send').click();
  const status = page.locator('#contact-status', { hasText: 'Sent as SR-' });
  await status.waitFor({ timeout: STEP_MS });
  const said = await status.textContent();
  assert.equal(await page.locator('#contact-account-password').inputValue(), '',
      'password field cleared after sending');
  const checks = t.requests('/api/account/auth');
  assert.equal(checks.length, 1, 'one account check');
  assert.equal(fieldOf(checks[0], 'username'), 'ada.vendor');
  // The next request begins: the last outcome goes.
  await page.locator('#contact-account-user').fill('');
  assert.equal(await page.locator('#contact-status').textContent(), '');
  const requests = t.requests(CREATE);
  assert.equal(requests.length, sent + 1);
  const req = requests[requests.length - 1];
  assert.equal(req.multipart, false);
  // A text that looks like a number stays a text.
  assert.equal(fieldOf(req, 'subject'), '123');
  assert.equal(fieldOf(req, 'name'), 'Ada Admin');
  assert.equal(fieldOf(req, 'description'), 'Plain question, no files.');
  // The server's reference for this request, and the form is empty for the
  // next one.
  assert.equal(said, `Sent as SR-${req.record}. The form is empty for your next request.`);
  assert.equal(await page.locator('#contact-subject').inputValue(), '');
  assert.equal(await page.locator('#contact-description').inputValue(), '');
  const note = page.locator('#notifications-list li[data-kind="ok"]', { hasText: '“123”' });
  assert.match(await note.textContent(), new RegExp(`SR-${req.record}`));
  for (const field of ['name', 'email', 'subject', 'description']) {
    assert.ok(await page.locator(`#contact-${field}-error`).isHidden(), field);
  }
  assert.equal(fieldOf(req, 'tid'), undefined, 'tid is not forwarded');
});

suite.test('a request with logs and a file goes out in the background', async (t) => {
  const { page } = t;
  const report = path.join(t.dir, 'report.txt');
  const reportText = `The disks click at night.\n${new Date().toISOString()}\n`;
  fs.mkdirSync(t.dir, { recursive: true });
  fs.writeFileSync(report, reportText);
  await fillRequest(page, { subject: 'Disk noise',
    description: 'Since the update the disks click.\nLogs attached.' });
  await page.locator('#contact-category').selectOption('hardware');
  await page.locator('#contact-attach-log').check();
  await page.locator('#contact-pkg').selectOption('PhotoAlbum');
  await page.locator('#contact-file').setInputFiles(report);
  await t.shoot('filled');
  const sent = t.requests(CREATE).length;
  await page.locator('#contact-send').click();
  await page.locator('#contact-status', { hasText: 'in the background' })
      .waitFor({ timeout: STEP_MS });

  const note = page.locator('#notifications-list li', { hasText: 'Request “Disk noise”' });
  await note.waitFor({ timeout: BUNDLE_MS });
  await t.shoot('sent');

  const requests = await waitFor('the support request', () => {
    const r = t.requests(CREATE);
    return r.length > sent ? r : null;
  });
  const req = requests[requests.length - 1];
  assert.equal(req.multipart, true);
  const names = req.parts.map((p) => p.name);
  assert.deepEqual(names.slice(0, 2), ['file', 'attachments[]'], names.join(' '));
  const expectedFields = { name: 'Ada Admin', email: 'ada@example.org', subject: 'Disk noise',
    category: 'hardware', description: 'Since the update the disks click.\nLogs attached.',
    attach_log: 't', pkg_id: 'PhotoAlbum', txo_user: 'admin', filename: 'debug.dat',
    sn: '2251VXD07A31', model: 'VX-420 Demo', txo_version: 'TXO 7.2-64570 Update 3',
    buildphase: 'GM' };
  for (const [k, v] of Object.entries(expectedFields)) {
    assert.equal(fieldOf(req, k), v, `field ${k}`);
  }
  assert.equal(fieldOf(req, 'tid'), undefined, 'tid is not forwarded');
  // The notification names the request and the server's reference for it.
  assert.equal(await note.locator('.message').textContent(),
      `Support server: Received as support request SR-${req.record}.`);
  const attached = req.parts.find((p) => p.name === 'attachments[]');
  assert.equal(attached.filename, 'report.txt');
  assert.equal(fs.readFileSync(attached.file, 'utf8'), reportText);
  const bundle = req.parts.find((p) => p.name === 'file');
  const entries = zipEntries(bundle.file);
  assert.ok(entries.includes('txo/messages'), `sent bundle: ${entries.join(' ')}`);
  assert.ok(entries.includes('PhotoAlbum/photoalbum.log'), `sent bundle: ${entries.join(' ')}`);
});

suite.test('a file over the limit is refused before a byte is sent', async (t) => {
  const { page } = t;
  assert.equal(await page.locator('#contact-file-limit').textContent(), 'At most 50.0 MB.');
  const big = path.join(t.dir, 'too-big.bin');
  fs.writeFileSync(big, '');
  fs.truncateSync(big, 60 * 1000 * 1000);
  await fillRequest(page, { subject: 'Too big', description: 'A file over the limit.' });
  await page.locator('#contact-file').setInputFiles(big);
  const error = page.locator('#contact-file-error');
  assert.ok(await error.isVisible());
  assert.equal(await error.textContent(), 'too-big.bin is 60.0 MB; attachments may be at most ' +
      '50.0 MB. Choose a smaller file.');
  const sent = t.requests(CREATE).length;
  const calls = await apiCallsDuring(page, () => page.locator('#contact-send').click());
  assert.deepEqual(calls, [], 'nothing went to the device');
  assert.equal(t.requests(CREATE).length, sent);
  await t.shoot('file-too-big');
  fs.rmSync(big);
});

// The device takes at most 1 MiB in one text field as the page sends it
// (JSON text, UTF-8) and refuses a longer one whole: the page names the
// field before sending. Two-byte letters count twice, the quotes too.
suite.test('a description the device would refuse is named before a byte is sent',
    async (t) => {
  const { page } = t;
  const small = path.join(t.dir, 'small.txt');
  fs.writeFileSync(small, 'a small file\n');
  const error = page.locator('#contact-description-error');
  await fillRequest(page, { subject: 'Long text', description: 'ä'.repeat(524288) });
  await page.locator('#contact-file').setInputFiles(small);
  const calls = await apiCallsDuring(page, () => page.locator('#contact-send').click());
  assert.deepEqual(calls, [], 'nothing went to the device');
  assert.equal(await error.textContent(), 'This text is too long: the device takes at most ' +
      '1.0 MB in one field. Shorten it, or send the rest as a file.');
  assert.equal(await page.locator('#contact-description').getAttribute('aria-invalid'), 'true');
  await t.shoot('description-too-long');
  // One letter less fits exactly.
  await page.locator('#contact-description').fill('ä'.repeat(524287));
  assert.ok(await error.isHidden(), 'a text that fits is not refused');
  await fillRequest(page, { subject: '', description: '' });
  await page.locator('#contact-file').setInputFiles([]);
  fs.rmSync(small);
});

suite.test('an upload shows bytes sent of total, its notification names it', async (t) => {
  const { page } = t;
  const file = path.join(t.dir, 'capture.bin');
  fs.writeFileSync(file, Buffer.alloc(20 * 1000 * 1000, 7));
  await fillRequest(page, { subject: 'Packet capture', description: 'A capture attached.' });
  await page.locator('#contact-attach-log').uncheck();
  await page.locator('#contact-file').setInputFiles(file);
  // Every text the progress line shows, as it shows it.
  await page.evaluate(() => {
    window.progressTexts = [];
    new MutationObserver(() => {
      window.progressTexts.push(document.getElementById('contact-progress-text').textContent);
    }).observe(document.getElementById('contact-progress-text'), { childList: true });
  });
  // On a phone, scrolled down to Send: the outcome must still be seen.
  await page.setViewportSize(NARROW);
  await page.locator('#contact-send').click();
  await page.locator('#contact-status', { hasText: 'in the background' })
      .waitFor({ timeout: STEP_MS });
  const toast = page.locator('#notification-toast', { hasText: 'Request “Packet capture”' });
  await toast.waitFor({ state: 'visible', timeout: BUNDLE_MS });
  assert.match(await toast.textContent(), /Request “Packet capture” – Support server: Received/);
  await page.screenshot({ path: path.join(t.dir, 'toast-narrow.png') });
  await toast.locator('button').click();
  assert.ok(await toast.isHidden());
  await page.setViewportSize(WIDE);
  const texts = await page.evaluate(() => window.progressTexts);
  assert.ok(texts.length > 0, 'progress shown');
  for (const text of texts) assert.match(text, /^Uploading: [\d.,]+ (kB|MB|bytes) of 20\.0 MB sent\.$/);
  assert.equal(texts[texts.length - 1], 'Uploading: 20.0 MB of 20.0 MB sent.');
  assert.ok(await page.locator('#contact-progress').isVisible());
  await t.shoot('upload-progress');

  const note = page.locator('#notifications-list li', { hasText: 'Request “Packet capture”' });
  await note.waitFor({ timeout: BUNDLE_MS });
  const record = await waitFor('the capture in the server\'s records', () => t.requests(CREATE)
      .find((r) => fieldOf(r, 'subject') === 'Packet capture'));
  assert.match(await note.locator('.message').textContent(), new RegExp(`SR-${record.record}\\.$`));
  const part = record.parts.find((p) => p.name === 'attachments[]');
  assert.equal(fs.statSync(part.file).size, 20 * 1000 * 1000);
  fs.rmSync(file);
});

suite.test('leaving while a request is still being sent asks first', async (t) => {
  const page = await t.newPage('contact');
  const file = path.join(t.dir, 'slow.bin');
  fs.writeFileSync(file, Buffer.alloc(20 * 1000 * 1000, 3));
  await fillRequest(page, { subject: 'Slow link', description: 'Left mid-way.' });
  await page.locator('#contact-attach-log').uncheck();
  await page.locator('#contact-file').setInputFiles(file);
  const cdp = await t.context.newCDPSession(page);
  await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 20, downloadThroughput: 1e6, uploadThroughput: 1e6 });
  await page.locator('#contact-send').click();
  await page.locator('#contact-progress-text', { hasText: 'Uploading' }).waitFor({ timeout: STEP_MS });
  const asked = new Promise((resolve) => {
    page.once('dialog', async (d) => {
      resolve(d.type());
      await d.accept();
    });
    page.once('close', () => resolve('closed without asking'));
  });
  await page.close({ runBeforeUnload: true });
  assert.equal(await asked, 'beforeunload');
  fs.rmSync(file);
});

suite.test('notifications tell requests apart, can be dismissed, and sit on top on a phone',
    async (t) => {
      const { page } = t;
      const items = page.locator('#notifications-list li');
      const subjects = await items.locator('.subject').allTextContents();
      assert.ok(subjects.includes('Request “Disk noise”') &&
          subjects.includes('Request “Packet capture”'), subjects.join(' | '));
      await page.setViewportSize(NARROW);
      const list = await page.locator('#notifications').boundingBox();
      const views = await page.locator('#views').boundingBox();
      assert.ok(list.y < views.y, 'notifications above the views in a narrow window');
      await page.setViewportSize(WIDE);
      await t.shoot('notifications');
      const count = await items.count();
      const first = items.first();
      const id = await first.getAttribute('data-id');
      await first.locator('button.dismiss').click();
      assert.equal(await items.count(), count - 1);
      // Dismissed stays dismissed.
      await page.reload();
      // The page's own notifications show at once, the device's after its
      // first answer.
      await waitFor('the notifications again', async () => (await items.count()) >= count - 1);
      assert.equal(await page.locator(`#notifications-list li[data-id="${id}"]`).count(), 0);
      assert.equal(await items.count(), count - 1);
      await t.shoot('notification-dismissed');
    });

// Sends the page's `request` to the device as the browser would (its
// cookie, its body), trusting the demo's own CA, and waits for the answer,
// which the page then never sees.
async function deliverOnly(request, caFile) {
  const headers = Object.fromEntries(Object.entries(await request.allHeaders())
      .filter(([name]) => !name.startsWith(':')));
  const body = request.postDataBuffer() || Buffer.alloc(0);
  return new Promise((resolve, reject) => {
    const req = https.request(request.url(), { method: request.method(), headers,
      ca: fs.readFileSync(caFile) }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The request reaches the device and its answer is lost on the way back (a
// worker gone, the connection cut): the page finds it among the requests the
// device keeps and says it was sent, rather than "could not be reached",
// which would have the user send it twice.
suite.test('a request whose answer is lost is told from the device\'s own record',
    async (t) => {
  const { page } = t;
  await fillRequest(page, { subject: 'Answer lost', description: 'The answer never arrives.' });
  const sent = t.requests(CREATE).length;
  const entry = /\/webapi\/entry\.cgi\?/;
  const cutAnswer = async (route) => {
    if (new URL(route.request().url()).searchParams.get('method') !== 'upload') {
      return route.continue();
    }
    await deliverOnly(route.request(), path.join(t.demo.build, 'demo-tls', 'ca.pem'));
    return route.abort('connectionreset');
  };
  await page.route(entry, cutAnswer);
  try {
    await page.locator('#contact-send').click();
    await page.locator('#contact-status', { hasText: 'Sent as SR-' }).waitFor({ timeout: STEP_MS });
  } finally {
    await page.unroute(entry, cutAnswer);
  }
  const requests = t.requests(CREATE);
  assert.equal(requests.length, sent + 1, 'sent once');
  const { record } = requests[requests.length - 1];
  assert.equal(await page.locator('#contact-status').textContent(),
      `Sent as SR-${record}. The form is empty for your next request.`);
  assert.equal(await page.locator('#contact-subject').inputValue(), '', 'the form is emptied');
});

// A subject of one long word may break anywhere; the table's headings,
// times and outcomes keep their words whole for it.
suite.test('a long subject leaves the words of the sent requests\' table whole', async (t) => {
  const { page } = t;
  const subject = `Long-${'x'.repeat(90)}`;
  await fillRequest(page, { subject, description: 'One long word in the subject.' });
  await page.locator('#contact-send').click();
  await page.locator('#contact-status', { hasText: 'Sent as SR-' }).waitFor({ timeout: STEP_MS });
  const row = page.locator('#requests-rows tr', { hasText: subject.slice(0, 30) });
  await row.waitFor({ timeout: STEP_MS });
  await page.setViewportSize(WIDE);
  const whole = '#requests-table th, #requests-rows td:not(.user-text)';
  assert.deepEqual(await brokenWords(page, whole), [], 'wide window');
  await page.setViewportSize(NARROW);
  await assertNoSidewaysScroll(page, 'sent requests with a long subject');
  assert.deepEqual(await brokenWords(page, whole), [], 'narrow window');
  await t.shoot('long-subject');
});

export default suite;
