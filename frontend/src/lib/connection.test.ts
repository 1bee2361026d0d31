import { describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { connectionValues, shellSetup, SNIPPET_TABS, snippet } from './connection';

const pg = connectionValues({ engine: 'postgresql', port: 5432 }, null);
const redis = connectionValues({ engine: 'redis', port: 6379 }, { host: '127.0.0.1', port: 6379, user: '', database: '0', uri: 'redis://127.0.0.1:6379' });
const mysql = connectionValues({ engine: 'mysql', port: 3306 }, null);
const maria = connectionValues({ engine: 'mariadb', port: 3307 }, null);

describe('cli and env snippets', () => {
  it.each([
    ['postgresql', 'cli', pg, 'psql -h 127.0.0.1 -p 5432 -U postgres -d postgres'],
    ['redis', 'cli', redis, 'redis-cli -h 127.0.0.1 -p 6379'],
    ['mysql', 'cli', mysql, 'mysql -h 127.0.0.1 -P 3306 -u root -D mysql'],
    ['mariadb', 'cli', maria, 'mysql -h 127.0.0.1 -P 3307 -u root -D mysql'],
    [
      'postgresql',
      'env',
      pg,
      [
        '# .env',
        '# Plain URL: psql, psycopg, pgx and Prisma accept it',
        'DATABASE_URL="postgresql://postgres@127.0.0.1:5432/postgres"',
        'DIRECT_URL="postgresql://postgres@127.0.0.1:5432/postgres"',
        '',
        '# Prisma-style URL (Prisma only; psql refuses "?schema="):',
        '# DATABASE_URL="postgresql://postgres@127.0.0.1:5432/postgres?schema=public"',
      ].join('\n'),
    ],
    [
      'redis',
      'env',
      redis,
      '# .env\nREDIS_URL="redis://127.0.0.1:6379"\nREDIS_HOST="127.0.0.1"\nREDIS_PORT="6379"',
    ],
    ['mariadb', 'env', maria, '# .env\nDATABASE_URL="mysql://root@127.0.0.1:3307/mysql"'],
  ] as const)('%s %s', (engine, tab, values, want) => {
    expect(snippet(engine, tab, values)).toBe(want);
  });
});

describe('code snippets', () => {
  it.each([
    ['postgresql', 'node', pg, '// Node.js (pg)', ["import { Pool } from 'pg';", '  port: 5432,', "  database: 'postgres',"], 'const client = await pool.connect();'],
    ['redis', 'node', redis, '// Node.js (ioredis)', ["const redis = new Redis('redis://127.0.0.1:6379');", "await redis.set('kelvarion', 'rocks');"], "console.log(await redis.get('kelvarion'));"],
    ['mysql', 'node', mysql, '// Node.js (mysql2/promise)', ["import mysql from 'mysql2/promise';", 'const connection = await mysql.createConnection({', '  port: 3306,'], '});'],
    ['postgresql', 'python', pg, '# Python (psycopg2 / SQLAlchemy)', ['import psycopg2', '    port=5432,', '    dbname="postgres",'], '# SQLAlchemy URL: "postgresql://postgres@127.0.0.1:5432/postgres"'],
    ['redis', 'python', redis, '# Python (redis-py)', ['import redis', 'r = redis.Redis.from_url("redis://127.0.0.1:6379")'], 'r.set("greeting", "hello from python")'],
    ['mariadb', 'python', maria, '# Python (PyMySQL)', ['import pymysql', '    port=3307,', '    db="mysql",'], ')'],
    ['postgresql', 'go', pg, '// Go (pgx/v5)', ['\t"github.com/jackc/pgx/v5"', '\tconn, err := pgx.Connect(context.Background(), "postgresql://postgres@127.0.0.1:5432/postgres")'], '}'],
    ['redis', 'go', redis, '// Go (go-redis/v9)', ['import "github.com/redis/go-redis/v9"', '\t\tAddr: "127.0.0.1:6379",'], '}'],
    ['mysql', 'go', mysql, '// Go (go-sql-driver/mysql)', ['\tdb, err := sql.Open("mysql", "root@tcp(127.0.0.1:3306)/mysql")'], '}'],
  ] as const)('%s %s', (engine, tab, values, first, contains, last) => {
    const lines = snippet(engine, tab, values).split('\n');
    expect(lines[0]).toBe(first);
    expect(lines.at(-1)).toBe(last);
    for (const line of contains) expect(lines).toContain(line);
  });

  const indent: Record<string, RegExp> = { node: /^( {2})*\S/, python: /^( {4})*\S/, go: /^\t*\S/ };
  for (const engine of ['postgresql', 'redis', 'mysql']) {
    for (const tab of ['node', 'python', 'go'] as const) {
      it(`${engine} ${tab} is indented the language's way, in parts separated by one blank line`, () => {
        const text = snippet(engine, tab, connectionValues({ engine, port: 1234 }, null));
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
    const text = shellSetup('postgresql', "/data/it's here/bin", pg);
    expect(text).toBe(
      [
        `export PATH='/data/it'\\''s here/bin':"$PATH"`,
        "export PGHOST=127.0.0.1 PGPORT=5432 PGUSER='postgres' PGDATABASE='postgres'",
        "export DATABASE_URL='postgresql://postgres@127.0.0.1:5432/postgres'",
      ].join('\n'),
    );
    // what a shell makes of it
    const env = execFileSync('/bin/sh', ['-c', `${text}\nprintf '%s\\n' "\${PATH%%:*}" "$DATABASE_URL"`], {
      encoding: 'utf8',
      env: { PATH: '/usr/bin:/bin' },
    });
    expect(env).toBe("/data/it's here/bin\npostgresql://postgres@127.0.0.1:5432/postgres\n");
  });

  it('leaves PATH alone while the engine is not downloaded', () => {
    expect(shellSetup('redis', '', redis)).toBe("export REDIS_URL='redis://127.0.0.1:6379'");
  });
});
