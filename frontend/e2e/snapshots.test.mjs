// The snapshots dialog against `kelvarion serve` and a real Redis: save with a label, the
// restore's confirmation that says what is replaced, a clone as a new instance, and the
// delete dialog that counts the snapshots going with the instance.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { expectToast, row, shot, waitAttr, waitText } from './support/page.mjs';
import { until } from './support/serve.mjs';
import { e2eSuite } from './support/suite.mjs';

const suite = e2eSuite();

test('snapshots from the row', { timeout: 180000, skip: suite.skip }, async (t) => {
  await until(async () => (await suite.serve.call('AvailableVersions', 'redis')).length > 0, 'Redis versions', 15000);
  const inst = await suite.serve.call('CreateInstance', { name: 'cache', engine: 'redis', version: '', port: 0 });
  await until(async () => (await suite.serve.list()).find((i) => i.id === inst.id)?.status === 'stopped', 'set up', 120000);
  await suite.serve.call('StartInstance', inst.id);
  const page = await suite.open({ theme: 'light' });
  const dialog = page.locator('#dialog-snapshots');

  await t.test('save with a label', async () => {
    await waitAttr(row(page, inst.id), 'data-status', 'running');
    await page.click(`#btn-snapshots-${inst.id}`);
    await waitText(dialog, 'No snapshots yet');
    await page.fill('#snapshot-label', 'before migration');
    await page.click('#btn-save-snapshot');
    await expectToast(page, 'Snapshot of cache saved');
    await waitText(page.locator('#snapshot-list'), /before migration\s*just now · \d/);
    const [snap] = await suite.serve.call('ListSnapshots', inst.id);
    assert.equal(snap.label, 'before migration');
    await shot(page, 'dialog-snapshots-light', { clearToasts: false });
  });

  await t.test('restore asks first, saying what is replaced', async () => {
    await page.locator('[data-action="restore"]').click();
    await waitText(page.locator('#snapshot-restore-confirm'), 'Replace all data of cache with this snapshot from just now?');
    await waitText(page.locator('#snapshot-restore-confirm'), 'cache is stopped and started again');
    await page.click('#btn-confirm-snapshot-restore');
    await expectToast(page, 'cache restored to the snapshot from just now');
    await until(async () => (await suite.serve.list()).find((i) => i.id === inst.id)?.status === 'running', 'running again');
  });

  await t.test('clone as a new instance', async () => {
    await page.locator('[data-action="clone"]').click();
    await page.fill('#snapshot-clone-name', 'cache copy');
    await page.click('#btn-confirm-snapshot-clone');
    await expectToast(page, 'Making cache copy from cache…');
    await dialog.waitFor({ state: 'detached' });
    await until(async () => (await suite.serve.list()).find((i) => i.name === 'cache copy')?.status === 'stopped', 'clone made', 60000);
  });

  await t.test('the delete dialog counts the snapshots that go with it', async () => {
    await page.click(`#btn-delete-${inst.id}`);
    await waitText(page.locator('#delete-snapshots'), 'Its snapshot will be deleted with it.');
    await page.click('#btn-confirm-delete-instance');
    await expectToast(page, 'cache deleted');
    await until(async () => (await suite.serve.list()).every((i) => i.id !== inst.id), 'deleted');
  });
});
