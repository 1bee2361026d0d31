// The new-instance dialog against `kelvarion serve`: the application's suggestions, the
// live port check with ports that are really taken, the page's validation, and a creation.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { after, before, test } from 'node:test';
import { row, shot, expectToast, waitAttr, waitText } from './support/page.mjs';
import { until } from './support/serve.mjs';
import { e2eSuite } from './support/suite.mjs';

const suite = e2eSuite();
let squatter; // a listener that holds a port, as another program would

before(async () => {
  if (suite.skip) return;
  squatter = createServer();
  await new Promise((resolve) => squatter.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  await new Promise((resolve) => (squatter ? squatter.close(resolve) : resolve()));
});

const LABELS = { postgresql: 'PostgreSQL', mysql: 'MySQL', mariadb: 'MariaDB', redis: 'Redis' };

// The dialog shows the application's versions, name and port for `engine`.
async function expectFilledFor(page, engine) {
  const versions = await suite.serve.call('AvailableVersions', engine);
  const name = await suite.serve.call('SuggestName', engine, versions[0] ?? 'latest');
  const port = await suite.serve.call('SuggestPort', engine);
  await waitAttr(page.locator(`#engine-tile-${engine}`), 'aria-pressed', 'true');
  await until(
    async () =>
      JSON.stringify(await page.locator('#new-service-version option').allTextContents()) ===
      JSON.stringify(versions.map((v) => `${LABELS[engine]} ${v}`)),
    `the ${engine} versions`,
    10000,
  );
  await until(async () => (await page.inputValue('#new-service-name')) === name, `name ${name}`, 10000);
  await until(async () => (await page.inputValue('#new-service-port')) === String(port), `port ${port}`, 10000);
  await waitText(page.locator('#port-state'), 'free');
  return { versions, name, port };
}

const createButton = (page) => page.locator('#btn-confirm-create-service');

test('the new-instance dialog', { timeout: 120000, skip: suite.skip }, async (t) => {
  const page = await suite.open({ theme: 'light' });
  const dialog = page.locator('#dialog-new-service');
  await page.click('#btn-empty-configure-custom');
  await dialog.waitFor();

  await t.test('opens with the first PostgreSQL version, its name and port', async () => {
    const { versions } = await expectFilledFor(page, 'postgresql');
    assert.deepEqual(versions, suite.release.engineVersions('postgresql'));
    await shot(page, 'dialog-new-light');
  });

  await t.test('choosing a version renames', async () => {
    const second = suite.release.engineVersions('postgresql')[1];
    await page.selectOption('#new-service-version', second);
    const name = await suite.serve.call('SuggestName', 'postgresql', second);
    await until(async () => (await page.inputValue('#new-service-name')) === name, `name ${name}`, 10000);
  });

  await t.test('a typed name is kept when a version is chosen, and after emptying it is suggested again', async () => {
    await page.fill('#new-service-name', 'orders-db');
    const [first, second] = suite.release.engineVersions('postgresql');
    await page.selectOption('#new-service-version', first);
    await page.selectOption('#new-service-version', second);
    await new Promise((r) => setTimeout(r, 700)); // a suggestion would have come by now
    assert.equal(await page.inputValue('#new-service-name'), 'orders-db');
    await page.fill('#new-service-name', '');
    await page.selectOption('#new-service-version', first);
    const name = await suite.serve.call('SuggestName', 'postgresql', first);
    await until(async () => (await page.inputValue('#new-service-name')) === name, `name ${name}`, 10000);
  });

  await t.test('switching the engine refills versions, name and port', async () => {
    await page.click('#engine-tile-redis');
    await expectFilledFor(page, 'redis');
    await page.click('#engine-tile-mariadb');
    await expectFilledFor(page, 'mariadb');
    await page.click('#engine-tile-redis');
    await expectFilledFor(page, 'redis');
  });

  await t.test('a port another program holds is "in use" and Create is disabled', async () => {
    const taken = squatter.address().port;
    await page.fill('#new-service-port', String(taken));
    await waitText(page.locator('#port-state'), 'in use');
    assert.ok(await createButton(page).isDisabled());
    await shot(page, 'dialog-new-port-in-use-light');
    // one click takes the next free port above it, as the application answers it
    const next = await suite.serve.call('NextFreePort', taken, '');
    assert.ok(next > taken);
    await waitText(dialog.locator('[data-port-next]'), `Use ${next}`);
    await dialog.locator('[data-port-next]').click();
    await waitText(page.locator('#port-state'), 'free');
    assert.equal(await page.inputValue('#new-service-port'), String(next));
    assert.ok(await createButton(page).isEnabled());
    await page.fill('#new-service-port', '65535');
    await waitText(page.locator('#port-state'), 'free');
    assert.ok(await createButton(page).isEnabled());
  });

  await t.test('port 80 is refused', async () => {
    // Outside 1024–65535: the range message at once, not "in use".
    await page.fill('#new-service-port', '80');
    await waitText(dialog.locator('[data-port-range]'), 'Please enter a valid port number between 1024 and 65535');
    assert.equal(await page.locator('#port-state').count(), 0);
    assert.ok(await createButton(page).isDisabled());
    // Submitted before that check answers, the page's own range check refuses it.
    await page.fill('#new-service-port', '65535');
    await waitText(page.locator('#port-state'), 'free');
    await page.evaluate(async () => {
      const input = document.querySelector('#new-service-port');
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      set.call(input, '80');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((r) => setTimeout(r, 0)); // the page renders with port 80
      input.form.requestSubmit();
    });
    await waitText(dialog.getByRole('alert'), 'Please enter a valid port number between 1024 and 65535');
    await expectToast(page, 'Please enter a valid port number between 1024 and 65535');
    await shot(page, 'dialog-new-invalid-port-light');
    assert.deepEqual(await suite.serve.list(), []);
  });

  await t.test('a name of blanks is refused', async () => {
    await page.fill('#new-service-port', '65535');
    await waitText(page.locator('#port-state'), 'free');
    await page.fill('#new-service-name', '   ');
    await createButton(page).click();
    await waitText(dialog.getByRole('alert'), 'Please provide an instance name');
    await expectToast(page, 'Please provide an instance name');
    assert.deepEqual(await suite.serve.list(), []);
  });

  await t.test('closing keeps the engine for the next opening', async () => {
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.click('#btn-empty-configure-custom');
    await dialog.waitFor();
    await expectFilledFor(page, 'redis');
  });

  let created;
  await t.test('Create makes the instance with the chosen values', async () => {
    // "Start after creating" is on at first; turned off here, and remembered below.
    assert.ok(await page.locator('#new-service-start').isChecked());
    await page.locator('#new-service-start').uncheck();
    const port = await suite.serve.call('SuggestPort', 'redis');
    await page.fill('#new-service-name', '  Job queue  ');
    await page.fill('#new-service-port', String(port));
    await waitText(page.locator('#port-state'), 'free');
    await createButton(page).click();
    await expectToast(page, 'Instance created');
    await dialog.waitFor({ state: 'detached' });
    [created] = await suite.serve.list();
    assert.equal(created.name, 'Job queue');
    assert.equal(created.engine, 'redis');
    assert.equal(created.version, suite.release.engineVersions('redis')[0]);
    assert.equal(created.port, port);
    await waitText(row(page, created.id), 'Job queue');
    await waitAttr(row(page, created.id), 'data-status', 'stopped');
  });

  await t.test('"Start after creating" is remembered, and when on, the new instance runs', async () => {
    await page.reload();
    await page.click('#btn-add-service-toolbar');
    await page.click('#btn-add-menu-custom');
    await dialog.waitFor();
    assert.equal(await page.locator('#new-service-start').isChecked(), false);
    await page.locator('#new-service-start').check();
    await page.click('#engine-tile-redis'); // a reloaded page starts on the first engine again
    await expectFilledFor(page, 'redis');
    await createButton(page).click();
    await expectToast(page, 'Instance created');
    await dialog.waitFor({ state: 'detached' });
    const started = (await suite.serve.list()).find((i) => i.id !== created.id);
    await waitAttr(row(page, started.id), 'data-status', 'running');
    await suite.serve.call('StopInstance', started.id);
    await suite.serve.call('DeleteInstance', started.id);
    // Deleted behind the page's back: read afresh, the list no longer has its port, which is
    // free to be suggested again.
    await page.reload();
    await row(page, started.id).waitFor({ state: 'detached' });
  });

  await t.test('the port of an existing instance is "in use"; the suggestion skips it', async () => {
    await page.click('#btn-add-service-toolbar');
    await page.click('#btn-add-menu-custom');
    await dialog.waitFor();
    await page.click('#engine-tile-redis'); // the page was reloaded above
    const { port } = await expectFilledFor(page, 'redis');
    assert.notEqual(port, created.port);
    await page.fill('#new-service-port', String(created.port));
    await waitText(page.locator('#port-state'), 'in use');
    assert.ok(await createButton(page).isDisabled());
    await page.click('#engine-tile-postgresql');
    await expectFilledFor(page, 'postgresql');
    await page.keyboard.press('Escape');
  });

  assert.deepEqual(page.pageErrors, []);
  await page.close();
});
