// The support centre page as a user meets it: the one-command demo started
// (scripts/run-demo --no-build), the page opened through the login address
// in Debian's Chromium, and every view used for real. What the page did is
// checked where it lands: settings through the API, the downloaded bundle
// with unzip, the support request in the stand-in server's records, the
// notification on the page. Screenshots of each view, wide and narrow, go
// to artifacts/browser/<build folder>/.
//
//   node support_center.test.mjs   (VELD_SOURCE_DIR, VELD_BUILD_DIR, CHROMIUM)

import { spawn, execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const here = path.dirname(new URL(import.meta.url).pathname);
const source = process.env.VELD_SOURCE_DIR || path.resolve(here, '../..');
const build = process.env.VELD_BUILD_DIR || path.join(source, 'build');
// One folder per build tree, so the plain and the sanitizer runs keep theirs.
const artifacts = path.join(source, 'artifacts', 'browser', path.basename(build));
const records = path.join(artifacts, 'support-requests');

const SERVICE = 'VELD.Core.SupportForm.Service';
const STEP_MS = 30000;
const BUNDLE_MS = 180000;

// ---- the demo ------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts run-demo; resolves with the login address it prints.
function startDemo(port) {
  const demo = spawn(path.join(source, 'scripts/run-demo'),
      ['--no-build', '--port', String(port), '--record-dir', records, '--build-dir', build],
      { cwd: source, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const log = fs.createWriteStream(path.join(artifacts, 'demo.log'));
  let output = '';
  const login = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no login address in 60 s:\n${output}`)),
        60000);
    const take = (chunk) => {
      output += chunk;
      log.write(chunk);
      const m = output.match(/login: (http:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    demo.stdout.on('data', take);
    demo.stderr.on('data', take);
    demo.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`run-demo ended (${code}) before printing a login address:\n${output}`));
    });
  });
  return { demo, login, output: () => output };
}

async function stopDemo(demo) {
  if (demo.exitCode !== null) return;
  const ended = new Promise((r) => demo.on('exit', r));
  demo.kill('SIGTERM');
  const timer = setTimeout(() => demo.kill('SIGKILL'), 15000);
  await ended;
  clearTimeout(timer);
}

// ---- helpers ---------------------------------------------------------------

// The API answer of `method`, called from the page with its session.
function apiCall(page, api, method, params = {}) {
  return page.evaluate(async ({ api, method, params }) => {
    const body = new URLSearchParams({ api, version: '1', method });
    for (const [k, v] of Object.entries(params)) body.append(k, JSON.stringify(v));
    const res = await fetch('/webapi/entry.cgi', { method: 'POST', body });
    return res.json();
  }, { api, method, params });
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

// Every view fits the window: nothing sticks out sideways.
async function assertNoSidewaysScroll(page, what) {
  const { scroll, width } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth, width: window.innerWidth }));
  assert.ok(scroll <= width, `${what}: page is ${scroll}px wide in a ${width}px window`);
}

function localDate(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()}`;
}

function zipEntries(file) {
  return execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).split('\n')
      .filter((l) => l && !l.endsWith('/'));
}

// The recorded requests of the stand-in server for one path, oldest first
// (the demo's one server keeps its records below support/).
function recordedRequests(urlPath) {
  const dir = path.join(records, 'support');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).sort()
      .map((d) => path.join(dir, d, 'request.json'))
      .filter((f) => fs.existsSync(f))
      .map((f) => JSON.parse(fs.readFileSync(f, 'utf8')))
      .filter((r) => r.path === urlPath);
}

function fieldOf(request, name) {
  const part = request.parts.find((p) => p.name === name && !p.filename);
  if (part) return part.value;
  const pair = request.fields.find((f) => f[0] === name);
  return pair ? pair[1] : undefined;
}

async function waitFor(what, check, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

// ---- the steps -------------------------------------------------------------

const steps = [];
const step = (name, fn) => steps.push({ name, fn });

step('the login address opens the page on the settings view', async ({ page, login }) => {
  await page.goto(login);
  assert.equal(new URL(page.url()).pathname, '/');
  await page.locator('#filter_PhotoAlbum').waitFor({ timeout: STEP_MS });
  assert.equal(await page.title(), 'Support Center');
  assert.equal(await page.locator('#fan_num').textContent(), '2');
  assert.equal(await page.locator('#sns_identifier_key').inputValue(),
      'veld-demo-7f3c21a9e4b05d68');
  // Packages without logs are no log source.
  assert.equal(await page.locator('#filter_TextEditor').count(), 0);
  await shoot(page, 'settings-wide');
});

step('the tabs follow the keyboard', async ({ page }) => {
  await page.locator('#tab-settings').focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.locator('#tab-bundle').getAttribute('aria-selected'), 'true');
  assert.ok(await page.locator('#view-bundle').isVisible());
  await page.keyboard.press('Home');
  assert.equal(await page.locator('#tab-settings').getAttribute('aria-selected'), 'true');
});

step('a debug switch and an opened channel are stored', async ({ page }) => {
  await page.locator('#sysstat_dump_en').check();
  await page.locator('#hibernation_debug_en').check();
  await page.locator('#hibernation_debug_level').fill('3');
  await page.locator('#enable_support_channel').check();
  const before = Date.now();
  await page.locator('#settings-save').click();
  await page.locator('#settings-status[data-kind="ok"]').waitFor({ timeout: STEP_MS });
  const after = Date.now();

  const answer = await apiCall(page, SERVICE, 'get');
  assert.equal(answer.success, true, JSON.stringify(answer));
  const d = answer.data;
  assert.equal(d.sysstat_dump_en, true, 'sysstat_dump_en');
  assert.equal(d.hibernation_debug_en, true, 'hibernation_debug_en');
  assert.equal(d.hibernation_debug_level, 3, 'hibernation_debug_level');
  assert.equal(d.log_level_up, false, 'log_level_up');
  assert.equal(d.enable_support_channel, true, 'enable_support_channel');
  // The channel lasts 14 days from the moment it was opened.
  const fortnight = 14 * 24 * 3600 * 1000;
  const expected = [localDate(before + fortnight), localDate(after + fortnight)];
  assert.ok(expected.includes(d.expiredate), `expiredate ${d.expiredate}`);
  assert.equal(await page.locator('#expiredate').textContent(), d.expiredate);
  await shoot(page, 'settings-saved-wide');
});

step('log sources alone are saved', async ({ page }) => {
  await page.locator('#filter_BackupSync').check();
  await page.locator('#settings-save-filters').click();
  await page.locator('#settings-status', { hasText: 'The log sources were saved.' })
      .waitFor({ timeout: STEP_MS });
  const { data } = await apiCall(page, SERVICE, 'get');
  const backup = data.app_list.find((s) => s.id === 'BackupSync');
  assert.equal(backup && backup.enable, true, 'BackupSync offered');
  assert.equal(data.enable_support_channel, true, 'channel left open');
});

step('a collected bundle downloads as debug.dat and unzips', async ({ page }) => {
  await page.locator('#tab-bundle').click();
  await page.locator('#bundle-source-PhotoAlbum').check();
  await page.locator('#bundle-source-MediaIndexer').check();
  await page.locator('#bundle-source-BackupSync').check();
  await page.locator('#bundle-source-performance').check();
  assert.ok(await page.locator('#bundle-performance-warning').isVisible(),
      'performance warning shown');
  await page.locator('#bundle-collect').click();
  await page.locator('#bundle-progress').waitFor({ state: 'visible', timeout: STEP_MS });
  await shoot(page, 'bundle-collecting-wide');
  await page.locator('#bundle-download').waitFor({ state: 'visible', timeout: BUNDLE_MS });
  await shoot(page, 'bundle-ready-wide');

  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: STEP_MS }),
    page.locator('#bundle-download').click(),
  ]);
  assert.equal(download.suggestedFilename(), 'debug.dat');
  const file = path.join(artifacts, 'debug.dat');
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

