// The life of one instance through the page, against `kelvarion serve` and a real Redis:
// quick add with its download progress, start, copy, connection details, logs, terminal
// and folder, rename, deletion with confirmation, and the quit that stops what runs.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { escapeRegExp, formatBytes, shownURI } from './support/format.mjs';
import { row, toggleTheme, shot, expectToast, waitAttr, waitText } from './support/page.mjs';
import { processAlive, runShell, until } from './support/serve.mjs';
import { e2eSuite } from './support/suite.mjs';

const suite = e2eSuite();

test('an instance from quick add to deletion', { timeout: 180000, skip: suite.skip }, async (t) => {
  const page = await suite.open({ theme: 'dark' });
  const [redisVersion] = suite.release.engineVersions('redis');
  let inst; // the instance as the application lists it
  const current = async () => (await suite.serve.list()).find((i) => i.id === inst.id);

  await t.test('empty state', async () => {
    await page.locator('#btn-quick-add-redis').waitFor();
    await waitText(page.locator('main'), 'Create Instance');
    await shot(page, 'main-empty-dark');
    await toggleTheme(page, 'light');
    await page.locator('#btn-quick-add-redis').waitFor();
    await shot(page, 'main-empty-light');
    await toggleTheme(page, 'dark');
  });

  await t.test('quick add (pressed twice) shows "Setting up" and the download in the row, then starts it', async () => {
    const hold = suite.release.hold('/engines/redis/');
    try {
      await page.dblclick('#btn-quick-add-redis'); // the second press is ignored
      await expectToast(page, new RegExp(`^Setting up Redis ${escapeRegExp(redisVersion)} \\(Port \\d+\\)…$`));
      const { total } = await hold.reached;
      const list = await suite.serve.list();
      assert.equal(list.length, 1);
      [inst] = list;
      assert.equal(inst.name, `Redis ${redisVersion}`);
      await expectToast(page, `Setting up Redis ${redisVersion} (Port ${inst.port})…`);
      const r = row(page, inst.id);
      await waitAttr(r, 'data-status', 'downloading');
      // bytes done of the archive's size, and a percent above 0 with a bar to match
      await waitText(r.locator('[data-progress-detail]'), new RegExp(`^[\\d.]+ [KM]B / ${escapeRegExp(formatBytes(total))}$`));
      const percent = await waitText(r, /Downloading…\d+%/);
      const shown = Number(/(\d+)%/.exec(percent)[1]);
      assert.ok(shown > 0 && shown < 100, `percent ${shown}`);
      const width = await r.locator('[data-bar]').evaluate((el) => parseFloat(el.style.width));
      assert.ok(Math.abs(width - shown) <= 1, `bar ${width}% for ${shown}%`);
      await shot(page, 'main-quick-add-downloading-dark');
    } finally {
      hold.release();
    }

    // Added means used: once set up, it is started.
    const r = row(page, inst.id);
    await expectToast(page, `${inst.name} started`);
    await waitAttr(r, 'data-status', 'running');
    await r.locator('[data-progress-detail]').waitFor({ state: 'detached' });
    assert.equal((await current()).status, 'running');
  });

  await t.test('stop, then start shows "Starting" at once, then "Running"', async () => {
    const r = row(page, inst.id);
    await page.click(`#btn-toggle-${inst.id}`);
    await expectToast(page, `${inst.name} stopped`);
    await waitAttr(r, 'data-status', 'stopped');
    await waitText(r, 'Stopped');
    await page.click(`#btn-toggle-${inst.id}`);
    // the page's own status until the application answers
    await waitAttr(r, 'data-status', 'starting', 2000).catch(async () => {
      // Redis may already be up; then the answer has replaced it
      assert.equal(await r.getAttribute('data-status'), 'running');
    });
    await expectToast(page, `${inst.name} started`);
    await waitAttr(r, 'data-status', 'running');
    await waitText(r, 'Running');
    inst = await current();
    assert.equal(inst.status, 'running');
    assert.ok(inst.pid > 0 && processAlive(inst.pid), 'the server process runs');
    await waitText(page.locator('#filter-status-running'), 'Running (1)');
  });

  await t.test('copy URI from the row and the right-click menu', async () => {
    // the application's URI, with the password: shown masked, copied in full
    const { uri } = await suite.serve.call('ConnectionDetails', inst.id);
    const r = row(page, inst.id);
    await r.getByRole('button', { name: `Copy connection URI: ${shownURI(uri)}` }).click();
    await waitText(r, 'Copied URI');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), uri);

    await page.evaluate(() => navigator.clipboard.writeText(''));
    const box = await r.boundingBox();
    await page.mouse.click(box.x + 200, box.y + 20, { button: 'right' });
    const menu = page.locator('#context-menu');
    await waitText(menu, `${inst.name}:${inst.port}`);
    await waitText(menu, 'Stop Instance');
    await shot(page, 'main-context-menu-dark');
    await menu.getByText('Copy Connection URI').click();
    await expectToast(page, 'Copied connection URI');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), uri);
    await page.mouse.click(box.x + 200, box.y + 20, { button: 'right' });
    await menu.getByText('Copy Port').click();
    await expectToast(page, `Copied port ${inst.port}`);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), String(inst.port));
  });

  await t.test('restart from the right-click menu runs a new server', async () => {
    const r = row(page, inst.id);
    const before = inst.pid;
    const box = await r.boundingBox();
    await page.mouse.click(box.x + 200, box.y + 20, { button: 'right' });
    await page.locator('#ctx-restart').click();
    await expectToast(page, `${inst.name} restarted`);
    await waitAttr(r, 'data-status', 'running');
    inst = await current();
    assert.ok(inst.pid > 0 && inst.pid !== before && processAlive(inst.pid), 'a new server runs');
    assert.ok(!processAlive(before), 'the old server ended');
  });

  await t.test('connection dialog shows the application\'s details', async () => {
    const details = await suite.serve.call('ConnectionDetails', inst.id);
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    await page.click(`#btn-connect-${inst.id}`);
    const dialog = page.locator('#dialog-connection');
    await waitText(dialog.locator('#connection-uri'), shownURI(details.uri));
    await waitText(dialog, '(none)');
    await waitText(dialog, 'Running');
    const auth = details.password ? 'REDISCLI_AUTH=••• ' : '';
    await waitText(dialog.locator('#connection-snippet'), `${auth}redis-cli -h 127.0.0.1 -p ${inst.port}`);
    await shot(page, 'dialog-connection-redis-dark');
    // copied in full, the command line reaches the server
    await dialog.getByRole('button', { name: 'Copy snippet' }).click();
    const bin = await suite.serve.call('EngineBinFolder', inst.id);
    assert.equal(runShell(`${await clipboard()} ping`, bin), 'PONG\n');
    await page.click('#btn-copy-uri');
    await waitText(dialog, 'Copied URI!');
    assert.equal(await clipboard(), details.uri);
    if (details.password) {
      assert.equal(await dialog.locator('#connection-password').textContent(), '•••');
      await page.click('#btn-show-password');
      await waitText(dialog.locator('#connection-password'), details.password);
      await waitText(dialog.locator('#connection-uri'), details.uri);
      await dialog.getByRole('button', { name: 'Password: copy' }).click();
      assert.equal(await clipboard(), details.password);
      await page.click('#btn-show-password');
    }
    await page.click('#snippet-tab-env');
    await waitText(dialog.locator('#connection-snippet'), `REDIS_URL="${shownURI(details.uri)}"`);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  await t.test('a password set in the edit dialog is taken at once by the running server', async () => {
    const chosen = `e2e'pass"word$1@x`; // what a shell, a URI and a .env file treat specially
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    await page.click(`#btn-edit-${inst.id}`);
    const dialog = page.locator('#dialog-edit-service');
    await dialog.waitFor();
    await page.fill('#edit-service-password', 'two words');
    await waitText(dialog.locator('#edit-password-note'), 'the password may hold only printable ASCII characters, without blanks');
    await page.fill('#edit-service-password', chosen);
    await waitText(dialog.locator('#edit-password-note'), 'A running instance takes a new one at once.');
    await page.click('#btn-save-service');
    await dialog.waitFor({ state: 'detached' });
    const details = await suite.serve.call('ConnectionDetails', inst.id);
    assert.equal(details.password, chosen);
    assert.ok(!details.uri.includes(chosen), details.uri); // percent-encoded

    // the row copies the new URI; the copied command line gets in, one without it does not
    const r = row(page, inst.id);
    await r.getByRole('button', { name: `Copy connection URI: ${shownURI(details.uri)}` }).click();
    assert.equal(await clipboard(), details.uri);
    await page.click(`#btn-connect-${inst.id}`);
    const connection = page.locator('#dialog-connection');
    await page.click('#snippet-tab-cli'); // the dialog keeps the tab last chosen
    await waitText(connection.locator('#connection-snippet'), `REDISCLI_AUTH=••• redis-cli -h 127.0.0.1 -p ${inst.port}`);
    await connection.getByRole('button', { name: 'Copy snippet' }).click();
    const bin = await suite.serve.call('EngineBinFolder', inst.id);
    assert.equal(runShell(`${await clipboard()} ping`, bin), 'PONG\n');
    let refused;
    try {
      refused = runShell(`redis-cli -p ${inst.port} ping 2>&1`, bin);
    } catch (e) {
      refused = `${e.stdout}${e.stderr}`;
    }
    assert.match(refused, /NOAUTH/);
    await page.keyboard.press('Escape');
    await connection.waitFor({ state: 'detached' });
  });

  await t.test('logs dialog shows the server\'s output', async () => {
    await page.click(`#btn-logs-${inst.id}`);
    const dialog = page.locator('#dialog-logs');
    await waitText(dialog, `PID ${inst.pid}`);
    await waitText(dialog.locator('#logs-text'), 'Ready to accept connections');
    await waitText(dialog, inst.log_dir);
    await shot(page, 'dialog-logs-dark');
    await dialog.getByRole('button', { name: 'Close logs dialog' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  await t.test('terminal and data folder show what to run and where it is, with a copy button', async () => {
    // A browser may not sit at the serving machine's desktop: nothing is started there.
    await page.click(`#btn-terminal-${inst.id}`);
    const dialog = page.locator('#dialog-shell-setup');
    const text = dialog.locator('#shell-setup-text');
    const details = await suite.serve.call('ConnectionDetails', inst.id);
    await waitText(text, `export REDIS_URL='${shownURI(details.uri)}'`);
    const setup = await text.textContent();
    const pathLine = setup.split('\n')[0];
    assert.match(pathLine, /^export PATH='\/.+\/bin':"\$PATH"$/);
    assert.ok(pathLine.includes(suite.serve.dirs.data), pathLine);
    await shot(page, 'dialog-browser-terminal-dark');
    await dialog.getByRole('button', { name: 'Copy shell setup' }).click();
    await waitText(dialog, 'Copied!');
    // shown masked, copied in full: in a shell, the engine's redis-cli gets in with it
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied.split('\n')[0], pathLine);
    assert.ok(copied.includes(`REDIS_URL='${details.uri}'`), copied);
    if (details.password) assert.ok(!setup.includes(details.password), setup);
    assert.equal(runShell(`${copied}\nredis-cli -p ${inst.port} ping`), 'PONG\n');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await page.click(`#btn-folder-${inst.id}`);
    await waitText(text, inst.data_dir);
    await dialog.getByRole('button', { name: 'Copy path' }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), inst.data_dir);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(suite.serve.standIns.calls('x-terminal-emulator'), []);
    assert.deepEqual(suite.serve.standIns.calls('xdg-open'), []);
  });

  await t.test('edit the name of the running instance', async () => {
    await page.click(`#btn-edit-${inst.id}`);
    const dialog = page.locator('#dialog-edit-service');
    await dialog.waitFor();
    assert.equal(await page.inputValue('#edit-service-name'), inst.name);
    assert.ok(await page.locator('#edit-service-port').isDisabled(), 'port locked while running');
    await waitText(dialog, 'Stop instance to edit port');
    await page.fill('#edit-service-name', 'Session cache');
    await shot(page, 'dialog-edit-running-dark');
    await page.click('#btn-save-service');
    await expectToast(page, 'Settings saved');
    await dialog.waitFor({ state: 'detached' });
    await waitText(row(page, inst.id), 'Session cache');
    inst = await current();
    assert.equal(inst.name, 'Session cache');
  });

  await t.test('delete with confirmation stops the server and leaves the empty state', async () => {
    await page.click(`#btn-delete-${inst.id}`);
    const dialog = page.locator('#deleteConfirm');
    await waitText(dialog, `Delete Session cache on port ${inst.port}?`);
    await dialog.locator('#delete-running-warning').waitFor();
    await waitText(dialog, inst.data_dir);
    await shot(page, 'dialog-delete-running-dark');
    await page.click('#btn-confirm-delete-instance');
    await expectToast(page, 'Session cache deleted');
    await page.locator('#btn-quick-add-redis').waitFor();
    assert.deepEqual(await suite.serve.list(), []);
    await until(() => !processAlive(inst.pid), 'the server process to end', 10000);
    assert.ok(!existsSync(inst.data_dir), 'the instance folder is removed');
  });

  await t.test('about dialog: on the latest version', async () => {
    await page.click('#btn-about');
    const dialog = page.locator('#dialog-about');
    await waitText(dialog.locator('#about-version'), `Version ${await suite.serve.call('GetAppVersion')}`);
    await waitText(dialog.locator('#about-latest'), "You're on the latest version");
    // The suite's serve reads its manifest from KELVARION_MANIFEST_URL: the field shows that
    // address, not "Default", and cannot be changed here.
    await until(async () => (await page.inputValue('#mirror-url')) === suite.release.url, 'the override');
    assert.equal(await page.locator('#mirror-url').getAttribute('readonly'), '');
    assert.ok(await page.locator('#btn-mirror-save').isDisabled());
    await waitText(dialog.locator('#mirror-override'), /^Set by KELVARION_MANIFEST_URL/);
    await shot(page, 'dialog-about-latest-dark');
    await page.click('#btn-about-close');
    await dialog.waitFor({ state: 'detached' });
  });

  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test('SIGTERM stops the running instances and exits 0', { timeout: 60000, skip: suite.skip }, async () => {
  const created = await suite.serve.call('CreateInstance', { name: 'last', engine: 'redis', version: '', port: 0 });
  await until(async () => (await suite.serve.list())[0]?.status === 'stopped', 'the instance to be ready');
  await suite.serve.call('StartInstance', created.id);
  const [running] = await suite.serve.list();
  assert.equal(running.status, 'running');
  assert.ok(processAlive(running.pid));

  const { code, signal } = await suite.serve.stop();
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.ok(!processAlive(running.pid), 'the server was stopped before the exit');
});
