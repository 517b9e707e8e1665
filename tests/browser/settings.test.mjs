// The settings view: what it saves lands on the device, what is not saved
// yet is marked, a stale tab never overwrites what it did not see, the
// channel opens only after a confirmation, and the level is checked.

import assert from 'node:assert/strict';
import { Suite, STEP_MS, answerQuestion, localDate } from './lib/harness.mjs';

const suite = new Suite('settings');

const ok = (page) => page.locator('#settings-status[data-kind="ok"]')
    .waitFor({ timeout: STEP_MS });

suite.test('changes are marked until saved, and saved ones land on the device', async (t) => {
  const { page } = t;
  await t.resetSettings();
  assert.ok(await page.locator('#settings-save').isDisabled(), 'nothing to save yet');
  await page.locator('#sysstat_dump_en').check();
  await page.locator('#settings-save').click();
  await page.locator('#settings-status', { hasText: 'The settings were saved.' })
      .waitFor({ timeout: STEP_MS });
  assert.equal((await t.service()).sysstat_dump_en, true, 'sysstat_dump_en stored');

  // A new change: the old success message goes, the change is marked.
  await page.locator('#fan_debug_en').check();
  assert.equal(await page.locator('#settings-status').textContent(), '');
  assert.ok(await page.locator('#settings-dirty').isVisible(), 'unsaved note shown');
  const row = page.locator('[data-setting="fan_debug_en"]');
  assert.match(await row.getAttribute('class'), /\bunsaved\b/);
  assert.equal(await row.locator('.badge').textContent(), 'changed');
  assert.equal(await page.locator('.row.unsaved').count(), 1, 'only the changed row');
  assert.match(await page.locator('#tab-settings').getAttribute('class'), /\bunsaved\b/);
  await t.shoot('unsaved');
  assert.equal((await t.service()).fan_debug_en, false, 'not stored before Save');
  // Undone by hand, nothing is unsaved any more.
  await page.locator('#fan_debug_en').uncheck();
  assert.ok(await page.locator('#settings-dirty').isHidden());
  assert.ok(await page.locator('#settings-save').isDisabled());
  assert.doesNotMatch(await page.locator('#tab-settings').getAttribute('class') || '',
      /\bunsaved\b/);
});

suite.test('leaving with unsaved changes asks first', async (t) => {
  const other = await t.newPage();
  await other.locator('#log_level_up').check();
  const asked = new Promise((resolve) => other.once('dialog', async (d) => {
    resolve(d.type());
    await d.accept();
  }));
  await other.close({ runBeforeUnload: true });
  assert.equal(await asked, 'beforeunload');
  // Reading the settings again asks too; refused, the edit stays.
  const { page } = t;
  await page.locator('#log_level_up').check();
  for (const [answer, kept] of [['keep', true], ['confirm', false]]) {
    await page.locator('#settings-reload').click();
    const question = await answerQuestion(page, answer);
    assert.equal(question.text, 'Reading the settings again drops your unsaved changes. Go on?');
    assert.deepEqual([question.confirm, question.keep], ['Drop my changes', 'Keep editing']);
    if (!kept) {
      await page.locator('#settings-status', { hasText: 'The settings were read' })
          .waitFor({ timeout: STEP_MS });
    }
    assert.equal(await page.locator('#log_level_up').isChecked(), kept, answer);
  }
  // A page without changes leaves without asking.
  const clean = await t.newPage();
  let dialogs = 0;
  clean.on('dialog', (d) => { dialogs += 1; d.dismiss(); });
  await clean.close({ runBeforeUnload: true });
  assert.equal(dialogs, 0);
});

suite.test('a stale tab shows what changed elsewhere and saves nothing', async (t) => {
  await resetOpen(t);
  const tabA = t.page;
  const tabB = await t.newPage();
  assert.equal(await tabB.locator('#channel-state').getAttribute('data-state'), 'open');
  // Tab A closes the channel; tab B, opened before, saves a fan change.
  await tabA.locator('#channel-close').click();
  await tabA.locator('#channel-state[data-state="closed"]').waitFor({ timeout: STEP_MS });
  await tabB.locator('#fan_debug_en').check();
  await tabB.locator('#settings-save').click();
  // Tab B still shows the channel open: saving would renew it, so it asks.
  const renew = await answerQuestion(tabB, 'confirm');
  assert.match(renew.text, /renews the channel: it then stays open until .*\d{1,2}:\d{2}/);
  assert.deepEqual([renew.confirm, renew.keep], ['Save and renew the channel', 'Don’t save']);
  const conflict = tabB.locator('#settings-conflict');
  await conflict.waitFor({ state: 'visible', timeout: STEP_MS });
  const row = conflict.locator('tr[data-setting="enable_support_channel"]');
  assert.deepEqual(await row.locator('td').allTextContents(), ['open', 'closed', '–']);
  await t.shoot('stale-tab', tabB);
  await t.shoot('stale-tab-other', tabA);
  let d = await t.service();
  assert.equal(d.enable_support_channel, false, 'the channel stays closed');
  assert.equal(d.fan_debug_en, false, 'nothing saved while the user chooses');

  // Keeping the device's changes saves only the fan change.
  await tabB.locator('#conflict-merge').click();
  await ok(tabB);
  assert.ok(await conflict.isHidden());
  d = await t.service();
  assert.equal(d.enable_support_channel, false, 'channel still closed');
  assert.equal(d.fan_debug_en, true, 'the fan change saved');
  assert.equal(await tabB.locator('#channel-state').getAttribute('data-state'), 'closed');
  await t.shoot('stale-tab-merged', tabB);
  await tabB.close();
});