step('a request without attachments is sent at once', async ({ page }) => {
  await page.locator('#tab-contact').click();
  await page.locator('#fact-sn', { hasText: '2251VXD07A31' }).waitFor({ timeout: STEP_MS });
  await page.locator('#contact-name').fill('Ada Admin');
  await page.locator('#contact-email').fill('ada@example.org');
  await page.locator('#contact-subject').fill('123');
  await page.locator('#contact-description').fill('Plain question, no files.');
  // With a password the device checks the vendor account first.
  await page.locator('#contact-account-user').fill('ada.vendor');
  await page.locator('#contact-account-password').fill('s3cret pass');
  const sent = recordedRequests('/api/support/txo/create').length;
  await page.locator('#contact-send').click();
  await page.locator('#contact-status', { hasText: 'Your support request was sent.' })
      .waitFor({ timeout: STEP_MS });
  assert.equal(await page.locator('#contact-account-password').inputValue(), '',
      'password field cleared after sending');
  const checks = recordedRequests('/api/account/auth');
  assert.equal(checks.length, 1, 'one account check');
  assert.equal(fieldOf(checks[0], 'username'), 'ada.vendor');
  await page.locator('#contact-account-user').fill('');
  const requests = recordedRequests('/api/support/txo/create');
  assert.equal(requests.length, sent + 1);
  const req = requests[requests.length - 1];
  assert.equal(req.multipart, false);
  // A text that looks like a number stays a text.
  assert.equal(fieldOf(req, 'subject'), '123');
  assert.equal(fieldOf(req, 'tid'), undefined, 'tid is not forwarded');
});

