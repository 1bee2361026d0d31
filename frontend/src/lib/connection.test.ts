import { describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseEnv } from 'node:util';
import type { ConnectionDetails } from '../api/types';
import {
  connectionValues,
  dialogTexts,
  masked,
  maskURI,
  MASK,
  shellSetup,
  SNIPPET_TABS,
  snippet,
  withPort,
  type ConnectionValues,
} from './connection';

// The application's answers: the password raw, and percent-encoded in the URI.
function answer(engine: string, port: number, password: string, encoded: string): ConnectionValues {
  const details: Record<string, ConnectionDetails> = {
    postgresql: { host: '127.0.0.1', port, user: 'postgres', password, database: 'postgres', uri: `postgresql://postgres:${encoded}@127.0.0.1:${port}/postgres` },
    redis: { host: '127.0.0.1', port, user: '', password, database: '0', uri: `redis://:${encoded}@127.0.0.1:${port}` },
    mysql: { host: '127.0.0.1', port, user: 'root', password, database: 'mysql', uri: `mysql://root:${encoded}@127.0.0.1:${port}/mysql` },
  };
  return connectionValues({ engine, port }, details[engine === 'mariadb' ? 'mysql' : engine]);
}

// A generated password needs no quoting anywhere.
const PW = 'Zk3-x_9q';
const pg = answer('postgresql', 5432, PW, PW);
const redis = answer('redis', 6379, PW, PW);
const mysql = answer('mysql', 3306, PW, PW);
const maria = answer('mariadb', 3307, PW, PW);

// One a user chose, with what every quoting has to deal with; the application escapes all
// but the unreserved characters in the URI.
const HARD = `a'b"c$d\\e@f:g/h%i\`j#k`;
const HARD_ENCODED = 'a%27b%22c%24d%5Ce%40f%3Ag%2Fh%25i%60j%23k';

describe('connectionValues', () => {
  it('takes the application answer', () => {
    expect(pg).toEqual({
      host: '127.0.0.1',
      port: 5432,
      user: 'postgres',
      password: PW,
      database: 'postgres',
      uri: `postgresql://postgres:${PW}@127.0.0.1:5432/postgres`,
    });
  });

  it.each([
    ['postgresql', 5432, 'postgres', 'postgres'],
    ['mysql', 3306, 'root', 'mysql'],
    ['mariadb', 3307, 'root', 'mysql'],
    ['redis', 6379, '', '0'],
  ])('falls back to the parts %s has by default, never to a URI of its own', (engine, port, user, database) => {
    expect(connectionValues({ engine, port }, null)).toEqual({ host: '127.0.0.1', port, user, password: '', database, uri: '' });
    const partial = connectionValues({ engine, port }, { host: '', port: 0, user: '', database: '', uri: '' });
    expect(partial).toMatchObject({ host: '127.0.0.1', port, user, database, uri: '' });
  });
});

