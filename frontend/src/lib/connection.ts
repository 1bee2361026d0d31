// Connection values of the connection dialog and the client snippets built from them.
//
// The connection URI is always the application's own (ConnectionDetails.uri): it carries
// the instance's password, percent-encoded by the application, and the page neither
// builds one nor encodes anything in it again. Snippets that take parts instead (host,
// port, user, password) take the raw password, quoted the way their language wants.
// What is shown on screen is the masked form (`masked`); what is copied is the full one.
import type { ConnectionDetails, Instance } from '../api/types';
import { presentation } from './engines';

export interface ConnectionValues {
  host: string;
  port: number;
  user: string;
  password: string; // "" for an instance without one
  database: string;
  uri: string; // "" until the application has answered
}

// The application's answer where it has a value, the engine's defaults for the parts it
// lacks. The URI is never made up: without an answer it is "".
export function connectionValues(
  instance: Pick<Instance, 'engine' | 'port'>,
  details?: Partial<ConnectionDetails> | null,
): ConnectionValues {
  const engine = presentation(instance.engine);
  return {
    host: details?.host || '127.0.0.1',
    port: details?.port || instance.port,
    user: details?.user || engine.user,
    password: details?.password ?? '',
    database: details?.database || engine.database,
    uri: details?.uri ?? '',
  };
}

// What stands for a hidden password. Never a password itself: those are ASCII.
export const MASK = '•••';

// The URI with the password of its user part replaced by MASK ("redis://:MASK@host:port").
// The password ends at the "@" before the host: the application encodes "@" and "/" in it.
export function maskURI(uri: string): string {
  return uri.replace(/^([a-z][a-z0-9+.-]*:\/\/[^:@/]*:)[^@/]+@/i, `$1${MASK}@`);
}

// The values as they are shown until the user asks to see the password.
export function masked(v: ConnectionValues): ConnectionValues {
  return { ...v, password: v.password && MASK, uri: maskURI(v.uri) };
}

// The password, URI and snippet of the connection dialog: on screen masked until the user
// asks to see them (`reveal`), on the clipboard always in full.
export interface DialogTexts {
  shown: { password: string; uri: string; snippet: string };
  copied: { password: string; uri: string; snippet: string };
}

export function dialogTexts(engine: string, tab: SnippetTab, v: ConnectionValues, reveal: boolean): DialogTexts {
  const texts = (w: ConnectionValues) => ({ password: w.password, uri: w.uri, snippet: snippet(engine, tab, w) });
  return { shown: texts(reveal ? v : masked(v)), copied: texts(v) };
}

// The URI with another port (the edit dialog's box follows the port field as the user types).
export function withPort(uri: string, port: number): string {
  return uri.replace(/^([a-z][a-z0-9+.-]*:\/\/[^/?#]*:)\d+(?=[/?#]|$)/i, `$1${port}`);
}

export const SNIPPET_TABS = ['cli', 'env', 'node', 'python', 'go'] as const;
export type SnippetTab = (typeof SNIPPET_TABS)[number];

const family = (engine: string) => presentation(engine).family;

const lines = (...parts: string[]) => parts.join('\n');

// A word for sh: as it is when nothing in it is special to the shell (a generated password,
// the mask), else in single quotes.
function sh(s: string): string {
  return /^[\w.,:/@%+=•-]+$/.test(s) ? s : quote(s);
}

// Single quotes for sh, whatever the text holds.
function quote(s: string): string {
  return `'${s.replace(/'/g, `'\\''`)}'`;
}

// A double-quoted string of Go, Python and JavaScript (all printable ASCII are taken as is
// but the quote and the backslash).
const dq = (s: string) => JSON.stringify(s);

// A single-quoted JavaScript string.
const sq = (s: string) => `'${s.replace(/[\\']/g, '\\$&')}'`;

// A .env value: in double quotes unless it holds what a .env reader treats specially there
// ($ expands, \ escapes, " ends it); else in single quotes or backticks, which the readers
// take as they are. A value holding all three quotes has no form every reader agrees on:
// it gets double quotes with backslashes, as shells and the Compose reader take them.
function envValue(s: string): string {
  if (!/["\\$]/.test(s)) return `"${s}"`;
  if (!s.includes("'")) return `'${s}'`;
  if (!s.includes('`')) return `\`${s}\``;
  return `"${s.replace(/["\\$`]/g, '\\$&')}"`;
}

