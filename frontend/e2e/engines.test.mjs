// Engines that cannot be added are shown so, with the application's reason, instead of
// failing after creation: here MySQL, of which the engine mirror has no build and the
// machine (as the suite sees it) has no installation.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { waitAttr, waitText } from './support/page.mjs';
import { until } from './support/serve.mjs';
import { e2eSuite } from './support/suite.mjs';

const REASON = 'No MySQL build for this system: install MySQL server with your package manager, or set a mirror';
const suite = e2eSuite();

test('MySQL without a build', { timeout: 120000, skip: suite.skip }, async (t) => {
  // The manifest refresh runs in the background; the page follows its announcement.
  await until(async () => (await suite.serve.call('AvailableVersions', 'mysql')).length === 0, 'no MySQL versions', 15000);
  const page = await suite.open({ theme: 'light' });

  await t.test('the empty state shows the tile as unavailable, with the reason', async () => {
    const tile = page.locator('#btn-quick-add-mysql');
    await waitAttr(tile, 'aria-disabled', 'true');
    await waitText(page.locator('#quick-add-unavailable-mysql'), REASON);
    await tile.click({ force: true }); // it is shown, but says it cannot be used
    await new Promise((r) => setTimeout(r, 700)); // a quick add would have answered by now
    assert.equal(await suite.serve.list().then((l) => l.length), 0, 'a click on it creates nothing');
    await waitAttr(page.locator('#btn-quick-add-redis'), 'aria-disabled', 'false');
  });

  await t.test('the dialog names the reason and does not create', async () => {
    await page.click('#btn-empty-configure-custom');
    await page.click('#engine-tile-mysql');
    await waitText(page.locator('#engine-unavailable'), REASON);
    await until(async () => await page.locator('#btn-confirm-create-service').isDisabled(), 'Create disabled');
    await page.click('#engine-tile-redis');
    await until(async () => (await page.locator('#engine-unavailable').count()) === 0, 'no reason for Redis');
  });

  await t.test('the application refuses a creation all the same', async () => {
    await assert.rejects(
      suite.serve.call('CreateInstance', { name: '', engine: 'mysql', version: '', port: 0 }),
      /no mysql version available for linux-(amd64|arm64)/,
    );
    assert.deepEqual(await suite.serve.list(), []);
  });
});
