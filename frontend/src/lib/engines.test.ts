import { describe, expect, it } from 'vitest';
import { connectionValues } from './connection';
import { buildURI, presentation, validPort } from './engines';

describe('buildURI', () => {
  it.each([
    ['postgresql', 5432, 'postgresql://postgres@127.0.0.1:5432/postgres'],
    ['mysql', 3306, 'mysql://root@127.0.0.1:3306/mysql'],
    ['mariadb', 3307, 'mysql://root@127.0.0.1:3307/mysql'],
    ['redis', 6379, 'redis://127.0.0.1:6379'],
  ])('%s on %i', (engine, port, want) => {
    expect(buildURI(engine, port)).toBe(want);
  });
});

describe('validPort', () => {
  it.each([
    [1023, false],
    [1024, true],
    [5432, true],
    [65535, true],
    [65536, false],
    [0, false],
    [-1, false],
    [2000.5, false],
    [Number.NaN, false],
  ])('%d: %s', (port, want) => {
    expect(validPort(port)).toBe(want);
  });
});

describe('presentation', () => {
  it('gives an unknown engine its own name on a neutral badge', () => {
    expect(presentation('oracle')).toMatchObject({ label: 'oracle', letters: 'DB', color: null, versionClass: 'badge-postgres' });
  });
  it('colours the Redis tile of the dialog differently from its badge', () => {
    expect(presentation('redis')).toMatchObject({ color: '#ef4444', tileColor: '#e11d48' });
  });
});

describe('connectionValues', () => {
  it('prefers the application answer', () => {
    const v = connectionValues(
      { engine: 'postgresql', port: 5432 },
      { host: 'localhost', port: 6000, user: 'app', database: 'shop', uri: 'postgresql://app@localhost:6000/shop' },
    );
    expect(v).toEqual({ host: 'localhost', port: 6000, user: 'app', database: 'shop', uri: 'postgresql://app@localhost:6000/shop' });
  });

  it.each([
    ['postgresql', 5432, 'postgres', 'postgres', 'postgresql://postgres@127.0.0.1:5432/postgres'],
    ['mysql', 3306, 'root', 'mysql', 'mysql://root@127.0.0.1:3306/mysql'],
    ['mariadb', 3307, 'root', 'mysql', 'mysql://root@127.0.0.1:3307/mysql'],
    // unlike the row's URI, the dialog's fallback names the database
    ['redis', 6379, '', '0', 'redis://127.0.0.1:6379/0'],
  ])('falls back to the defaults of %s', (engine, port, user, database, uri) => {
    expect(connectionValues({ engine, port }, null)).toEqual({ host: '127.0.0.1', port, user, database, uri });
  });

  it('fills only the missing parts of a partial answer', () => {
    const v = connectionValues({ engine: 'redis', port: 6380 }, { host: '', port: 0, user: '', database: '', uri: '' });
    expect(v.uri).toBe('redis://127.0.0.1:6380/0');
  });
});
