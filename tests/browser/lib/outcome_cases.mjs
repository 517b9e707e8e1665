// The outcome cases, the same in every language: a stopped support server,
// a device without room, two sends of one request, a session that ends
// mid-draft, keyboard use while a collection runs, tab addresses, and
// axe-core on every view. `words` holds what the page says in the suite's
// language.

import assert from 'node:assert/strict';
import { STEP_MS, BUNDLE_MS, LOG, answerQuestion, assertAccessible, openPage, waitFor,
  fieldOf } from './harness.mjs';
import { withServerStopped, withDeviceFull, withSlowCollection } from './trouble.mjs';

const BUNDLE = 'VELD.Core.SupportForm.Bundle';
const CREATE = '/api/support/txo/create';

async function fillRequest(page, { subject, description }) {
  await page.locator('#contact-name').fill('Ada Admin');
  await page.locator('#contact-email').fill('ada@example.org');
  await page.locator('#contact-subject').fill(subject);
  await page.locator('#contact-description').fill(description);
}

async function openView(t, view) {
  await openPage(t.page, `${t.home}#${view}`);
}

function historyRow(page, subject) {
  return page.locator('#requests-rows tr', { has: page.locator('td', { hasText: subject }) })
      .first();
}

export function outcomeCases(suite, words) {
  const tag = suite.lang ? '-de' : '';

  suite.test('a stopped support server: Send warns first, then names the cause', async (t) => {
    const { page } = t;
    await openView(t, 'contact');
    const subject = `Server down ${tag}${Date.now()}`;
    await withServerStopped(t, async () => {
      await fillRequest(page, { subject, description: 'Sent while the server is away.' });
      await page.locator('#contact-send').click();
      const asked = await waitFor('the question', async () => (
        await page.locator('#ask-dialog').isVisible() ? true : null));
      assert.ok(asked);
      await t.shoot(`server-down-question${tag}`);
      const question = await answerQuestion(page, 'confirm');
      assert.match(question.lines.join(' '), words.serverDownWarning, question.lines.join(' '));
      const status = page.locator('#contact-status[data-kind="error"]');
      await status.waitFor({ timeout: STEP_MS });
      assert.match(await status.textContent(), words.serverDownCause);
      const note = page.locator('#notifications-list li[data-kind="error"]', { hasText: subject });
      await note.waitFor({ timeout: STEP_MS });
      assert.match(await note.textContent(), words.serverDownNote);
      const row = historyRow(page, subject);
      await row.waitFor({ timeout: STEP_MS });
      assert.match(await row.textContent(), words.failedRow);
      assert.equal(await page.locator('#contact-subject').inputValue(), subject,
          'a request that was not sent stays in the form');
      await t.shoot(`server-down${tag}`);
    });
  });

  suite.test('a device without room: Collect warns with the free space, the failure says ' +
      'which base', async (t) => {
    const { page } = t;
    await withDeviceFull(t, async () => {
      await openView(t, 'bundle');
      const warning = page.locator('#bundle-check li').first();
      await warning.waitFor({ timeout: STEP_MS }).catch(async (e) => {
        const check = await t.api(BUNDLE, 'check');
        const df = t.inDemo(['df', '-B1', '/root', '/tmp', '/volume1']);
        const html = await page.evaluate(() => document.getElementById('bundle-check').outerHTML
            + document.getElementById('view-bundle').hidden + location.href);
        throw new Error(`${e.message}\ncheck: ${JSON.stringify(check)}\n${df}\n${html}`);
      });
      assert.match(await warning.textContent(), words.noRoomWarning);
      assert.match(await warning.textContent(), /\/volume1\/@tmp \(10[.,]\d MB/);
      await t.shoot(`no-room-warning${tag}`);
      await page.locator('#bundle-collect').click();
      await answerQuestion(page, 'confirm');
      const status = page.locator('#bundle-status[data-kind="error"]');
      await status.waitFor({ timeout: BUNDLE_MS });
      const said = await status.textContent();
      assert.match(said, words.noRoomCause);
      assert.match(said, /\/volume1\/@tmp/);
      await t.shoot(`no-room${tag}`);
    });
    // With room again the warning goes, and the page says where bundles go.
    await openView(t, 'bundle');
    await page.locator('#bundle-where').waitFor({ timeout: STEP_MS });
    assert.ok(await page.locator('#bundle-check').isHidden());
    assert.match(await page.locator('#bundle-where').textContent(), /\/volume1\/@tmp/);
  });

  suite.test('two sends of one request: the second asks first; Send again refills the form',
      async (t) => {
        const { page } = t;
        await openView(t, 'contact');
        const subject = `Twice ${tag}${Date.now()}`;
        const description = 'The same words twice.';
        await fillRequest(page, { subject, description });
        const before = t.requests(CREATE).length;
        await page.locator('#contact-send').click();
        const status = page.locator('#contact-status[data-kind="ok"]', { hasText: 'SR-' });
        await status.waitFor({ timeout: STEP_MS });
        const sent = t.requests(CREATE);
        assert.equal(sent.length, before + 1);
        const reference = `SR-${sent[sent.length - 1].record}`;
        assert.match(await status.textContent(), new RegExp(reference));
        assert.equal(await page.locator('#contact-subject').inputValue(), '', 'form cleared');
        const note = page.locator('#notifications-list li[data-kind="ok"]', { hasText: subject });
        assert.match(await note.textContent(), new RegExp(reference));
        const row = historyRow(page, subject);
        await row.waitFor({ timeout: STEP_MS });
        assert.match(await row.textContent(), new RegExp(reference));
        await t.shoot(`sent-once${tag}`);

        // The same again: asked, and refused, nothing is sent.
        await fillRequest(page, { subject, description });
        await page.locator('#contact-send').click();
        const question = await answerQuestion(page, 'keep');
        assert.match(question.title, words.againTitle);
        assert.equal(t.requests(CREATE).length, before + 1, 'nothing sent');
        await page.locator('#contact-subject').fill('');
        await page.locator('#contact-description').fill('');

        // Send again fills the form from the history.
        await row.locator('button.again').click();
        assert.equal(await page.locator('#contact-subject').inputValue(), subject);
        assert.equal(await page.locator('#contact-description').inputValue(), description);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'contact-subject');
        await page.locator('#contact-send').click();
        await answerQuestion(page, 'confirm');
        await waitFor('the second request', () => t.requests(CREATE).length === before + 2);
        assert.equal(fieldOf(t.requests(CREATE)[before + 1], 'subject'), subject);
        await page.locator('#requests-rows tr', { hasText: subject }).nth(1)
            .waitFor({ timeout: STEP_MS });
        await t.shoot(`sent-twice${tag}`);
      });

  suite.test('a session that ends mid-draft loses nothing', async (t) => {
    const page = await t.newPage('contact');
    await fillRequest(page, { subject: 'Half written', description: 'Typed before the end.' });
    await page.locator('#contact-account-user').fill('ada.vendor');
    await page.locator('#contact-account-password').fill('never-kept-9');
    await t.context.clearCookies();
    // The next call of the page (Send asks the device first) finds the
    // session gone.
    await page.locator('#contact-send').click();
    await page.locator('#login-prompt').waitFor({ state: 'visible', timeout: STEP_MS });
    await t.shoot(`session-ended${tag}`, page);
    const stored = await page.evaluate(() => JSON.stringify(localStorage));
    assert.ok(!stored.includes('never-kept-9'), 'the password is never kept');
    await page.goto(await t.demo.login(suite.lang));
    await page.locator('body[data-ready="true"]').waitFor({ timeout: STEP_MS });
    // Logged in again: the view it left, with the draft.
    assert.ok(await page.locator('#view-contact').isVisible(), 'back on the contact view');
    assert.equal(await page.locator('#contact-subject').inputValue(), 'Half written');
    assert.equal(await page.locator('#contact-description').inputValue(), 'Typed before the end.');
    assert.equal(await page.locator('#contact-account-user').inputValue(), 'ada.vendor');
    assert.equal(await page.locator('#contact-account-password').inputValue(), '');
    await t.shoot(`draft-back${tag}`, page);
    await page.locator('#contact-subject').fill('');
    await page.locator('#contact-description').fill('');
    await page.close();
    // The case's own page lost its cookie too.
    await openPage(t.page, await t.demo.login(suite.lang));
  });

  suite.test('the address chooses the tab and Back moves between tabs', async (t) => {
    const { page } = t;
    await openView(t, 'contact');
    assert.ok(await page.locator('#view-contact').isVisible());
    await page.locator('#tab-bundle').click();
    await page.locator('#tab-settings').click();
    assert.ok(page.url().endsWith('#settings'));
    await page.goBack();
    await page.locator('#view-bundle').waitFor({ state: 'visible', timeout: STEP_MS });
    await page.goBack();
    await page.locator('#view-contact').waitFor({ state: 'visible', timeout: STEP_MS });
    // The skip link, the first stop of the keyboard, moves the focus into
    // the views.
    await page.reload();
    await page.locator('body[data-ready="true"]').waitFor({ timeout: STEP_MS });
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'skip-link');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'views');
  });

  suite.test('keyboard use of the lists while a collection runs keeps the focus', async (t) => {
    const { page } = t;
    await openView(t, 'bundle');
    // A bundle to download, then a slow collection.
    const first = await t.api(LOG, 'collect', { app_list: [] });
    await waitFor('a finished bundle', async () => {
      const s = await t.api(LOG, 'status', { task_id: first.data.task_id });
      return s.data && s.data.finished;
    }, BUNDLE_MS);
    await withSlowCollection(t, async () => {
      await openView(t, 'settings');
      await openView(t, 'bundle');
      await page.locator('#bundles-rows tr[data-path]').first().waitFor({ timeout: STEP_MS });
      // A masked collection: a reload must show the mask choice too.
      await page.locator('#bundle-mask').check();
      await page.locator('#bundle-collect').click();
      await page.locator('#bundle-progress').waitFor({ state: 'visible', timeout: STEP_MS });
      const download = page.locator('#bundles-rows tr[data-path] a.button').first();
      await download.focus();
      const path = await download.evaluate((a) => a.closest('tr').dataset.path);
      assert.equal(await page.locator('#bundles-rows tr[data-path] button.copy').first()
          .textContent(), words.copy, 'the SHA-256 has its Copy button in the page language');
      // Several rounds of the list (one a second) while the collection runs.
      await page.waitForTimeout(3500);
      assert.ok(await page.locator('#bundle-progress').isVisible(), 'still collecting');
      assert.equal(await page.evaluate(() => document.activeElement.closest('tr')?.dataset.path),
          path, 'the focused Download is still the focused element');
      assert.equal(await page.evaluate(() => document.activeElement.tagName), 'A');
      await t.shoot(`focus-kept${tag}`);
      // The steps so far and to come, and a form that shows what runs.
      assert.deepEqual(await page.locator('#bundle-steps li').evaluateAll((items) =>
        items.map((i) => i.dataset.state)).then((s) => s.slice(0, 2)), ['current', 'todo']);
      assert.match(await page.locator('#bundle-step-count').textContent(), words.stepCount);
      assert.ok(await page.locator('#bundle-form fieldset').evaluate((f) => f.disabled));
      // A reload during the collection finds it again, with its own sources.
      const running = (await t.api(BUNDLE, 'list')).data.running[0];
      await page.reload();
      await page.locator('#bundle-progress').waitFor({ state: 'visible', timeout: STEP_MS });
      assert.ok(await page.locator('#bundle-form fieldset').evaluate((f) => f.disabled),
          'locked after a reload');
      const ticked = await page.locator('#bundle-sources input:checked').evaluateAll((inputs) =>
        inputs.map((i) => i.value));
      assert.deepEqual(ticked.sort(), [...running.sources].sort());
      assert.equal(running.masked, true, 'the device tells that the collection masks');
      const mask = page.locator('#bundle-mask');
      assert.ok(await mask.isChecked(), 'the mask box is ticked after a reload');
      assert.ok(await mask.isDisabled(), 'and locked');
      await t.shoot(`reloaded-while-collecting${tag}`);
      // Keyboard only: Cancel, the question's "Stop collecting", then the
      // focus lands on Collect.
      await page.locator('#bundle-cancel').focus();
      await page.keyboard.press('Enter');
      await page.locator('#ask-dialog').waitFor({ state: 'visible' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'ask-keep',
          'the harmless choice has the focus');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      await page.locator('#bundle-progress').waitFor({ state: 'hidden', timeout: STEP_MS });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'bundle-collect');
    });
  });

  suite.test('axe-core finds nothing on any view, logged out and with a refused token',
      async (t) => {
        const { page } = t;
        for (const view of ['settings', 'bundle', 'contact']) {
          await openView(t, view);
          await assertAccessible(page, view);
        }
        await page.locator('#contact-send').click();  // every field marked
        await assertAccessible(page, 'contact with errors');
        const other = await t.context.browser().newContext();
        const out = await other.newPage();
        await out.goto(`${t.home}#contact`);
        await out.locator('#login-prompt').waitFor({ state: 'visible', timeout: STEP_MS });
        await assertAccessible(out, 'logged out');
        await t.shoot(`logged-out${tag}`, out);
        const refused = new URL(await t.demo.login(suite.lang));
        refused.hash = refused.hash.replace(/code=[^&]*/, 'code=not-a-code');
        await out.goto(refused.toString());
        await out.locator('body[data-login="refused"]').waitFor({ timeout: STEP_MS });
        assert.match(await out.locator('h1').textContent(), words.pageTitle);
        assert.match(await out.locator('#login-status').textContent(), words.codeRefused);
        await assertAccessible(out, 'refused login code');
        await t.shoot(`refused-token${tag}`, out);
        // The page's field takes a new login address.
        await out.locator('#login-code').fill(await t.demo.login(suite.lang));
        await out.locator('#login-form button[type="submit"]').click();
        await out.locator('body[data-ready="true"]').waitFor({ timeout: STEP_MS });
        assert.equal(await out.locator('body').getAttribute('data-session'), 'yes');
        await other.close();
      });
}

export { BUNDLE };