suite.test('a stale tab may also discard its changes', async (t) => {
  await t.resetSettings();
  const tabB = await t.newPage();
  await t.page.locator('#log_level_up').check();
  await t.page.locator('#settings-save').click();
  await ok(t.page);
  await tabB.locator('#sysstat_dump_en').check();
  await tabB.locator('#settings-save').click();
  await tabB.locator('#settings-conflict').waitFor({ state: 'visible', timeout: STEP_MS });
  await tabB.locator('#conflict-discard').click();
  await ok(tabB);
  assert.equal(await tabB.locator('#log_level_up').isChecked(), true, 'device value shown');
  assert.equal(await tabB.locator('#sysstat_dump_en').isChecked(), false, 'edit dropped');
  assert.equal((await t.service()).sysstat_dump_en, false);
  await tabB.close();
});

// Opens the channel through the API and shows it on the case's page.
async function resetOpen(t) {
  await t.resetSettings({ enable_support_channel: true });
}

suite.test('opening the channel asks first and says until when', async (t) => {
  const { page } = t;
  await t.resetSettings();
  await page.locator('#channel-open').click();
  const dialog = page.locator('#channel-dialog');
  await dialog.waitFor({ state: 'visible' });
  const until = await dialog.locator('#channel-dialog-until').textContent();
  // Date, time and zone, fourteen days ahead.
  const ahead = new Date(Date.now() + 14 * 24 * 3600 * 1000);
  assert.ok(until.includes(String(ahead.getFullYear())) && until.includes(String(ahead.getDate())),
      until);
  assert.match(until, /\d{1,2}:\d{2}/, `time in: ${until}`);
  assert.match(until, /\b(UTC|GMT[+-]?\d*|[A-Z]{3,5})\b/, `zone in: ${until}`);
  assert.match(await dialog.locator('#channel-dialog-reach').textContent(), /administrator/);
  await t.shoot('channel-confirm');
  await page.locator('#channel-cancel').click();
  assert.equal((await t.service()).enable_support_channel, false, 'cancel opens nothing');

  await page.locator('#channel-open').click();
  const before = Date.now();
  await page.locator('#channel-confirm').click();
  const state = page.locator('#channel-state[data-state="open"]');
  await state.waitFor({ timeout: STEP_MS });
  const after = Date.now();
  const d = await t.service();
  assert.equal(d.enable_support_channel, true);
  const fortnight = 14 * 24 * 3600 * 1000;
  assert.ok([localDate(before + fortnight), localDate(after + fortnight)].includes(d.expiredate),
      `expiredate ${d.expiredate}`);
  const line = await state.textContent();
  assert.match(line, /^The support channel is open until .*\d{1,2}:\d{2}.*\.$/, line);
  await t.shoot('channel-open');

  // Closing is one click.
  await page.locator('#channel-close').click();
  await page.locator('#channel-state[data-state="closed"]').waitFor({ timeout: STEP_MS });
  assert.equal((await t.service()).enable_support_channel, false);
  await t.shoot('channel-closed');
});

suite.test('the hibernation level is checked next to its field', async (t) => {
  const { page } = t;
  await t.resetSettings();
  const level = page.locator('#hibernation_debug_level');
  const error = page.locator('#hibernation_debug_level-error');
  assert.ok(await level.isDisabled(), 'no level while hibernation debugging is off');
  await page.locator('#hibernation_debug_en').check();
  assert.ok(await level.isEnabled());
  // A decimal comma is refused as it was typed, never read as another number.
  for (const bad of ['99', '-5', '2.5', '1,5', '', '10']) {
    await level.fill(bad);
    assert.equal(await level.inputValue(), bad, 'the field keeps what was typed');
    assert.ok(await error.isVisible(), `error shown for "${bad}"`);
    assert.equal(await error.textContent(), 'Enter a whole number from 0 to 9.');
    await page.locator('#settings-save').click();
    assert.match(await page.locator('#settings-status').textContent(), /Nothing was saved/);
  }
  await t.shoot('level-invalid');
  const d = await t.service();
  assert.equal(d.hibernation_debug_en, false, 'nothing saved');
  assert.equal(d.hibernation_debug_level, 0);
  await level.fill('7');
  assert.ok(await error.isHidden());
  await page.locator('#settings-save').click();
  await ok(page);
  const saved = await t.service();
  assert.equal(saved.hibernation_debug_en, true);
  assert.equal(saved.hibernation_debug_level, 7);
});

suite.test('the system logs switch shows that they are always included', async (t) => {
  const { page } = t;
  const systemLogs = page.locator('#filter_txo');
  assert.ok(await systemLogs.isChecked() && await systemLogs.isDisabled());
  assert.match(await page.locator('#filter_txo-hint').textContent(), /Always part of every/);
  await t.shoot('system-logs');
  await page.locator('#tab-bundle').click();
  assert.match(await page.locator('#view-bundle').textContent(),
      /The system logs are always included\./);
  await page.locator('#tab-settings').click();
});

suite.test('log sources alone are saved', async (t) => {
  const { page } = t;
  await resetOpen(t);
  await page.locator('#filter_BackupSync').check();
  // A debug switch changed too stays unsaved: only the sources go.
  await page.locator('#log_level_up').check();
  await page.locator('#settings-save-filters').click();
  await page.locator('#settings-status', { hasText: 'The log sources were saved.' })
      .waitFor({ timeout: STEP_MS });
  const data = await t.service();
  const backup = data.app_list.find((s) => s.id === 'BackupSync');
  assert.equal(backup && backup.enable, true, 'BackupSync offered');
  assert.equal(data.enable_support_channel, true, 'channel left open');
  assert.equal(data.log_level_up, false, 'the debug switch not saved');
  assert.ok(await page.locator('[data-setting="log_level_up"].unsaved').isVisible());
});

export default suite;
