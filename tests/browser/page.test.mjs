// The page as a new user first meets it: the login address, the tabs, and
// every view in a phone-sized window.

import assert from 'node:assert/strict';
import { Suite, STEP_MS, assertNoSidewaysScroll } from './lib/harness.mjs';

const suite = new Suite('page');

suite.test('the login address opens the page on the settings view', async (t) => {
  const { page } = t;
  assert.equal(new URL(page.url()).pathname, '/');
  await page.locator('#filter_PhotoAlbum').waitFor({ timeout: STEP_MS });
  assert.equal(await page.title(), 'Support Center');
  assert.equal(await page.locator('#fan-count').textContent(), 'Fans in this device: 2');
  assert.equal(await page.locator('#sns_identifier_key').inputValue(),
      'veld-demo-7f3c21a9e4b05d68');
  // Packages without logs are no log source.
  assert.equal(await page.locator('#filter_TextEditor').count(), 0);
  await t.shoot('settings');
});

suite.test('the tabs follow the keyboard', async ({ page }) => {
  await page.locator('#tab-settings').focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.locator('#tab-bundle').getAttribute('aria-selected'), 'true');
  assert.ok(await page.locator('#view-bundle').isVisible());
  await page.keyboard.press('Home');
  assert.equal(await page.locator('#tab-settings').getAttribute('aria-selected'), 'true');
});

suite.test('every view fits a narrow window', async (t) => {
  for (const view of ['settings', 'bundle', 'contact']) {
    await t.page.locator(`#tab-${view}`).click();
    await assertNoSidewaysScroll(t.page, view);
    await t.shoot(`view-${view}`);
  }
});

export default suite;
