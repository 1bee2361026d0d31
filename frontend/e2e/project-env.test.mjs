// `kelvarion up` of the README's project file (a PostgreSQL and a Redis) beside a running
// serve: under `eval` its variables take psql to the PostgreSQL and redis-cli to the Redis,
// and the page shows the instances the command made.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { row, waitAttr } from './support/page.mjs';
import { runProgram } from './support/serve.mjs';
import { e2eSuite } from './support/suite.mjs';

const suite = e2eSuite();

// A port on 127.0.0.1 that nothing listens on now.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Runs the clients of the engine folders: the variables alone say where to connect.
const SCRIPT = `set -e
cd "$1"
eval "$(kelvarion up)"
pg="$KELVARION_DATA_DIR/engines/postgresql-16.4"
LD_LIBRARY_PATH="$pg/lib" "$pg/bin/psql" "$DATABASE_URL" -tAc 'select 40 + 2'
for r in "$KELVARION_DATA_DIR"/engines/redis-*; do :; done
LD_LIBRARY_PATH="$r/lib" "$r/bin/redis-cli" -u "$REDIS_URL" ping
printf '%s\\n' "$APP_DB_URL" "$APP_CACHE_URL"
`;

test('eval of up connects psql with DATABASE_URL and redis-cli with REDIS_URL', { timeout: 300000, skip: suite.skip }, async () => {
  const { serve } = suite;
  const page = await suite.open();
  const dir = join(serve.root, 'project');
  mkdirSync(dir);
  // The README's file, with a port that is free here.
  const port = await freePort();
  writeFileSync(
    join(dir, 'kelvarion.json'),
    JSON.stringify({
      instances: [
        { name: 'app-db', engine: 'postgresql', version: '16.4', port },
        { name: 'app-cache', engine: 'redis', version: 'latest' },
      ],
    }),
  );
  const ran = await runProgram('bash', ['-c', SCRIPT, '_', dir], {
    env: {
      ...process.env,
      PATH: `${dirname(suite.bin)}:${process.env.PATH}`,
      KELVARION_DATA_DIR: serve.dirs.data,
      KELVARION_MANIFEST_URL: suite.release.url,
      KELVARION_SYSTEM_ROOT: serve.dirs.system,
    },
  });
  assert.equal(ran.status, 0, ran.stderr);
  const list = await serve.list();
  const db = list.find((i) => i.name === 'app-db');
  const cache = list.find((i) => i.name === 'app-cache');
  // The prefixed URIs are the instances' own, password included.
  const dbURI = (await serve.call('ConnectionDetails', db.id)).uri;
  const cacheURI = (await serve.call('ConnectionDetails', cache.id)).uri;
  assert.match(dbURI, new RegExp(`^postgresql://postgres:[^@]+@127\\.0\\.0\\.1:${port}/postgres$`));
  assert.match(cacheURI, new RegExp(`^redis://default:[^@]+@127\\.0\\.0\\.1:${cache.port}$`));
  assert.deepEqual(ran.stdout.split('\n'), ['42', 'PONG', dbURI, cacheURI, '']);
  // The command went through serve's socket: the page shows its instances at once.
  await waitAttr(row(page, db.id), 'data-status', 'running');
  await waitAttr(row(page, cache.id), 'data-status', 'running');
});