describe('masking', () => {
  it.each([
    ['postgresql://postgres:Zk3-x_9q@127.0.0.1:5432/postgres', `postgresql://postgres:${MASK}@127.0.0.1:5432/postgres`],
    [`redis://:${HARD_ENCODED}@127.0.0.1:6379`, `redis://:${MASK}@127.0.0.1:6379`],
    [`mysql://root:${HARD_ENCODED}@127.0.0.1:3306/mysql`, `mysql://root:${MASK}@127.0.0.1:3306/mysql`],
    // nothing to hide
    ['postgresql://postgres@127.0.0.1:5432/postgres', 'postgresql://postgres@127.0.0.1:5432/postgres'],
    ['redis://127.0.0.1:6379', 'redis://127.0.0.1:6379'],
    ['redis://127.0.0.1:6379/0', 'redis://127.0.0.1:6379/0'],
    ['', ''],
  ])('maskURI(%s)', (uri, want) => {
    expect(maskURI(uri)).toBe(want);
  });

  it('hides the password in every snippet shown, which the copied one holds', () => {
    for (const engine of ['postgresql', 'redis', 'mysql', 'mariadb']) {
      const v = answer(engine, 4000, HARD, HARD_ENCODED);
      for (const tab of SNIPPET_TABS) {
        const full = snippet(engine, tab, v);
        const shown = snippet(engine, tab, masked(v));
        const where = `${engine} ${tab}`;
        expect(full, where).not.toContain(MASK);
        expect(shown, where).toContain(MASK);
        for (const secret of [HARD_ENCODED, 'c$d', 'e@f', 'f:g']) expect(shown, where).not.toContain(secret);
      }
      const setup = shellSetup(engine, '/e/bin', masked(v));
      expect(setup).toContain(MASK);
      expect(setup).not.toContain('e@f');
    }
  });

  it.each([
    [false, MASK, `redis://:${MASK}@127.0.0.1:4000`, `REDISCLI_AUTH=${MASK} redis-cli -h 127.0.0.1 -p 4000`],
    [true, HARD, `redis://:${HARD_ENCODED}@127.0.0.1:4000`, `REDISCLI_AUTH='a'\\''b"c$d\\e@f:g/h%i\`j#k' redis-cli -h 127.0.0.1 -p 4000`],
  ])('the dialog with Show pressed %s shows %s, and copies in full either way', (reveal, password, uri, cli) => {
    const v = answer('redis', 4000, HARD, HARD_ENCODED);
    const texts = dialogTexts('redis', 'cli', v, reveal);
    expect(texts.shown).toEqual({ password, uri, snippet: cli });
    expect(texts.copied).toEqual({
      password: HARD,
      uri: v.uri,
      snippet: `REDISCLI_AUTH='a'\\''b"c$d\\e@f:g/h%i\`j#k' redis-cli -h 127.0.0.1 -p 4000`,
    });
  });

  it('leaves an instance without a password as it is', () => {
    const v = connectionValues({ engine: 'redis', port: 6379 }, { host: '127.0.0.1', port: 6379, user: '', password: '', database: '0', uri: 'redis://127.0.0.1:6379' });
    expect(masked(v)).toEqual(v);
  });
});

describe('withPort', () => {
  it.each([
    [`postgresql://postgres:${HARD_ENCODED}@127.0.0.1:5432/postgres`, 6000, `postgresql://postgres:${HARD_ENCODED}@127.0.0.1:6000/postgres`],
    [`redis://:${HARD_ENCODED}@127.0.0.1:6379`, 6380, `redis://:${HARD_ENCODED}@127.0.0.1:6380`],
    [`redis://:${MASK}@127.0.0.1:6379`, 6380, `redis://:${MASK}@127.0.0.1:6380`],
    ['mysql://root@127.0.0.1:3306/mysql', 3306, 'mysql://root@127.0.0.1:3306/mysql'],
  ])('%s on %i', (uri, port, want) => {
    expect(withPort(uri, port)).toBe(want);
  });
});

describe('cli and env snippets', () => {
  it.each([
    ['postgresql', 'cli', pg, `PGPASSWORD=${PW} psql -h 127.0.0.1 -p 5432 -U postgres -d postgres`],
    ['redis', 'cli', redis, `REDISCLI_AUTH=${PW} redis-cli -h 127.0.0.1 -p 6379`],
    ['mysql', 'cli', mysql, `MYSQL_PWD=${PW} mysql -h 127.0.0.1 -P 3306 -u root -D mysql`],
    ['mariadb', 'cli', maria, `MYSQL_PWD=${PW} mysql -h 127.0.0.1 -P 3307 -u root -D mysql`],
    ['mariadb', 'cli', masked(maria), `MYSQL_PWD=${MASK} mysql -h 127.0.0.1 -P 3307 -u root -D mysql`],
    [
      'postgresql',
      'env',
      pg,
      [
        '# .env',
        '# Plain URL: psql, psycopg, pgx and Prisma accept it',
        `DATABASE_URL="postgresql://postgres:${PW}@127.0.0.1:5432/postgres"`,
        `DIRECT_URL="postgresql://postgres:${PW}@127.0.0.1:5432/postgres"`,
        '',
        '# Prisma-style URL (Prisma only; psql refuses "?schema="):',
        `# DATABASE_URL="postgresql://postgres:${PW}@127.0.0.1:5432/postgres?schema=public"`,
      ].join('\n'),
    ],
    [
      'redis',
      'env',
      redis,
      `# .env\nREDIS_URL="redis://:${PW}@127.0.0.1:6379"\nREDIS_HOST="127.0.0.1"\nREDIS_PORT="6379"\nREDIS_PASSWORD="${PW}"`,
    ],
    ['mariadb', 'env', maria, `# .env\nDATABASE_URL="mysql://root:${PW}@127.0.0.1:3307/mysql"`],
  ] as const)('%s %s', (engine, tab, values, want) => {
    expect(snippet(engine, tab, values)).toBe(want);
  });

  it.each([
    ['postgresql', 'PGPASSWORD', 'psql'],
    ['redis', 'REDISCLI_AUTH', 'redis-cli'],
    ['mysql', 'MYSQL_PWD', 'mysql'],
  ])('the %s client gets the password from %s exactly, as sh reads the line', (engine, variable, client) => {
    const line = snippet(engine, 'cli', answer(engine, 4000, HARD, HARD_ENCODED));
    expect(line.slice(line.indexOf(`${client} `))).not.toContain('e@f'); // never among the arguments
    // a stand-in client that prints what it finds in its environment
    const bin = mkdtempSync(join(tmpdir(), 'snippet-'));
    try {
      writeFileSync(join(bin, client), `#!/bin/sh\nprintf '%s' "$${variable}"\n`, { mode: 0o755 });
      expect(execFileSync('/bin/sh', ['-c', line], { encoding: 'utf8', env: { PATH: bin } })).toBe(HARD);
    } finally {
      rmSync(bin, { recursive: true });
    }
  });

  it.each(['postgresql', 'redis', 'mysql'])('the %s .env file reads back the application URI as it is', (engine) => {
    const v = answer(engine, 4000, HARD, HARD_ENCODED);
    const env = parseEnv(snippet(engine, 'env', v));
    expect(env[engine === 'redis' ? 'REDIS_URL' : 'DATABASE_URL']).toBe(v.uri);
  });

  it.each([
    ['a$b\\c"d', `'a$b\\c"d'`], // not in double quotes: $ expands there, \ escapes
    [`a'b"c$d\\e@f#g`, '`a\'b"c$d\\e@f#g`'],
  ])('a .env value of %s is quoted so that it reads back', (password, quoted) => {
    const text = snippet('redis', 'env', answer('redis', 1, password, 'x'));
    expect(text).toContain(`REDIS_PASSWORD=${quoted}`);
    expect(parseEnv(text).REDIS_PASSWORD).toBe(password);
  });
});

