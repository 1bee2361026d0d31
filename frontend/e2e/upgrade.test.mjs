// The upgrade dialog against `kelvarion serve` and real PostgreSQL servers: the row's menu
// offers the newer version, the dialog says what will happen before anything does, the
// upgrade keeps the data, and Roll back brings the old version back.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { expectToast, row, waitAttr, waitText } from './support/page.mjs';
import { until } from './support/serve.mjs';
import { e2eSuite } from './support/suite.mjs';

const suite = e2eSuite();

test('upgrade from the row menu and roll back', { timeout: 300000, skip: suite.skip }, async (t) => {
  await until(async () => (await suite.serve.call('AvailableVersions', 'postgresql')).includes('17.0'), 'PostgreSQL versions', 15000);
  const inst = await suite.serve.call('CreateInstance', { name: 'shop', engine: 'postgresql', version: '15.1', port: 0 });
  const current = async () => (await suite.serve.list()).find((i) => i.id === inst.id);
  await until(async () => (await current())?.status === 'stopped', 'set up', 120000);
  await suite.serve.call('StartInstance', inst.id);
  const page = await suite.open({ theme: 'light' });
  const dialog = page.locator('#dialog-upgrade');

  await t.test('the menu offers the newer versions and the dialog tells the route first', async () => {
    const r = row(page, inst.id);
    await waitAttr(r, 'data-status', 'running');
    const box = await r.boundingBox();
    await page.mouse.click(box.x + 200, box.y + 20, { button: 'right' });
    await page.locator('#ctx-upgrade-17\\.0').click();
    await waitText(dialog.locator('#upgrade-plan'), 'First a snapshot “before upgrade to 17.0” is saved');
    await waitText(dialog.locator('#upgrade-plan'), 'pg_dumpall');
    await waitText(dialog.locator('#upgrade-plan'), 'shop is stopped meanwhile');
    // The pre-flight changed nothing.
    const now = await current();
    assert.equal(now.version, '15.1');
    assert.equal(now.status, 'running');
    assert.deepEqual(await suite.serve.call('ListSnapshots', inst.id), []);
  });

  await t.test('the upgrade runs, then Roll back puts 15.1 back', async () => {
    await page.click('#btn-upgrade-start');
    await waitText(dialog.locator('#upgrade-done'), 'shop runs 17.0 now, with its data.', 120000);
    await expectToast(page, 'shop was upgraded to 17.0');
    let now = await current();
    assert.equal(now.version, '17.0');
    assert.equal(now.status, 'running');
    const [snap] = await suite.serve.call('ListSnapshots', inst.id);
    assert.equal(snap.label, 'before upgrade to 17.0');

    await page.click('#btn-upgrade-rollback');
    await expectToast(page, 'shop is back on 15.1', 120000);
    await dialog.waitFor({ state: 'detached' });
    now = await current();
    assert.equal(now.version, '15.1');
    await waitAttr(row(page, inst.id), 'data-status', 'running');
  });
});
