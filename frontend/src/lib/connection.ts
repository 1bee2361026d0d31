// Connection values of the connection dialog and the client snippets built from them.
import type { ConnectionDetails, Instance } from '../api/types';
import { presentation } from './engines';

export interface ConnectionValues {
  host: string;
  port: number;
  user: string;
  database: string;
  uri: string;
}

// The application's answer where it has a value, the engine's defaults where not.
export function connectionValues(
  instance: Pick<Instance, 'engine' | 'port'>,
  details?: Partial<ConnectionDetails> | null,
): ConnectionValues {
  const engine = presentation(instance.engine);
  const host = details?.host || '127.0.0.1';
  const port = details?.port || instance.port;
  const user = details?.user || engine.user;
  const database = details?.database || engine.database;
  const uri = details?.uri || `${engine.scheme}://${user ? `${user}@` : ''}${host}:${port}/${database}`;
  return { host, port, user, database, uri };
}

export const SNIPPET_TABS = ['cli', 'env', 'node', 'python', 'go'] as const;
export type SnippetTab = (typeof SNIPPET_TABS)[number];

const family = (engine: string) => presentation(engine).family;

const lines = (...parts: string[]) => parts.join('\n');

// The snippet text of one tab for one engine.
export function snippet(engine: string, tab: SnippetTab, v: ConnectionValues): string {
  const { host, port, user, database, uri } = v;
  const f = family(engine);
  switch (tab) {
    case 'cli':
      if (f === 'postgres') return `psql -h ${host} -p ${port} -U ${user} -d ${database}`;
      if (f === 'redis') return `redis-cli -h ${host} -p ${port}`;
      return `mysql -h ${host} -P ${port} -u ${user} -D ${database}`;
    case 'env':
      if (f === 'postgres') {
        // The plain URL first: psql and the drivers refuse Prisma's "?schema=" parameter,
        // while Prisma takes the plain URL as well.
        return lines(
          '# .env',
          '# Plain URL: psql, psycopg, pgx and Prisma accept it',
          `DATABASE_URL="${uri}"`,
          `DIRECT_URL="${uri}"`,
          '',
          '# Prisma-style URL (Prisma only; psql refuses "?schema="):',
          `# DATABASE_URL="${uri}?schema=public"`,
        );
      }
      if (f === 'redis') {
        return lines('# .env', `REDIS_URL="${uri}"`, `REDIS_HOST="${host}"`, `REDIS_PORT="${port}"`);
      }
      return lines('# .env', `DATABASE_URL="${uri}"`);
    case 'node':
      if (f === 'postgres') {
        return lines(
          '// Node.js (pg)',
          "import { Pool } from 'pg';",
          '',
          'const pool = new Pool({',
          `  host: '${host}',`,
          `  port: ${port},`,
          `  user: '${user}',`,
          `  database: '${database}',`,
          '});',
          '',
          'const client = await pool.connect();',
        );
      }
      if (f === 'redis') {
        return lines(
          '// Node.js (ioredis)',
          "import Redis from 'ioredis';",
          '',
          `const redis = new Redis('${uri}');`,
          '',
          "await redis.set('kelvarion', 'rocks');",
          "console.log(await redis.get('kelvarion'));",
        );
      }
      return lines(
        '// Node.js (mysql2/promise)',
        "import mysql from 'mysql2/promise';",
        '',
        'const connection = await mysql.createConnection({',
        `  host: '${host}',`,
        `  port: ${port},`,
        `  user: '${user}',`,
        `  database: '${database}',`,
        '});',
      );
    case 'python':
      if (f === 'postgres') {
        return lines(
          '# Python (psycopg2 / SQLAlchemy)',
          'import psycopg2',
          '',
          'conn = psycopg2.connect(',
          `    host="${host}",`,
          `    port=${port},`,
          `    user="${user}",`,
          `    dbname="${database}",`,
          ')',
          '',
          `# SQLAlchemy URL: "${uri}"`,
        );
      }
      if (f === 'redis') {
        return lines(
          '# Python (redis-py)',
          'import redis',
          '',
          `r = redis.Redis.from_url("${uri}")`,
          '',
          'r.set("greeting", "hello from python")',
        );
      }
      return lines(
        '# Python (PyMySQL)',
        'import pymysql',
        '',
        'conn = pymysql.connect(',
        `    host="${host}",`,
        `    port=${port},`,
        `    user="${user}",`,
        `    db="${database}",`,
        ')',
      );
    case 'go':
      if (f === 'postgres') {
        return lines(
          '// Go (pgx/v5)',
          'package main',
          '',
          'import (',
          '\t"context"',
          '\t"github.com/jackc/pgx/v5"',
          ')',
          '',
          'func main() {',
          `\tconn, err := pgx.Connect(context.Background(), "${uri}")`,
          '\tif err != nil {',
          '\t\tpanic(err)',
          '\t}',
          '\tdefer conn.Close(context.Background())',
          '}',
        );
      }
      if (f === 'redis') {
        return lines(
          '// Go (go-redis/v9)',
          'package main',
          '',
          'import "github.com/redis/go-redis/v9"',
          '',
          'func main() {',
          '\trdb := redis.NewClient(&redis.Options{',
          `\t\tAddr: "${host}:${port}",`,
          '\t})',
          '\tdefer rdb.Close()',
          '}',
        );
      }
      return lines(
        '// Go (go-sql-driver/mysql)',
        'package main',
        '',
        'import (',
        '\t"database/sql"',
        '\t_ "github.com/go-sql-driver/mysql"',
        ')',
        '',
        'func main() {',
        `\tdb, err := sql.Open("mysql", "${user}@tcp(${host}:${port})/${database}")`,
        '\tif err != nil {',
        '\t\tpanic(err)',
        '\t}',
        '\tdefer db.Close()',
        '}',
      );
  }
}

// The lines a user runs in a terminal of the serving machine to get the engine's tools
// and the connection in the environment ("Copy shell setup" in a browser). `binFolder` is
// "" when the engine is not downloaded yet.
export function shellSetup(engine: string, binFolder: string, v: ConnectionValues): string {
  const out: string[] = [];
  const quote = (s: string) => `'${s.replace(/'/g, `'\\''`)}'`;
  if (binFolder) out.push(`export PATH=${quote(binFolder)}:"$PATH"`);
  switch (family(engine)) {
    case 'postgres':
      out.push(`export PGHOST=${v.host} PGPORT=${v.port} PGUSER=${quote(v.user)} PGDATABASE=${quote(v.database)}`);
      out.push(`export DATABASE_URL=${quote(v.uri)}`);
      break;
    case 'redis':
      out.push(`export REDIS_URL=${quote(v.uri)}`);
      break;
    default:
      out.push(`export MYSQL_HOST=${v.host} MYSQL_TCP_PORT=${v.port}`);
      out.push(`export DATABASE_URL=${quote(v.uri)}`);
  }
  return lines(...out);
}