describe('code snippets', () => {
  it.each([
    ['postgresql', 'node', pg, '// Node.js (pg)', ["import { Pool } from 'pg';", '  port: 5432,', `  password: '${PW}',`, "  database: 'postgres',"], 'const client = await pool.connect();'],
    ['redis', 'node', redis, '// Node.js (ioredis)', [`const redis = new Redis('redis://:${PW}@127.0.0.1:6379');`, "await redis.set('kelvarion', 'rocks');"], "console.log(await redis.get('kelvarion'));"],
    ['mysql', 'node', mysql, '// Node.js (mysql2/promise)', ["import mysql from 'mysql2/promise';", 'const connection = await mysql.createConnection({', '  port: 3306,', `  password: '${PW}',`], '});'],
    ['postgresql', 'python', pg, '# Python (psycopg2 / SQLAlchemy)', ['import psycopg2', '    port=5432,', `    password="${PW}",`, '    dbname="postgres",'], `# SQLAlchemy URL: "postgresql://postgres:${PW}@127.0.0.1:5432/postgres"`],
    ['redis', 'python', redis, '# Python (redis-py)', ['import redis', `r = redis.Redis.from_url("redis://:${PW}@127.0.0.1:6379")`], 'r.set("greeting", "hello from python")'],
    ['mariadb', 'python', maria, '# Python (PyMySQL)', ['import pymysql', '    port=3307,', `    password="${PW}",`, '    db="mysql",'], ')'],
    ['postgresql', 'go', pg, '// Go (pgx/v5)', ['\t"github.com/jackc/pgx/v5"', `\tconn, err := pgx.Connect(context.Background(), "postgresql://postgres:${PW}@127.0.0.1:5432/postgres")`], '}'],
    ['redis', 'go', redis, '// Go (go-redis/v9)', ['import "github.com/redis/go-redis/v9"', '\t\tAddr:     "127.0.0.1:6379",', `\t\tPassword: "${PW}",`], '}'],
    ['mysql', 'go', mysql, '// Go (go-sql-driver/mysql)', [`\tdb, err := sql.Open("mysql", "root:${PW}@tcp(127.0.0.1:3306)/mysql")`], '}'],
  ] as const)('%s %s', (engine, tab, values, first, contains, last) => {
    const lines = snippet(engine, tab, values).split('\n');
    expect(lines[0]).toBe(first);
    expect(lines.at(-1)).toBe(last);
    for (const line of contains) expect(lines).toContain(line);
  });

  it('quotes a hard password as a string of the language, and takes the URI as it is', () => {
    const v = answer('postgresql', 4000, HARD, HARD_ENCODED);
    const node = snippet('postgresql', 'node', v).split('\n').find((l) => l.startsWith('  password: '))!;
    expect(new Function(`return {${node}}`)().password).toBe(HARD);
    const python = snippet('postgresql', 'python', v);
    expect(python).toContain(`    password=${JSON.stringify(HARD)},`);
    expect(python).toContain(`# SQLAlchemy URL: "${v.uri}"`);
    const redisNode = snippet('redis', 'node', answer('redis', 4000, HARD, HARD_ENCODED));
    expect(redisNode).toContain(`new Redis('redis://:${HARD_ENCODED}@127.0.0.1:4000')`);
    expect(redisNode).not.toContain('%25' + '27'); // not encoded a second time
  });

  it('has no password line for an instance without one', () => {
    const v = connectionValues({ engine: 'postgresql', port: 5432 }, { host: '127.0.0.1', port: 5432, user: 'postgres', password: '', database: 'postgres', uri: 'postgresql://postgres@127.0.0.1:5432/postgres' });
    expect(snippet('postgresql', 'cli', v)).toBe('psql -h 127.0.0.1 -p 5432 -U postgres -d postgres');
    expect(snippet('postgresql', 'node', v)).not.toContain('password');
    expect(snippet('redis', 'go', { ...v, user: '' })).toContain('\t\tAddr: "127.0.0.1:5432",');
  });

  const indent: Record<string, RegExp> = { node: /^( {2})*\S/, python: /^( {4})*\S/, go: /^\t*\S/ };
  for (const engine of ['postgresql', 'redis', 'mysql']) {
    for (const tab of ['node', 'python', 'go'] as const) {
      it(`${engine} ${tab} is indented the language's way, in parts separated by one blank line`, () => {
        const text = snippet(engine, tab, answer(engine, 1234, PW, PW));
        const lines = text.split('\n');
        for (const line of lines.filter((l) => l !== '')) expect(line).toMatch(indent[tab]);
        expect(text).not.toMatch(/\n\n\n/);
        expect(lines.filter((l) => l === '').length).toBeGreaterThanOrEqual(1);
      });
    }
  }

  it('has a snippet for every tab and engine family', () => {
    for (const engine of ['postgresql', 'redis', 'mysql', 'mariadb']) {
      for (const tab of SNIPPET_TABS) expect(snippet(engine, tab, pg).length).toBeGreaterThan(0);
    }
  });
});

