// Logging in and out: the page without a session (a prompt that says where
// the login address comes from, and no form), a login address that logs in
// once and leaves no code behind, and a logout that ends the session on
// the device.

import assert from 'node:assert/strict';
import { Suite, STEP_MS, SERVICE, apiCall, openPage } from './lib/harness.mjs';

const suite = new Suite('login');

async function assertOnlyPrompt(page) {
  const prompt = page.locator('#login-prompt');
  await prompt.waitFor({ state: 'visible', timeout: STEP_MS });
  assert.match(await prompt.textContent(), /login address.*“login:”.*scripts\/run-demo/s);
  for (const hidden of ['#views', '#notifications', '#settings-form', '#contact-form', '#logout']) {
    assert.ok(await page.locator(hidden).isHidden(), `${hidden} is not shown`);
  }
  assert.equal(await page.locator('input:visible, button:visible, select:visible').count(), 0,
      'nothing to fill in or press');
}

suite.test('the plain address without a login code shows only the login prompt', async (t) => {
  const fresh = await t.context.browser().newContext();
  const page = await fresh.newPage();
  await openPage(page, t.home);
  await assertOnlyPrompt(page);
  assert.ok(await page.locator('#login-expired').isHidden(), 'no session had ended');
  assert.equal(await page.locator('#login-address').textContent(), `${t.home}login#code=…`);
  await t.shoot('no-session', page);
  await fresh.close();
});

suite.test('a login address logs in once and leaves no code in the address or history',
    async (t) => {
      const address = await t.demo.login();
      const code = new URL(address).hash.match(/code=([0-9a-f]+)/)[1];
      const first = await t.context.browser().newContext();
      const page = await first.newPage();
      await openPage(page, address);
      assert.equal(new URL(page.url()).pathname, '/');
      assert.ok(!page.url().includes(code), page.url());
      assert.ok(await page.locator('#logout').isVisible(), 'a logout control is shown');
      await page.goBack();
      await page.waitForLoadState();
      assert.ok(!page.url().includes(code), `the history keeps no code: ${page.url()}`);

      // The same address in another browser logs nobody in.
      const second = await t.context.browser().newContext();
      const again = await second.newPage();
      await again.goto(address);
      await again.locator('body[data-login="refused"]').waitFor({ timeout: STEP_MS });
      assert.match(await again.locator('#login-status').textContent(), /used or has expired/);
      assert.ok(!again.url().includes(code), again.url());
      assert.equal((await second.cookies()).length, 0, 'no session cookie');
      await t.shoot('code-used', again);
      await first.close();
      await second.close();
    });

suite.test('logout ends the session on the device, not only in this browser', async (t) => {
  const own = await t.context.browser().newContext();
  const page = await own.newPage();
  await openPage(page, await t.demo.login());
  const [cookie] = await own.cookies();
  assert.ok(cookie && cookie.httpOnly, 'an HttpOnly session cookie');
  await page.locator('#logout').click();
  await assertOnlyPrompt(page);
  assert.match(await page.locator('#login-expired').textContent(), /session has ended/);
  await t.shoot('logged-out', page);
  // The old cookie, put back, no longer opens anything.
  await own.addCookies([cookie]);
  const answer = await apiCall(page, SERVICE, 'get');
  assert.equal(answer.success, false);
  assert.equal(answer.error.code, 105);
  await own.close();
});

suite.test('a session that ends turns the page into the login prompt', async (t) => {
  const { page } = t;
  assert.ok(await page.locator('#settings-form').isVisible());
  await t.context.clearCookies();
  await page.locator('#settings-reload').click();
  await assertOnlyPrompt(page);
  assert.match(await page.locator('#login-expired').textContent(), /session has ended/);
  await t.shoot('session-ended');
});

export default suite;
