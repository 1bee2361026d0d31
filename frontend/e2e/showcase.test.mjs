// Every engine at once, in several statuses, against `kelvarion serve` with real
// PostgreSQL, MariaDB and Redis servers: the list, its filters and counts, actions from the
// row and the right-click menu, the dialogs of a PostgreSQL and a MariaDB instance, the
// removal of an instance whose engine is still downloading, and the quit that stops every
// server. The screenshots of the main screen in both themes come from here.
//
// PostgreSQL refuses to run as root: as root (outside scripts/test) this file is skipped.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { shownURI } from './support/format.mjs';
import { row, toggleTheme, shot, expectToast, waitAttr, waitText } from './support/page.mjs';
import { processAlive, runShell, until } from './support/serve.mjs';
import { e2eSuite } from './support/suite.mjs';

const asRoot = process.getuid?.() === 0;
const suite = e2eSuite({ skip: asRoot && 'PostgreSQL refuses to run as root' });

const byName = async () => Object.fromEntries((await suite.serve.list()).map((i) => [i.name, i]));

test('instances of every engine in several statuses', { timeout: 300000, skip: suite.skip }, async (t) => {
  const pg = suite.release.engineVersions('postgresql');
  for (const [name, engine, version] of [
    ['Orders', 'postgresql', pg[0]],
    ['Analytics', 'postgresql', pg[1]],
    ['Catalog', 'mariadb', ''],
    ['Sessions', 'redis', ''],
  ]) {
    await suite.serve.call('CreateInstance', { name, engine, version, port: 0 });
  }
  await until(async () => Object.values(await byName()).every((i) => i.status === 'stopped'), 'the instances to be set up', 180000);
  let s = await byName();
  await suite.serve.call('StartInstance', s.Orders.id);
  await suite.serve.call('StartInstance', s.Catalog.id);
  s = await byName();

  const page = await suite.open({ theme: 'dark' });
  await waitAttr(row(page, s.Catalog.id), 'data-status', 'running');

  await t.test('an engine without a build is offered with its reason, not added', async () => {
    await page.click('#btn-add-service-toolbar');
    await page.locator('#add-menu').waitFor();
    const mysql = page.locator('#btn-add-menu-mysql');
    assert.ok(await mysql.isDisabled(), 'MySQL cannot be quick-added');
    assert.match(await mysql.getAttribute('title'), /^No MySQL build for this system/);
    await shot(page, 'main-add-menu-dark');
    await page.click('#btn-add-service-toolbar'); // closes the menu again
    await page.locator('#add-menu').waitFor({ state: 'detached' });
  });

  let hold;
  await t.test('a custom instance shows its download in the row', async () => {
    hold = suite.release.hold(`/engines/postgresql/${pg[2]}/`);
    await page.click('#btn-add-service-toolbar');
    await page.click('#btn-add-menu-custom');
    await page.locator('#dialog-new-service').waitFor();
    await waitAttr(page.locator('#engine-tile-postgresql'), 'aria-pressed', 'true');
    await until(async () => (await page.locator('#new-service-version option').count()) === pg.length, 'the versions', 10000);
    await page.selectOption('#new-service-version', pg[2]);
    await until(async () => (await page.inputValue('#new-service-name')) === `Postgres ${pg[2]}`, 'the suggested name', 10000);
    await page.fill('#new-service-name', 'Reports');
    await waitText(page.locator('#port-state'), 'free');
    await page.click('#btn-confirm-create-service');
    await expectToast(page, 'Instance created');
    await hold.reached;
    s = await byName();
    assert.equal(s.Reports.version, pg[2]);
    await waitAttr(row(page, s.Reports.id), 'data-status', 'downloading');
    await waitText(row(page, s.Reports.id).locator('[data-progress-detail]'), / MB \/ [\d.]+ MB$/);
    await waitText(row(page, s.Reports.id), /Downloading…\d+%/);
  });

  await t.test('the list shows each status, with counts', async () => {
    const expected = { Orders: 'running', Analytics: 'stopped', Catalog: 'running', Sessions: 'stopped', Reports: 'downloading' };
    for (const [name, status] of Object.entries(expected)) await waitAttr(row(page, s[name].id), 'data-status', status);
    await waitText(page.locator('#filter-status-running'), 'Running (2)');
    await waitText(page.locator('#filter-status-stopped'), 'Stopped (2)');
    // listed in the application's order
    const ids = await page.locator('[id^="service-row-"]').evaluateAll((els) => els.map((e) => e.id));
    assert.deepEqual(ids, (await suite.serve.list()).map((i) => `service-row-${i.id}`));
    await shot(page, 'main-instances-dark', { clearToasts: true });
    await toggleTheme(page, 'light');
    await waitAttr(row(page, s.Orders.id), 'data-status', 'running');
    await shot(page, 'main-instances-light');
  });

  await t.test('filters', async () => {
    await page.click('#filter-status-running');
    assert.equal(await page.locator('[id^="service-row-"]').count(), 2);
    await page.click('#filter-status-stopped');
    assert.equal(await page.locator('[id^="service-row-"]').count(), 2);
    await row(page, s.Sessions.id).waitFor();
    await page.click('#filter-status-all');
    assert.equal(await page.locator('[id^="service-row-"]').count(), 5);
  });

  await t.test('stop from the right-click menu, start from the row', async () => {
    const box = await row(page, s.Orders.id).boundingBox();
    await page.mouse.click(box.x + 220, box.y + 20, { button: 'right' });
    await shot(page, 'main-context-menu-light');
    await page.locator('#ctx-toggle').click();
    await expectToast(page, 'Orders stopped');
    await waitAttr(row(page, s.Orders.id), 'data-status', 'stopped');
    assert.ok(!processAlive(s.Orders.pid), 'the PostgreSQL server ended');

    await page.click(`#btn-toggle-${s.Analytics.id}`);
    await waitAttr(row(page, s.Analytics.id), 'data-status', 'starting', 2000).then(
      () => shot(page, 'main-instances-starting-light'),
      () => {}, // already up
    );
    await expectToast(page, 'Analytics started');
    await waitAttr(row(page, s.Analytics.id), 'data-status', 'running');
    s = await byName();
    assert.ok(processAlive(s.Analytics.pid));
  });

  await t.test('connection dialog of a PostgreSQL instance', async () => {
    const port = s.Analytics.port;
    const details = await suite.serve.call('ConnectionDetails', s.Analytics.id);
    await page.click(`#btn-connect-${s.Analytics.id}`);
    const dialog = page.locator('#dialog-connection');
    const auth = details.password ? 'PGPASSWORD=••• ' : '';
    await waitText(dialog.locator('#connection-snippet'), `${auth}psql -h 127.0.0.1 -p ${port} -U postgres -d postgres`);
    await waitText(dialog.locator('#connection-uri'), shownURI(details.uri));
    await shot(page, 'dialog-connection-postgres-light');
    // copied in full, the command line and the URI get in
    const bin = await suite.serve.call('EngineBinFolder', s.Analytics.id);
    await dialog.getByRole('button', { name: 'Copy snippet' }).click();
    const cli = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(runShell(`${cli} -tAc 'select 1'`, bin), '1\n');
    assert.equal(runShell(`psql '${details.uri}' -tAc 'select 2'`, bin), '2\n');
    await page.click('#snippet-tab-env');
    await waitText(dialog.locator('#connection-snippet'), '?schema=public"');
    await shot(page, 'dialog-connection-postgres-env-light');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  await t.test('logs dialog of a MariaDB instance', async () => {
    await page.click(`#btn-logs-${s.Catalog.id}`);
    const dialog = page.locator('#dialog-logs');
    await waitText(dialog.locator('#logs-text'), 'ready for connections');
    await shot(page, 'dialog-logs-mariadb-light');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  await t.test('edit dialog refuses a port another instance holds', async () => {
    const { uri } = await suite.serve.call('ConnectionDetails', s.Orders.id);
    await page.click(`#btn-edit-${s.Orders.id}`);
    const dialog = page.locator('#dialog-edit-service');
    assert.ok(await page.locator('#edit-service-port').isEnabled());
    await page.fill('#edit-service-port', String(s.Catalog.port));
    const moved = uri.replace(`:${s.Orders.port}/`, `:${s.Catalog.port}/`);
    await waitText(dialog.locator('#edit-service-uri'), shownURI(moved));
    await waitText(dialog.locator('#port-state'), 'in use by Catalog'); // checked while typing
    await dialog.locator('[data-port-next]').waitFor(); // with the next free port to take
    await page.click('#btn-save-service');
    await waitText(dialog.getByRole('alert'), `Port ${s.Catalog.port} is currently unavailable or already assigned.`);
    await shot(page, 'dialog-edit-stopped-light');
    await page.keyboard.press('Escape');
    assert.equal((await byName()).Orders.port, s.Orders.port);
  });

  await t.test('delete confirmation of a stopped instance', async () => {
    await page.click(`#btn-delete-${s.Sessions.id}`);
    const dialog = page.locator('#deleteConfirm');
    await waitText(dialog, `Delete Sessions on port ${s.Sessions.port}?`);
    assert.equal(await dialog.locator('#delete-running-warning').count(), 0);
    await shot(page, 'dialog-delete-light');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  await t.test('cancel and remove an instance whose engine is downloading', async () => {
    await page.click(`#btn-delete-${s.Reports.id}`);
    await waitText(page.locator('#deleteConfirm'), `Delete Reports on port ${s.Reports.port}?`);
    await page.click('#btn-confirm-delete-instance');
    hold.release();
    await expectToast(page, 'Reports deleted', 120000);
    await row(page, s.Reports.id).waitFor({ state: 'detached' });
    assert.equal((await byName()).Reports, undefined);
  });

  assert.deepEqual(page.pageErrors, []);
  await page.close();

  await t.test('SIGTERM stops every running server, then exits 0', async () => {
    const running = Object.values(await byName()).filter((i) => i.status === 'running');
    assert.deepEqual(running.map((i) => i.name).sort(), ['Analytics', 'Catalog']);
    const { code } = await suite.serve.stop();
    assert.equal(code, 0);
    for (const i of running) assert.ok(!processAlive(i.pid), `${i.name} was stopped`);
  });
});
