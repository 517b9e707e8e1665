// The page without a session: a prompt that says where the login address
// comes from, and no form.

import assert from 'node:assert/strict';
import { Suite, STEP_MS, openPage } from './lib/harness.mjs';

const suite = new Suite('login');

async function assertOnlyPrompt(page) {
  const prompt = page.locator('#login-prompt');
  await prompt.waitFor({ state: 'visible', timeout: STEP_MS });
  assert.match(await prompt.textContent(), /login address.*“login:”.*scripts\/run-demo/s);
  for (const hidden of ['#views', '#notifications', '#settings-form', '#contact-form']) {
    assert.ok(await page.locator(hidden).isHidden(), `${hidden} is not shown`);
  }
  assert.equal(await page.locator('input:visible, button:visible, select:visible').count(), 0,
      'nothing to fill in or press');
}

suite.test('the plain address without the token shows only the login prompt', async (t) => {
  const fresh = await t.context.browser().newContext();
  const page = await fresh.newPage();
  await openPage(page, t.home);
  await assertOnlyPrompt(page);
  assert.ok(await page.locator('#login-expired').isHidden(), 'no session had ended');
  assert.equal(await page.locator('#login-address').textContent(), `${t.home}login?token=…`);
  await t.shoot('no-session', page);
  await fresh.close();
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