// The snippet text of one tab for one engine. Command lines take the password from the
// environment, never as an argument: any user of the machine can read a process's arguments.
export function snippet(engine: string, tab: SnippetTab, v: ConnectionValues): string {
  const { host, port, user, password, database, uri } = v;
  const f = family(engine);
  switch (tab) {
    case 'cli': {
      const env = (name: string) => (password ? `${name}=${sh(password)} ` : '');
      if (f === 'postgres') return `${env('PGPASSWORD')}psql -h ${host} -p ${port} -U ${user} -d ${database}`;
      if (f === 'redis') return `${env('REDISCLI_AUTH')}redis-cli -h ${host} -p ${port}`;
      return `${env('MYSQL_PWD')}mysql -h ${host} -P ${port} -u ${user} -D ${database}`;
    }
    case 'env':
      if (f === 'postgres') {
        // The plain URL first: psql and the drivers refuse Prisma's "?schema=" parameter,
        // while Prisma takes the plain URL as well.
        return lines(
          '# .env',
          '# Plain URL: psql, psycopg, pgx and Prisma accept it',
          `DATABASE_URL=${envValue(uri)}`,
          `DIRECT_URL=${envValue(uri)}`,
          '',
          '# Prisma-style URL (Prisma only; psql refuses "?schema="):',
          `# DATABASE_URL=${envValue(`${uri}?schema=public`)}`,
        );
      }
      if (f === 'redis') {
        return lines(
          '# .env',
          `REDIS_URL=${envValue(uri)}`,
          `REDIS_HOST="${host}"`,
          `REDIS_PORT="${port}"`,
          ...(password ? [`REDIS_PASSWORD=${envValue(password)}`] : []),
        );
      }
      return lines('# .env', `DATABASE_URL=${envValue(uri)}`);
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
          ...(password ? [`  password: ${sq(password)},`] : []),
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
          `const redis = new Redis(${sq(uri)});`,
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
        ...(password ? [`  password: ${sq(password)},`] : []),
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
          ...(password ? [`    password=${dq(password)},`] : []),
          `    dbname="${database}",`,
          ')',
          '',
          `# SQLAlchemy URL: ${dq(uri)}`,
        );
      }
      if (f === 'redis') {
        return lines(
          '# Python (redis-py)',
          'import redis',
          '',
          `r = redis.Redis.from_url(${dq(uri)})`,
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
        ...(password ? [`    password=${dq(password)},`] : []),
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
          `\tconn, err := pgx.Connect(context.Background(), ${dq(uri)})`,
          '\tif err != nil {',
          '\t\tpanic(err)',
          '\t}',
          '\tdefer conn.Close(context.Background())',
          '}',
        );
      }
      if (f === 'redis') {
        // Aligned as gofmt aligns the fields of a composite literal.
        const fields = password
          ? [`\t\tAddr:     "${host}:${port}",`, `\t\tPassword: ${dq(password)},`]
          : [`\t\tAddr: "${host}:${port}",`];
        return lines(
          '// Go (go-redis/v9)',
          'package main',
          '',
          'import "github.com/redis/go-redis/v9"',
          '',
          'func main() {',
          '\trdb := redis.NewClient(&redis.Options{',
          ...fields,
          '\t})',
          '\tdefer rdb.Close()',
          '}',
        );
      }
      // The driver's DSN takes the password raw: it looks for the last "@" before "tcp(".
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
        `\tdb, err := sql.Open("mysql", ${dq(`${user}${password ? `:${password}` : ''}@tcp(${host}:${port})/${database}`)})`,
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
// "" when the engine is not downloaded yet. The clients read the password from these
// variables (PGPASSWORD, REDISCLI_AUTH, MYSQL_PWD).
export function shellSetup(engine: string, binFolder: string, v: ConnectionValues): string {
  const out: string[] = [];
  const secret = (name: string) => (v.password ? [`${name}=${quote(v.password)}`] : []);
  const url = (name: string) => (v.uri ? [`${name}=${quote(v.uri)}`] : []);
  const exported = (...vars: string[]) => vars.length > 0 && out.push(`export ${vars.join(' ')}`);
  if (binFolder) out.push(`export PATH=${quote(binFolder)}:"$PATH"`);
  switch (family(engine)) {
    case 'postgres':
      exported(`PGHOST=${v.host}`, `PGPORT=${v.port}`, `PGUSER=${quote(v.user)}`, `PGDATABASE=${quote(v.database)}`, ...secret('PGPASSWORD'));
      exported(...url('DATABASE_URL'));
      break;
    case 'redis':
      exported(...url('REDIS_URL'), ...secret('REDISCLI_AUTH'));
      break;
    default:
      exported(`MYSQL_HOST=${v.host}`, `MYSQL_TCP_PORT=${v.port}`, ...secret('MYSQL_PWD'));
      exported(...url('DATABASE_URL'));
  }
  return lines(...out);
}
