// The Settings tab of an instance's dialog against `kelvarion serve` and a real PostgreSQL:
// a common key changed there waits for a restart, still does after Kelvarion itself was
// restarted, and holds after "Restart now"; a value the server refuses shows its words and
// leaves the value before in place. The log limit, a setting of the program's own, beside
// the engine mirror in the About dialog.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { row, shot, waitAttr, waitText } from './support/page.mjs';
import { until } from './support/serve.mjs';
import { e2eSuite } from './support/suite.mjs';

const suite = e2eSuite();

test('the Settings tab', { timeout: 300000, skip: suite.skip }, async (t) => {
  await until(async () => (await suite.serve.call('AvailableVersions', 'postgresql')).length > 0, 'PostgreSQL versions', 15000);
  const inst = await suite.serve.call('CreateInstance', { name: 'shop', engine: 'postgresql', version: '', port: 0 });
  const status = async () => (await suite.serve.list()).find((i) => i.id === inst.id)?.status;
  await until(async () => (await status()) === 'stopped', 'set up', 120000);
  await suite.serve.call('StartInstance', inst.id);
  let page = await suite.open({ theme: 'light' });
  const panel = () => page.locator('#settings-panel');
  const openSettings = async () => {
    await page.click(`#btn-edit-${inst.id}`);
    await page.click('#edit-tab-settings');
    await page.locator('#setting-max_connections').waitFor();
  };
  const closeSettings = async () => {
    await page.keyboard.press('Escape');
    await page.locator('#dialog-edit-service').waitFor({ state: 'detached' });
  };

  await t.test('a common key waits for a restart, also across a restart of Kelvarion', async () => {
    await waitAttr(row(page, inst.id), 'data-status', 'running');
    await openSettings();
    await page.fill('#setting-max_connections', '42');
    await page.click('#btn-settings-save');
    await waitText(panel(), 'Waiting for a restart: max_connections');
    await shot(page, 'dialog-settings-restart-light');
    await page.close();

    const first = suite.serve;
    assert.deepEqual(await first.stop(), { code: 0, signal: null }); // stops PostgreSQL too
    await suite.startServe({ again: first });
    page = await suite.open({ theme: 'light' });
    await waitAttr(row(page, inst.id), 'data-status', 'stopped');
    await openSettings();
    await waitText(panel(), 'Waiting for a restart: max_connections');
    assert.equal(await page.inputValue('#setting-max_connections'), '42');

    await page.click('#btn-settings-restart');
    await page.locator('#btn-settings-restart').waitFor({ state: 'detached', timeout: 60000 });
    assert.equal(await status(), 'running');
    await closeSettings();
    await openSettings();
    assert.equal(await page.inputValue('#setting-max_connections'), '42');
    assert.equal(await page.locator('#btn-settings-restart').count(), 0);
    await closeSettings();
  });

  await t.test("a value the server refuses shows its words; the value before stays", async () => {
    await openSettings();
    const before = await page.inputValue('#setting-work_mem');
    await page.fill('#setting-work_mem', 'lots');
    await page.click('#btn-settings-save');
    await waitText(panel(), 'invalid value for parameter "work_mem": "lots"');
    await shot(page, 'dialog-settings-refused-light', { clearToasts: false });
    await closeSettings();
    await openSettings();
    assert.equal(await page.inputValue('#setting-work_mem'), before);
    const settings = await suite.serve.call('GetSettings', inst.id);
    assert.ok(!settings.settings.some((s) => s.value === 'lots'), JSON.stringify(settings.settings));
    await closeSettings();
    assert.deepEqual(page.pageErrors, []);
  });

  await t.test('the log limit: a whole number of MiB, refused otherwise', async () => {
    await page.click('#btn-about');
    const dialog = page.locator('#dialog-about');
    await until(async () => (await page.inputValue('#log-limit')) === '10', 'the default limit');
    await page.fill('#log-limit', '2.5');
    await page.click('#btn-log-limit-save');
    await waitText(dialog.locator('#log-limit-note'), 'the log limit must be a whole number of MiB from 1 to 10240, not "2.5"');
    assert.equal(await suite.serve.call('GetLogLimitMiB'), 10);
    await page.fill('#log-limit', '25');
    await page.click('#btn-log-limit-save');
    await waitText(dialog.locator('#log-limit-note'), 'Saved. Logs over the limit are trimmed now.');
    assert.equal(await suite.serve.call('GetLogLimitMiB'), 25);
    assert.ok(await page.locator('#btn-log-limit-save').isDisabled());
    await page.click('#btn-about-close');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(page.pageErrors, []);
  });

  await suite.serve.call('StopInstance', inst.id);
});
