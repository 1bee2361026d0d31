import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConnectionDetails, Instance } from '../api/types';
import { connectionURI, PreviewBackend, previewOptions } from './preview';

let events: [string, unknown[]][];
let backend: PreviewBackend;
const call = <T>(method: string, ...args: unknown[]) => backend.call(method, args) as Promise<T>;
async function create(req: { name: string; engine: string; version: string; port: number; password?: string }) {
  const answer = call<Instance>('CreateInstance', req);
  await vi.advanceTimersByTimeAsync(400);
  return answer;
}

beforeEach(() => {
  vi.useFakeTimers();
  events = [];
  backend = new PreviewBackend((name, args) => events.push([name, args]));
});
afterEach(() => vi.useRealTimers());

describe('preview simulation', () => {
  it('starts with a running PostgreSQL, a stopped Redis and a stopped MySQL', async () => {
    const list = await call<Instance[]>('ListInstances');
    expect(list.map((i) => [i.engine, i.port, i.status])).toEqual([
      ['postgresql', 5432, 'running'],
      ['redis', 6379, 'stopped'],
      ['mysql', 3306, 'stopped'],
    ]);
  });

  it('answers an empty list as null, as the application does', async () => {
    backend = new PreviewBackend(() => {}, previewOptions('?preview=empty'));
    await expect(call('ListInstances')).resolves.toBeNull();
  });

  it('suggests the default port raised while taken, and unique names', async () => {
    await expect(call('SuggestPort', 'postgresql')).resolves.toBe(5433);
    await expect(call('SuggestPort', 'mariadb')).resolves.toBe(3307);
    await expect(call('SuggestPort', 'redis')).resolves.toBe(6380);
    await expect(call('SuggestName', 'mariadb', '11.4.4')).resolves.toBe('MariaDB 11.4.4');
    await expect(call('SuggestName', 'postgresql', '17.2')).resolves.toBe('Postgres 17.2 (2)');
  });

  // The sample machine: our instances on 3306, 5432 and 6379, another program on 8080.
  it.each([
    ['our instance\'s port is skipped', 6378, '', 6380],
    ['the edited instance is offered its own port', 6378, 'redis', 6379],
    ['another program\'s port is skipped', 8079, '', 8081],
    ['below the range the search starts at 1024', 80, '', 1024],
    ['nothing above the last port', 65535, '', null],
  ])('offers the next free port: %s', async (_case, after, self, want) => {
    const list = await call<Instance[]>('ListInstances');
    const id = list.find((i) => i.engine === self)?.id ?? '';
    await expect(call('NextFreePort', after, id)).resolves.toBe(want);
  });

  it('starts with the intermediate and final status', async () => {
    const [, redis] = await call<Instance[]>('ListInstances');
    const done = call('StartInstance', redis.id);
    await vi.advanceTimersByTimeAsync(600);
    await done;
    expect(events.map(([n, a]) => [n, a[1]])).toEqual([
      ['instance:status', 'starting'],
      ['instance:status', 'running'],
    ]);
  });

  it('creates in the background: download progress, initialisation, then stopped', async () => {
    const created = await create({ name: '', engine: 'redis', version: '7.2.6', port: 0 });
    expect(created).toMatchObject({ status: 'downloading', name: 'Redis 7.2.6', port: 6380 });
    await vi.advanceTimersByTimeAsync(10_000);
    const names = events.map(([n]) => n);
    expect(names.at(-1)).toBe('download:complete');
    expect(events.at(-2)).toEqual(['instance:status', [created.id, 'stopped']]);
    const phases = events
      .filter(([n]) => n === 'download:progress')
      .map(([, [p]]) => (p as { phase: string }).phase);
    expect([...new Set(phases)]).toEqual(['downloading', 'verifying', 'extracting', 'initializing']);
  });

  it('skips the download of a version already there and resolves "latest"', async () => {
    const created = await create({ name: 'cache', engine: 'redis', version: 'latest', port: 6390 });
    expect(created).toMatchObject({ status: 'downloading', version: '7.4.1', port: 6390, name: 'cache' });
    await vi.advanceTimersByTimeAsync(2_000);
    const phases = events.filter(([n]) => n === 'download:progress').map(([, [p]]) => (p as { phase: string }).phase);
    expect(phases).toEqual(['initializing']);
    expect(events.at(-1)).toEqual(['download:complete', ['redis', '7.4.1']]);
  });

  it('refuses a port change of a running instance with the application message', async () => {
    const [pg] = await call<Instance[]>('ListInstances');
    await expect(call('UpdateInstance', pg.id, 'renamed', 5999)).rejects.toThrow(
      'cannot change port while database is running; please stop it first',
    );
    await call('UpdateInstance', pg.id, '  renamed  ', pg.port);
    await expect(call<Instance>('GetInstance', pg.id)).resolves.toMatchObject({ name: 'renamed' });
  });

  it('keeps a password per instance, apart from its record, and puts it into the URI as the application does', async () => {
    const [pg, redis] = await call<Instance[]>('ListInstances');
    expect(JSON.stringify(await call('ListInstances'))).not.toContain('password');
    const before = await call<ConnectionDetails>('ConnectionDetails', redis.id);
    expect(before.password).toMatch(/^[\w-]{32}$/);
    expect(before.uri).toBe(`redis://default:${before.password}@127.0.0.1:6379`);

    await call('SetInstancePassword', pg.id, `p@ss:w/rd%'"~`);
    await expect(call('ConnectionDetails', pg.id)).resolves.toMatchObject({
      password: `p@ss:w/rd%'"~`,
      uri: 'postgresql://postgres:p%40ss%3Aw%2Frd%25%27%22~@127.0.0.1:5432/postgres',
    });
    await expect(call('SetInstancePassword', pg.id, 'two words')).rejects.toThrow(
      'the password may hold only printable ASCII characters, without blanks',
    );
    await expect(call('SetInstancePassword', pg.id, '')).rejects.toThrow('the password cannot be empty');
    await expect(call('ConnectionDetails', redis.id)).resolves.toEqual(before);

    const chosen = await create({ name: '', engine: 'mariadb', version: '', port: 0, password: 'from-.env' });
    await expect(call('ConnectionDetails', chosen.id)).resolves.toMatchObject({
      password: 'from-.env',
      uri: `mysql://root:from-.env@127.0.0.1:${chosen.port}/mysql`,
    });
  });

  it.each([
    ['postgresql', 5432, 'postgresql://postgres:pw@127.0.0.1:5432/postgres'],
    ['mysql', 3306, 'mysql://root:pw@127.0.0.1:3306/mysql'],
    ['mariadb', 3307, 'mysql://root:pw@127.0.0.1:3307/mysql'],
    ['redis', 6379, 'redis://default:pw@127.0.0.1:6379'],
  ])('builds the %s URI on %i as the application does', (engine, port, want) => {
    expect(connectionURI(engine, port, 'pw')).toBe(want);
  });

  it('keeps snapshots newest first, restores one and drops them with their instance', async () => {
    const [pg] = await call<Instance[]>('ListInstances');
    const saving = call<{ id: string }>('SaveSnapshot', pg.id, 'before migration');
    await vi.advanceTimersByTimeAsync(1_000);
    const first = await saving;
    const again = call<{ id: string }>('SaveSnapshot', pg.id, '');
    await vi.advanceTimersByTimeAsync(1_000);
    const second = await again;
    const list = await call<{ id: string; label: string }[]>('ListSnapshots', pg.id);
    expect(list.map((s) => s.id)).toEqual([second.id, first.id]);
    expect(list[1].label).toBe('before migration');

    const restoring = call('RestoreSnapshot', pg.id, first.id);
    await vi.advanceTimersByTimeAsync(3_000);
    await restoring;
    expect(events.filter(([n]) => n === 'snapshot:complete').map(([, a]) => a[1])).toEqual([
      'save',
      'save',
      'restore',
    ]);
    await expect(call<Instance>('GetInstance', pg.id)).resolves.toMatchObject({ status: 'running' });

    const clone = await call<Instance>('CloneInstance', pg.id, '', first.id);
    expect(clone).toMatchObject({ name: `${pg.name} copy`, engine: 'postgresql', status: 'downloading' });
    const removing = call('DeleteInstance', pg.id);
    await vi.advanceTimersByTimeAsync(1_000);
    await removing;
    await expect(call('ListSnapshots', pg.id)).rejects.toThrow('instance not found');
  });

  it('offers newer versions newest first, upgrades after a snapshot and refuses an older one', async () => {
    const made = await create({ name: 'old', engine: 'postgresql', version: '15.10', port: 5440 });
    await vi.advanceTimersByTimeAsync(60_000); // its download and initialisation
    await expect(call('UpgradeVersions', made.id)).resolves.toEqual(['17.2', '16.6']);
    const upgrading = call<{ from: string; to: string }>('UpgradeInstance', made.id, '16.6');
    await vi.advanceTimersByTimeAsync(1_000);
    await expect(upgrading).resolves.toMatchObject({ from: '15.10', to: '16.6' });
    await expect(call<Instance>('GetInstance', made.id)).resolves.toMatchObject({ version: '16.6' });
    const snaps = await call<{ label: string }[]>('ListSnapshots', made.id);
    expect(snaps.map((s) => s.label)).toEqual(['before upgrade to 16.6']);
    await expect(call('CheckUpgrade', made.id, '15.10')).rejects.toThrow('restore the snapshot');
  });

  it('offers an update when asked to', async () => {
    backend = new PreviewBackend(() => {}, previewOptions('?update=available'));
    const answer = call('CheckForUpdates');
    await vi.advanceTimersByTimeAsync(650);
    await expect(answer).resolves.toMatchObject({ has_update: true, mandatory: false });
  });
});
