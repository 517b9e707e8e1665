// What every browser case file shares: the suite a file declares, the
// logged-in pages it gets, calls of the device's API with the page's
// session, screenshots wide and narrow, the stand-in support server's
// records, and the assertions several files make.
//
// A case file:
//
//   import { Suite } from './lib/harness.mjs';
//   const suite = new Suite('settings');          // { lang: 'ger' } for German
//   suite.test('what it shows', async (t) => { ... t.page ... await t.shoot('x'); });
//   export default suite;
//
// The runner (run.mjs) starts one demo for all files, gives each file a
// browser context of its own, logged in, and runs its cases in order; a
// failing case ends its file (later cases build on earlier ones), not the run.

import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

export const SERVICE = 'VELD.Core.SupportForm.Service';
export const FORM = 'VELD.Core.SupportForm.Form';
export const LOG = 'VELD.Core.SupportForm.Log';
export const STEP_MS = 30000;
export const BUNDLE_MS = 180000;

export const WIDE = { width: 1280, height: 900 };
export const NARROW = { width: 390, height: 844 };

export class Suite {
  constructor(name, { lang = null } = {}) {
    this.name = name;
    this.lang = lang;
    this.cases = [];
  }

  test(name, fn) {
    this.cases.push({ name, fn });
  }
}

// The answer of `method`, called from `page` with its session (parameters
// sent as JSON text, as the page sends them).
export function apiCall(page, api, method, params = {}) {
  return page.evaluate(async ({ api, method, params }) => {
    const body = new URLSearchParams({ api, version: '1', method });
    for (const [k, v] of Object.entries(params)) body.append(k, JSON.stringify(v));
    const res = await fetch('/webapi/entry.cgi', { method: 'POST', body });
    return res.json();
  }, { api, method, params });
}

// Service get's data; fails the case when the call fails.
export async function serviceState(page) {
  const answer = await apiCall(page, SERVICE, 'get');
  assert.equal(answer.success, true, JSON.stringify(answer));
  return answer.data;
}

// The demo device's settings as the page finds them at its first start,
// with `changes` on top (Service set applies every setting on each call).
export const START_SETTINGS = { enable_support_channel: false, log_level_up: false,
  hibernation_debug_en: false, hibernation_debug_level: 0, sysstat_dump_en: false,
  fan_debug_en: false, filter_txo: true, filter_performance: true, filter_PhotoAlbum: true,
  filter_MediaIndexer: true, filter_BackupSync: false };

export async function resetSettings(page, changes = {}) {
  const answer = await apiCall(page, SERVICE, 'set', { ...START_SETTINGS, ...changes });
  assert.equal(answer.success, true, JSON.stringify(answer));
}

// Every view fits the window: nothing sticks out sideways.
export async function assertNoSidewaysScroll(page, what) {
  const { scroll, width } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth, width: window.innerWidth }));
  assert.ok(scroll <= width, `${what}: page is ${scroll}px wide in a ${width}px window`);
}

// A screenshot of `page` in a wide and a narrow window,
// DIR/NAME-wide.png and DIR/NAME-narrow.png; the narrow one must not
// scroll sideways. The window is wide again afterwards.
export async function shoot(page, dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  await page.setViewportSize(WIDE);
  await page.screenshot({ path: path.join(dir, `${name}-wide.png`), fullPage: true });
  await page.setViewportSize(NARROW);
  await assertNoSidewaysScroll(page, name);
  await page.screenshot({ path: path.join(dir, `${name}-narrow.png`), fullPage: true });
  await page.setViewportSize(WIDE);
}

export function localDate(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()}`;
}

export function zipEntries(file) {
  return execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).split('\n')
      .filter((l) => l && !l.endsWith('/'));
}

// The stand-in server's recorded requests for one path, oldest first (the
// demo's one server keeps its records below support/). `record` is the
// record's number, which the demo's server names in its answer.
export function recordedRequests(records, urlPath) {
  const dir = path.join(records, 'support');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).sort()
      .filter((d) => fs.existsSync(path.join(dir, d, 'request.json')))
      .map((d) => ({ record: d,
        ...JSON.parse(fs.readFileSync(path.join(dir, d, 'request.json'), 'utf8')) }))
      .filter((r) => r.path === urlPath);
}

export function fieldOf(request, name) {
  const part = request.parts.find((p) => p.name === name && !p.filename);
  if (part) return part.value;
  const pair = request.fields.find((f) => f[0] === name);
  return pair ? pair[1] : undefined;
}

export async function waitFor(what, check, ms = STEP_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 300));
  }
}

// What a case gets: its file's page (logged in), further pages of the same
// session, the API, screenshots and the server's records.
export class CaseContext {
  constructor({ suite, demo, context, page, artifacts }) {
    Object.assign(this, { suite, demo, context, page });
    this.dir = path.join(artifacts, suite.name);
    this.records = demo.records;
  }

  // The page address after login: the settings view.
  get home() {
    return `${this.demo.origin}/`;
  }

  // Another tab of the same session, opened on `view` and ready.
  async newPage(view = 'settings') {
    const page = await this.context.newPage();
    await openPage(page, `${this.home}#${view}`);
    return page;
  }

  shoot(name, page = this.page) {
    return shoot(page, this.dir, name);
  }

  api(api, method, params = {}, page = this.page) {
    return apiCall(page, api, method, params);
  }

  service(page = this.page) {
    return serviceState(page);
  }

  // Puts the device's settings back to START_SETTINGS plus `changes` and
  // shows them on the case's page.
  async resetSettings(changes = {}) {
    await resetSettings(this.page, changes);
    await openPage(this.page, `${this.home}#settings`);
  }

  requests(urlPath) {
    return recordedRequests(this.records, urlPath);
  }
}

// Opens `url` and waits until the page has read the device's settings.
export async function openPage(page, url) {
  // A new hash alone would not load the page again.
  if (page.url() === url) await page.reload();
  else await page.goto(url);
  await page.locator('body[data-ready="true"]').waitFor({ timeout: STEP_MS });
}
