// The page in a browser tab against `kelvarion serve`, when things are not as they should
// be: a token that does not fit, a `serve` that goes away and comes back, and quitting
// while a real Redis runs, which the page asks about itself.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { shownURI } from './support/format.mjs';
import { row, shot, waitAttr, waitText } from './support/page.mjs';
import { processAlive, until } from './support/serve.mjs';
import { e2eSuite } from './support/suite.mjs';

const suite = e2eSuite(); // its first serve owns the folders; later runs reuse them

const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms))]);

test('a wrong or missing token shows how to get in, never the empty state', { timeout: 60000, skip: suite.skip }, async () => {
  for (const [name, url] of [
    ['wrong', `${suite.serve.base}?token=not-the-token`],
    ['missing', suite.serve.base],
  ]) {
    const page = await suite.open({ url });
    const screen = page.locator('#not-authorised');
    await waitText(screen, 'Open the address that kelvarion serve printed');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('#btn-quick-add-redis').count(), 0, `${name} token: no empty state`);
    if (name === 'wrong') await shot(page, 'browser-not-authorised-dark');
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  }
});

test('serve gone, then back on its port and token: a banner, then the list again', { timeout: 240000, skip: suite.skip }, async () => {
  const page = await suite.open({ theme: 'light' });
  const created = await suite.serve.call('CreateInstance', { name: 'Cache', engine: 'redis', version: '', port: 0 });
  await until(async () => (await suite.serve.list())[0]?.status === 'stopped', 'the instance to be ready', 120000);
  await suite.serve.call('StartInstance', created.id);
  const r = row(page, created.id);
  await waitAttr(r, 'data-status', 'running');

  // What a browser tab offers: no desktop settings, the URI itself, Stop all.
  assert.equal(await page.locator('#chk-launch-at-login').count(), 0);
  assert.equal(await page.locator('#chk-minimize-to-tray').count(), 0);
  const { uri } = await suite.serve.call('ConnectionDetails', created.id);
  await waitText(r.locator('[data-row-uri]'), shownURI(uri));
  await waitText(page.locator('#btn-stop-all'), 'Stop all (1)');
  await shot(page, 'browser-list-light');

  // Dialogs take the focus and give it back; the delete dialog starts on Cancel.
  await page.click(`#btn-delete-${created.id}`);
  const del = page.locator('#deleteConfirm');
  await waitText(del, 'permanently deleted');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'btn-cancel-delete-instance');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'btn-confirm-delete-instance');
  await page.keyboard.press('Tab'); // stays inside the dialog
  assert.ok(await page.evaluate(() => !!document.activeElement?.closest('#deleteConfirm')));
  await shot(page, 'dialog-delete-focus-light');
  await page.keyboard.press('Escape');
  await del.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.id), `btn-delete-${created.id}`);

  assert.deepEqual(await suite.serve.stop(), { code: 0, signal: null }); // stops Redis too
  const banner = page.locator('#link-banner');
  await waitText(banner, 'Disconnected — reconnecting…');
  await shot(page, 'browser-disconnected-light');

  const first = suite.serve;
  await suite.startServe({ again: first });
  assert.equal(suite.serve.port, first.port);
  await within(banner.waitFor({ state: 'detached' }), 20000, 'the banner to go');
  // Only a reload can tell: the status changed while the page was cut off.
  await waitAttr(r, 'data-status', 'stopped');
  await shot(page, 'browser-reconnected-light');
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test('Quit with a running Redis asks in the page; "Quit and Stop" ends serve with 0', { timeout: 120000, skip: suite.skip }, async () => {
  const page = await suite.open({ theme: 'dark' });
  const [inst] = await suite.serve.list();
  await suite.serve.call('StartInstance', inst.id);
  const r = row(page, inst.id);
  await waitAttr(r, 'data-status', 'running');
  const [running] = await suite.serve.list();
  assert.ok(processAlive(running.pid));

  const question = page.locator('#dialog-question');
  await page.click('#btn-quit');
  await waitText(question, 'Quit Kelvarion');
  await waitText(question.locator('#question-message'), 'Cache (redis) is currently running.');
  await waitText(question, 'Quitting Kelvarion will gracefully stop this database.');
  await shot(page, 'browser-quit-question-dark');
  await question.getByRole('button', { name: 'Cancel' }).click();
  await question.waitFor({ state: 'detached' });
  await page.waitForTimeout(500);
  assert.equal((await suite.serve.list())[0].status, 'running');
  await suite.serve.call('GetAppVersion'); // still serving

  await page.keyboard.press('Control+q');
  await question.getByRole('button', { name: 'Quit and Stop' }).click();
  const { code, signal } = await within(suite.serve.exited, 30000, 'serve to end');
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.ok(!processAlive(running.pid), 'the Redis server was stopped');
  await waitText(page.locator('#quit-screen'), 'Kelvarion has quit');
  await shot(page, 'browser-quit-done-dark');
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});
