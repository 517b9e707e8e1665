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
import { createRequire } from 'node:module';
import path from 'node:path';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

export const SERVICE = 'VELD.Core.SupportForm.Service';
export const FORM = 'VELD.Core.SupportForm.Form';
export const LOG = 'VELD.Core.SupportForm.Log';
export const STEP_MS = 30000;
export const BUNDLE_MS = 180000;

export const WIDE = { width: 1366, height: 900 };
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

// The words inside the elements `selector` finds that the layout broke
// across two lines ("Attache|d"): each word's box must be one line. A
// hyphen is a place to break ("SR-|0039"), as in print.
export function brokenWords(page, selector) {
  return page.evaluate((sel) => {
    const broken = [];
    for (const node of document.querySelectorAll(sel)) {
      const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
      for (let text = walker.nextNode(); text; text = walker.nextNode()) {
        for (const m of text.data.matchAll(/[^\s-]+/g)) {
          const range = document.createRange();
          range.setStart(text, m.index);
          range.setEnd(text, m.index + m[0].length);
          const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (lines.size > 1) broken.push(m[0]);
        }
      }
    }
    return broken;
  }, selector);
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
      // The page's check asks the servers with HEAD only: no request of
      // its own.
      .filter((r) => r.path === urlPath && r.method !== 'HEAD');
}

export function fieldOf(request, name) {
  const part = request.parts.find((p) => p.name === name && !p.filename);
  if (part) return part.value;
  const pair = request.fields.find((f) => f[0] === name);
  return pair ? pair[1] : undefined;
}

// The page's own question (an in-page dialog): waits for it, answers
// 'confirm' or 'keep', and resolves with what it said.
export async function answerQuestion(page, choice) {
  const dialog = page.locator('#ask-dialog');
  await dialog.waitFor({ state: 'visible', timeout: STEP_MS });
  const said = {
    title: await page.locator('#ask-title').textContent(),
    text: await page.locator('#ask-text').textContent(),
    lines: await page.locator('#ask-lines li').allTextContents(),
    confirm: await page.locator('#ask-confirm').textContent(),
    keep: await page.locator('#ask-keep').textContent(),
  };
  await page.locator(choice === 'confirm' ? '#ask-confirm' : '#ask-keep').click();
  await dialog.waitFor({ state: 'hidden', timeout: STEP_MS });
  return said;
}

// axe-core's findings on the page as it is now: none may be left.
export async function assertAccessible(page, what) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    // Evaluated by the browser's debugger, which the page's
    // Content-Security-Policy (scripts of its own origin only) does not bind.
    await page.evaluate(fs.readFileSync(AXE, 'utf8'));
  }
  const violations = await page.evaluate(async () => (await window.axe.run(document,
    { resultTypes: ['violations'] })).violations.map((v) =>
    `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
  assert.deepEqual(violations, [], `${what}: axe-core finds ${violations.join(' | ')}`);
}

// The process ids below `root` (the demo's run-demo), from /proc.
function descendants(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch (e) {
      // gone meanwhile
    }
  }
  const found = [];
  const walk = (pid) => (children.get(pid) || []).forEach((c) => { found.push(c); walk(c); });
  walk(root);
  return found;
}

// Runs a program inside the demo's device (its namespaces, entered through
// the web server's process there); its standard output.
export function inDemo(demo, argv) {
  const host = descendants(demo.process.pid).find((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('veld-webapid');
    } catch (e) {
      return false;
    }
  });
  assert.ok(host, 'the demo\'s web server runs');
  return execFileSync('nsenter', ['-a', '-t', String(host), '--', ...argv], { encoding: 'utf8' });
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

  inDemo(argv) {
    return inDemo(this.demo, argv);
  }
}

// Opens `url` and waits until the page has read the device's settings.
export async function openPage(page, url) {
  // A new hash alone would not load the page again.
  if (page.url() === url) await page.reload();
  else await page.goto(url);
  await page.locator('body[data-ready="true"]').waitFor({ timeout: STEP_MS });
}
