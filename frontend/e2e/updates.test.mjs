// Self-update through the page, against `kelvarion serve` and a release server that offers
// a newer version: the start-up expectToast, the header pill and dot, "Skip this version", the
// download with its progress, "Restart & install", and the mandatory update.
//
// Installing hands the installer to the desktop's opener; here PATH holds only a stand-in
// opener that records its arguments, and the installer is a file of random bytes.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, test } from 'node:test';
import { shot, expectToast, waitAttr, waitText } from './support/page.mjs';
import { e2eSuite } from './support/suite.mjs';

const VERSION = '9.9.9';
const INSTALLER = `kelvarion_${VERSION}_amd64.deb`;
// Each test starts its own serve, with only the stand-in opener on PATH.
const suite = e2eSuite({ serve: false });
afterEach(() => suite.disposeServe());
const start = () => suite.startServe({ standInsOnly: true });

test('a newer release: expectToast, pill, download with progress, Restart & install', { timeout: 90000, skip: suite.skip }, async () => {
  const bytes = randomBytes(3 * 1024 * 1024);
  suite.release.offerRelease({
    version: VERSION,
    name: `Kelvarion ${VERSION}`,
    notes: 'Faster start-up and a new look.',
    file: INSTALLER,
    bytes,
  });
  await start();
  const page = await suite.open({ theme: 'light' });

  // about 1.5 s after the start: the expectToast, the pill and the dot on About
  await expectToast(page, `Kelvarion v${VERSION} is available`);
  const pill = page.locator('#btn-update-pill');
  await waitText(pill, `Update v${VERSION}`);
  assert.equal(await pill.getAttribute('data-tone'), 'info');
  assert.equal(await pill.getAttribute('title'), `Kelvarion ${VERSION}`);
  await page.locator('#btn-about [data-update-dot="info"]').waitFor();
  await shot(page, 'main-update-available-light');

  await pill.click();
  const dialog = page.locator('#dialog-about');
  await waitText(dialog.locator('#about-available'), `New version available: v${VERSION}`);
  await waitText(dialog, '"Faster start-up and a new look."');
  await dialog.locator('#btn-skip-version').waitFor();
  await shot(page, 'dialog-about-available-light');

  const hold = suite.release.hold(`/releases/${INSTALLER}`);
  await page.click('#btn-download-update');
  const { total } = await hold.reached;
  assert.equal(total, bytes.length);
  const line = await waitText(dialog.locator('#about-downloading'), /Downloading update…\d+% \(\d+\.\d\/3\.0 MB\)/);
  const percent = Number(/(\d+)%/.exec(line)[1]);
  assert.ok(percent > 0 && percent < 100, line);
  await shot(page, 'dialog-about-downloading-light');
  hold.release();

  await waitText(dialog, 'Update ready to install');
  const install = dialog.locator('#btn-restart-install');
  await waitText(install, 'Restart & install');
  const target = join(suite.serve.dirs.data, 'updates', INSTALLER);
  assert.equal(createHash('sha256').update(readFileSync(target)).digest('hex'), createHash('sha256').update(bytes).digest('hex'));
  await shot(page, 'dialog-about-ready-light');

  await install.click();
  await waitText(dialog, 'Stopping databases and restarting…');
  assert.ok(await install.isDisabled());
  await shot(page, 'dialog-about-installing-light');
  // the installer goes to the desktop's opener, then the program quits by itself
  const { code } = await Promise.race([
    suite.serve.exited,
    new Promise((_, reject) => setTimeout(() => reject(new Error('kelvarion did not quit')), 20000)),
  ]);
  assert.equal(code, 0);
  assert.deepEqual(suite.serve.standIns.calls('xdg-open'), [target]);
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test('"Skip this version" stops the toast; the pill and the dot stay', { timeout: 60000, skip: suite.skip }, async () => {
  suite.release.offerRelease({ version: VERSION, file: INSTALLER, bytes: randomBytes(1024) });
  await start();
  const page = await suite.open({ theme: 'dark' });
  await expectToast(page, `Kelvarion v${VERSION} is available`);
  await page.click('#btn-about');
  await page.click('#btn-skip-version');
  await page.locator('#dialog-about').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('kelvarion-skipped-update')), VERSION);

  await page.reload();
  await waitText(page.locator('#btn-update-pill'), `Update v${VERSION}`);
  await page.locator('#btn-about [data-update-dot="info"]').waitFor();
  // the toast would have come with the pill
  await page.waitForTimeout(500);
  assert.equal(await page.locator('[data-toast-type]').count(), 0);
  await shot(page, 'main-update-skipped-dark');
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test('a mandatory release cannot be dismissed', { timeout: 60000, skip: suite.skip }, async () => {
  suite.release.offerRelease({ version: VERSION, mandatory: true, notes: 'Fixes data loss.', file: INSTALLER, bytes: randomBytes(1024) });
  await start();
  const page = await suite.open({ theme: 'dark' });

  // the dialog opens by itself, without a close button
  const dialog = page.locator('#dialog-about');
  await waitText(dialog.locator('#about-mandatory'), `Critical Update Required (v${VERSION})`);
  assert.equal(await dialog.locator('#btn-about-close').count(), 0);
  await waitAttr(page.locator('#btn-update-pill'), 'data-tone', 'critical');
  await waitText(dialog.locator('#btn-download-update'), 'Download and install');
  assert.equal(await page.locator('[data-toast-type]').count(), 0);
  await shot(page, 'dialog-about-mandatory-dark');

  // Escape and the backdrop leave it open
  await page.keyboard.press('Escape');
  await page.mouse.click(12, 640);
  await page.waitForTimeout(300);
  assert.equal(await dialog.count(), 1);

  // a quick add (the tile is under the backdrop, so it is clicked from the script) only
  // keeps the dialog open
  await page.evaluate(() => document.querySelector('#btn-quick-add-redis').click());
  await page.waitForTimeout(800);
  assert.equal(await dialog.count(), 1);
  assert.deepEqual(await suite.serve.list(), []);

  // "Quit Kelvarion" quits (nothing runs, so without a question)
  await page.click('#btn-mandatory-quit');
  const { code } = await Promise.race([
    suite.serve.exited,
    new Promise((_, reject) => setTimeout(() => reject(new Error('kelvarion did not quit')), 20000)),
  ]);
  assert.equal(code, 0);
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});
