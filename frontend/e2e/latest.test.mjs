// What a version asked for means: "latest" (or none) is the newest version offered, installed
// or downloadable, and a major alone the newest of its series, on the command line as in
// the application; the quick card still takes an installed engine (no download) and says so.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { waitText } from './support/page.mjs';
import { runProgram, until } from './support/serve.mjs';
import { e2eSuite } from './support/suite.mjs';

const suite = e2eSuite({ serve: false });

test('"latest", a major alone, and the quick card', { timeout: 300000, skip: suite.skip }, async (t) => {
  // An installed PostgreSQL 15.18: only its --version is ever run here.
  const system = mkdtempSync(join(tmpdir(), 'kelvarion-system-'));
  const bin = join(system, 'usr/lib/postgresql/15/bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'postgres'), "#!/bin/sh\necho 'postgres (PostgreSQL) 15.18'\n");
  chmodSync(join(bin, 'postgres'), 0o755);
  t.after(() => rmSync(system, { recursive: true, force: true }));
  const serve = await suite.startServe({ env: { KELVARION_SYSTEM_ROOT: system } });
  const offered = suite.release.engineVersions('postgresql');
  await until(
    async () => (await serve.call('AvailableVersions', 'postgresql'))[0] === 'system-15.18',
    'the installed PostgreSQL offered first',
  );

  await t.test('the quick card names what a click takes', async () => {
    const page = await suite.open();
    await waitText(page.locator('#quick-add-version-postgresql'), '15.18 (installed)');
    await waitText(page.locator('#quick-add-version-redis'), suite.release.engineVersions('redis')[0]);
    await page.close();
  });

  await t.test('"latest" and no version are the newest offered, not the installed one', async () => {
    const newest = offered[0]; // the mirror lists newest first
    for (const version of ['latest', '']) {
      const created = await serve.call('CreateInstance', { name: '', engine: 'postgresql', version, port: 0 });
      assert.equal(created.version, newest, `"${version}"`);
      await serve.call('DeleteInstance', created.id);
    }
  });

  await t.test('the command line takes a major alone', async () => {
    const major = offered[1].split('.')[0];
    const run = await runProgram(suite.bin, ['new', `postgresql@${major}`, '--name', 'by-major', '--json'], {
      env: {
        ...process.env,
        PATH: `${dirname(suite.bin)}:${process.env.PATH}`,
        KELVARION_DATA_DIR: serve.dirs.data,
        KELVARION_MANIFEST_URL: suite.release.url,
        KELVARION_SYSTEM_ROOT: system,
      },
    });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(JSON.parse(run.stdout).version, offered[1]);
    const refused = await runProgram(suite.bin, ['new', 'postgresql@13'], {
      env: { ...process.env, KELVARION_DATA_DIR: serve.dirs.data },
    });
    assert.equal(refused.status, 1);
    assert.match(refused.stderr, /^Error: postgresql has no version "13" \(available: system-15\.18, /);
  });
});
