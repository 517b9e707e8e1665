// Runs every case file tests/browser/*.test.mjs against one demo
// (scripts/run-demo --no-build) in Debian's Chromium. Each file gets a
// browser context of its own, logged in through the demo's login address
// in the file's language; screenshots land in
// artifacts/browser/<build folder>/<file's suite>/.
//
//   node run.mjs [WORD...]   only the files whose name holds one of the words
//   (VELD_SOURCE_DIR, VELD_BUILD_DIR, CHROMIUM)

import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Demo } from './lib/demo.mjs';
import { CaseContext, WIDE, openPage } from './lib/harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const source = process.env.VELD_SOURCE_DIR || path.resolve(here, '../..');
const build = process.env.VELD_BUILD_DIR || path.join(source, 'build');
// One folder per build tree, so the plain and the sanitizer runs keep theirs.
const artifacts = path.join(source, 'artifacts', 'browser', path.basename(build));
const records = path.join(artifacts, 'support-requests');
const files = path.join(artifacts, 'demo-files');

// What a demo the user runs from the same build keeps there while it runs.
// The test's demo must leave them alone: the token exactly as it was (or
// still absent), the system log the same file, never emptied (the user's
// demo may add to it meanwhile).
function userDemoFiles() {
  const state = (name) => {
    try {
      const st = fs.statSync(path.join(build, name));
      return { ino: st.ino, size: st.size, mtimeMs: st.mtimeMs };
    } catch {
      return null;
    }
  };
  return { token: state('demo-api-token'), syslog: state('demo-syslog.log') };
}

function userDemoFilesChanged(before, now) {
  const token = JSON.stringify(before.token) !== JSON.stringify(now.token);
  const syslog = (before.syslog === null) !== (now.syslog === null) ||
      (before.syslog && (before.syslog.ino !== now.syslog.ino ||
          now.syslog.size < before.syslog.size));
  return token || syslog ? `before ${JSON.stringify(before)}, now ${JSON.stringify(now)}` : null;
}

async function loadSuites(words) {
  const files = fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort()
      .filter((f) => words.length === 0 || words.some((w) => f.includes(w)));
  const suites = [];
  for (const file of files) {
    const suite = (await import(path.join(here, file))).default;
    if (!suite || !Array.isArray(suite.cases)) throw new Error(`${file} exports no Suite`);
    suite.file = file;
    suites.push(suite);
  }
  return suites;
}

// Runs one file's cases in a fresh, logged-in context; returns the failures.
async function runSuite(browser, demo, suite) {
  const context = await browser.newContext({ viewport: WIDE, acceptDownloads: true });
  const page = await context.newPage();
  const pageErrors = [];
  context.on('page', (p) => p.on('pageerror', (e) => pageErrors.push(e.message)));
  page.on('pageerror', (e) => pageErrors.push(e.message));
  const t = new CaseContext({ suite, demo, context, page, artifacts });
  let failed = 0;
  try {
    await openPage(page, await demo.login(suite.lang));
    for (const [i, { name, fn }] of suite.cases.entries()) {
      try {
        await fn(t);
        console.log(`ok   ${suite.name}: ${name}`);
      } catch (e) {
        failed += 1;
        console.log(`FAIL ${suite.name}: ${name}\n     ` +
            String(e.stack || e).split('\n').join('\n     '));
        await t.shoot(`failed-${i}`).catch(() => {});
        break;
      }
    }
  } catch (e) {
    failed += 1;
    console.log(`FAIL ${suite.name}: ${e.message}`);
  }
  if (pageErrors.length) {
    failed += 1;
    console.log(`FAIL ${suite.name}: the page raised errors: ${pageErrors.join('; ')}`);
  }
  await context.close();
  return failed;
}

async function main() {
  const suites = await loadSuites(process.argv.slice(2));
  fs.rmSync(artifacts, { recursive: true, force: true });
  fs.mkdirSync(records, { recursive: true });
  const demo = new Demo({ source, build, artifacts, records, files });
  let browser = null;
  let failed = 0;
  let cases = 0;
  const userFiles = userDemoFiles();
  const checkUserFiles = (when) => {
    const changed = userDemoFilesChanged(userFiles, userDemoFiles());
    if (!changed) return;
    failed += 1;
    console.log(`FAIL ${when}, the test's demo touched the build's demo files: ${changed}`);
  };
  try {
    await demo.start();
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM,
      headless: true,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        ...demo.browserArgs()],
    });
    for (const suite of suites) {
      failed += await runSuite(browser, demo, suite);
      cases += suite.cases.length;
    }
    checkUserFiles('while it ran');
  } catch (e) {
    failed += 1;
    console.log(`FAIL ${e.stack || e.message}`);
  } finally {
    if (browser) await browser.close();
    await demo.stop();
  }
  checkUserFiles('after it stopped');
  if (failed) console.log(`demo output:\n${demo.output}`);
  console.log(failed ? `${failed} failed` : `all ${cases} cases of ${suites.length} files passed`);
  process.exit(failed ? 1 : 0);
}

main();