step('a request with logs and a file goes out in the background', async ({ page }) => {
  const report = path.join(artifacts, 'report.txt');
  const reportText = `The disks click at night.\n${new Date().toISOString()}\n`;
  fs.writeFileSync(report, reportText);
  await page.locator('#contact-name').fill('Ada Admin');
  await page.locator('#contact-email').fill('ada@example.org');
  await page.locator('#contact-subject').fill('Disk noise');
  await page.locator('#contact-category').selectOption('hardware');
  await page.locator('#contact-description').fill('Since the update the disks click.\n' +
      'Logs attached.');
  await page.locator('#contact-attach-log').check();
  await page.locator('#contact-pkg').selectOption('PhotoAlbum');
  await page.locator('#contact-file').setInputFiles(report);
  await shoot(page, 'contact-filled-wide');
  const sent = recordedRequests('/api/support/txo/create').length;
  await page.locator('#contact-send').click();
  await page.locator('#contact-status', { hasText: 'in the background' })
      .waitFor({ timeout: STEP_MS });

  await page.locator('#notifications-list li', { hasText: 'Your support request was sent.' })
      .waitFor({ timeout: BUNDLE_MS });
  await shoot(page, 'contact-sent-wide');

  const requests = await waitFor('the support request',
      () => {
        const r = recordedRequests('/api/support/txo/create');
        return r.length > sent ? r : null;
      }, STEP_MS);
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
  const attached = req.parts.find((p) => p.name === 'attachments[]');
  assert.equal(attached.filename, 'report.txt');
  assert.equal(fs.readFileSync(attached.file, 'utf8'), reportText);
  const bundle = req.parts.find((p) => p.name === 'file');
  const entries = zipEntries(bundle.file);
  assert.ok(entries.includes('txo/messages'), `sent bundle: ${entries.join(' ')}`);
  assert.ok(entries.includes('PhotoAlbum/photoalbum.log'), `sent bundle: ${entries.join(' ')}`);
});

step('every view fits a narrow window', async ({ page }) => {
  await page.setViewportSize({ width: 390, height: 844 });
  for (const view of ['settings', 'bundle', 'contact']) {
    await page.locator(`#tab-${view}`).click();
    await assertNoSidewaysScroll(page, view);
    await shoot(page, `${view}-narrow`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  for (const view of ['bundle', 'contact']) {
    await page.locator(`#tab-${view}`).click();
    await assertNoSidewaysScroll(page, view);
    await shoot(page, `${view}-wide`);
  }
});

step('without a session the page asks for a new login', async ({ page }) => {
  await page.context().clearCookies();
  await page.reload();
  const banner = page.locator('#login-banner');
  await banner.waitFor({ state: 'visible', timeout: STEP_MS });
  assert.match(await banner.textContent(), /^Please log in again\./);
  assert.match(await page.locator('#settings-status').textContent(), /^Please log in again\./);
  await shoot(page, 'login-needed-wide');
});

// ---- run -------------------------------------------------------------------

async function main() {
  fs.rmSync(artifacts, { recursive: true, force: true });
  fs.mkdirSync(records, { recursive: true });
  const port = await freePort();
  const started = startDemo(port);
  let context = null;
  let failed = 0;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'veld-browser-'));
  try {
    const login = await started.login;
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM,
      headless: true,
      acceptDownloads: true,
      viewport: { width: 1280, height: 900 },
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    for (const { name, fn } of steps) {
      try {
        await fn({ page, login });
        console.log(`ok   ${name}`);
      } catch (e) {
        failed += 1;
        console.log(`FAIL ${name}\n     ${String(e.stack || e).split('\n').join('\n     ')}`);
        await shoot(page, `failed-${steps.indexOf(steps.find((s) => s.name === name))}`)
            .catch(() => {});
        break;  // later steps build on earlier ones
      }
    }
    if (pageErrors.length) {
      failed += 1;
      console.log(`FAIL the page raised errors: ${pageErrors.join('; ')}`);
    }
  } catch (e) {
    failed += 1;
    console.log(`FAIL ${e.message}`);
  } finally {
    if (context) await context.close();
    await stopDemo(started.demo);
    fs.rmSync(profile, { recursive: true, force: true });
  }
  if (failed) console.log(`demo output:\n${started.output()}`);
  console.log(failed ? `${failed} failed` : `all ${steps.length} steps passed`);
  process.exit(failed ? 1 : 0);
}

main();
