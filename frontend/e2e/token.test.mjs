// `kelvarion serve` without KELVARION_TOKEN keeps its token in the data root: restarted, it
// lets the open tab back in instead of locking it out as "Not authorised".
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { waitText } from './support/page.mjs';
import { e2eSuite } from './support/suite.mjs';

const suite = e2eSuite({ serve: false });

test('a restarted serve keeps its token and the open tab reconnects', { timeout: 120000, skip: suite.skip }, async () => {
  const own = { env: { KELVARION_TOKEN: '' } }; // the token is serve's own choice
  const first = await suite.startServe(own);
  const page = await suite.open();
  await page.locator('#btn-quick-add-redis').waitFor();
  assert.deepEqual(await first.stop(), { code: 0, signal: null });
  await waitText(page.locator('body'), 'Disconnected — reconnecting…');

  const again = await suite.startServe({ ...own, again: first });
  assert.equal(again.token, first.token);
  await page.locator('#btn-quick-add-redis').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#not-authorised').count(), 0);
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});