describe('shellSetup', () => {
  it('puts the engine first on PATH and exports the connection, quoted for sh', () => {
    const v = answer('postgresql', 5432, HARD, HARD_ENCODED);
    const text = shellSetup('postgresql', "/data/it's here/bin", v);
    expect(text).toBe(
      [
        `export PATH='/data/it'\\''s here/bin':"$PATH"`,
        `export PGHOST=127.0.0.1 PGPORT=5432 PGUSER='postgres' PGDATABASE='postgres' PGPASSWORD='a'\\''b"c$d\\e@f:g/h%i\`j#k'`,
        `export DATABASE_URL='postgresql://postgres:${HARD_ENCODED}@127.0.0.1:5432/postgres'`,
      ].join('\n'),
    );
    // what a shell makes of it
    const env = execFileSync('/bin/sh', ['-c', `${text}\nprintf '%s\\n' "\${PATH%%:*}" "$PGPASSWORD" "$DATABASE_URL"`], {
      encoding: 'utf8',
      env: { PATH: '/usr/bin:/bin' },
    });
    expect(env).toBe(`/data/it's here/bin\n${HARD}\n${v.uri}\n`);
  });

  it.each([
    ['redis', redis, `export REDIS_URL='redis://:${PW}@127.0.0.1:6379' REDISCLI_AUTH='${PW}'`],
    ['mariadb', maria, `export MYSQL_HOST=127.0.0.1 MYSQL_TCP_PORT=3307 MYSQL_PWD='${PW}'\nexport DATABASE_URL='mysql://root:${PW}@127.0.0.1:3307/mysql'`],
    // before the application has answered: no URI of the page's own making
    ['redis', connectionValues({ engine: 'redis', port: 6379 }, null), ''],
  ] as const)('%s without its engine downloaded leaves PATH alone', (engine, v, want) => {
    expect(shellSetup(engine, '', v)).toBe(want);
  });
});
