// One pass in German: a session logged in with lang=ger gets the page's
// German table everywhere, in fixed texts, messages, checks and dates.

import assert from 'node:assert/strict';
import path from 'node:path';
import { Suite, STEP_MS } from './lib/harness.mjs';

const suite = new Suite('german', { lang: 'ger' });
const web = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../web');

suite.test('the German table has every key of the English one, each with a text', async () => {
  const en = (await import(path.join(web, 'i18n/en.js'))).default;
  const de = (await import(path.join(web, 'i18n/de.js'))).default;
  assert.deepEqual(Object.keys(de).sort(), Object.keys(en).sort());
  for (const [key, text] of Object.entries(de)) {
    assert.ok(typeof text === 'string' && text.trim() !== '', key);
    // The same values to fill in, in both languages.
    const names = (s) => (s.match(/\{\w+\}/g) || []).sort();
    assert.deepEqual(names(text), names(en[key]), key);
  }
});

suite.test('every view speaks German', async (t) => {
  const { page } = t;
  await t.resetSettings();
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  assert.equal(await page.title(), 'Support-Center');
  assert.equal(await page.locator('#fan-count').textContent(), 'Lüfter in diesem Gerät: 2');
  assert.equal(await page.locator('#settings-save').textContent(), 'Speichern');
  assert.equal(await page.locator('#contact-lang').inputValue(), 'ger');
  await t.shoot('settings');
  for (const view of ['bundle', 'contact']) {
    await page.locator(`#tab-${view}`).click();
    await t.shoot(view);
  }
  await page.locator('#tab-settings').click();
  const body = await page.locator('body').innerText();
  for (const english of ['Settings', 'Save', 'Notifications', 'Fans in this device',
    'Debug facilities', 'Your request']) {
    assert.ok(!body.includes(english), `no "${english}" on the German page`);
  }
});

suite.test('marks, checks and the channel confirmation are German too', async (t) => {
  const { page } = t;
  await page.locator('#hibernation_debug_en').check();
  await page.locator('#hibernation_debug_level').fill('99');
  assert.equal(await page.locator('#hibernation_debug_level-error').textContent(),
      'Geben Sie eine ganze Zahl von 0 bis 9 ein.');
  assert.equal(await page.locator('[data-setting="hibernation_debug_en"] .badge').textContent(),
      'geändert');
  assert.equal(await page.locator('#settings-dirty').textContent(),
      'Sie haben ungespeicherte Änderungen.');
  await t.shoot('unsaved');
  await page.locator('#hibernation_debug_level').fill('0');
  await page.locator('#hibernation_debug_en').uncheck();

  await page.locator('#channel-open').click();
  const until = await page.locator('#channel-dialog-until').textContent();
  assert.match(until, /^Er bleibt offen bis \S+, \d{1,2}\. \S+ \d{4} um \d{2}:\d{2} \S+, 14 Tage/,
      until);
  await t.shoot('channel-confirm');
  await page.locator('#channel-cancel').click();

  await page.locator('#tab-contact').click();
  await page.locator('#contact-email').fill('a@b');
  await page.locator('#contact-send').click();
  assert.equal(await page.locator('#contact-name-error').textContent(),
      'Bitte füllen Sie dieses Feld aus.');
  assert.equal(await page.locator('#contact-email-error').textContent(),
      'Geben Sie eine E-Mail-Adresse wie name@example.com ein.');
  await t.shoot('contact-invalid');
  await page.locator('#contact-email').fill('');
  await page.locator('#tab-settings').click();
  await page.locator('#settings-reload').click();
  await page.locator('#settings-status', { hasText: 'Die Einstellungen wurden vom Gerät gelesen.' })
      .waitFor({ timeout: STEP_MS });
});

export default suite;
