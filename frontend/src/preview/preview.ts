// The preview simulation: what the page talks to when it is opened in an ordinary browser,
// without the application. It answers every bound method from memory and sends the same
// events the application would, so every screen can be worked on and looked at.
//
// The address chooses what it starts with: `?preview=empty` (no instances) or
// `?preview=showcase` (every engine, in several statuses, one of them downloading), and
// `&update=available|mandatory|ready|fail` (what the update check finds).
import type { Deliver, Transport } from '../api/transport';
import type { DownloadProgress, Instance, ReleaseInfo, UpdateProgress, UpgradePlan } from '../api/types';
import { ENGINES, isKnownEngine, MAX_PORT, MIN_PORT, presentation } from '../lib/engines';
import { translate } from '../lib/i18n';
import { generatePassword, passwordProblem } from '../lib/password';
import { PreviewSettings } from './previewSettings';
import { PreviewSnapshots } from './previewSnapshots';

export type PreviewScenario = 'sample' | 'empty' | 'showcase';
export type PreviewUpdate = 'none' | 'available' | 'mandatory' | 'ready' | 'fail';

export interface PreviewOptions {
  scenario: PreviewScenario;
  update: PreviewUpdate;
}

export function previewOptions(search: string): PreviewOptions {
  const params = new URLSearchParams(search);
  const scenario = params.get('preview');
  const update = params.get('update');
  return {
    scenario: scenario === 'empty' || scenario === 'showcase' ? scenario : 'sample',
    update: (['available', 'mandatory', 'ready', 'fail'] as const).find((u) => u === update) ?? 'none',
  };
}

const APP_VERSION = '0.2.1-beta';
const VERSIONS: Record<string, string[]> = {
  postgresql: ['17.2', '16.6', '15.10'],
  mysql: ['8.4.3', '8.0.40'],
  mariadb: ['11.4.4', '10.11.10'],
  redis: ['7.4.1', '7.2.6'],
};
const ARCHIVE_MB: Record<string, number> = { postgresql: 42, mysql: 68, mariadb: 55, redis: 3 };
// Ports some other program of the simulated machine listens on.
const FOREIGN_PORTS = new Set([8080]);
// How many ports the application looks through for a free one.
const PORT_WINDOW = 500;
const MIB = 1024 * 1024;
// Whether version `a` is newer than `b`, number by number.
function newerVersion(a: string, b: string): boolean {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let k = 0; k < Math.max(x.length, y.length); k++) {
    if ((x[k] ?? 0) !== (y[k] ?? 0)) return (x[k] ?? 0) > (y[k] ?? 0);
  }
  return false;
}

const DATA_ROOT = '/home/dev/.local/share/kelvarion/instances';

const RELEASE: ReleaseInfo = {
  has_update: true,
  mandatory: false,
  current_version: APP_VERSION,
  latest_version: '0.3.0',
  release_url: 'https://kelvarion.dev/download',
  release_name: 'Kelvarion 0.3.0',
  release_notes: 'Faster start-up, MariaDB 11.4 and a quieter tray icon.',
  published_at: '2025-03-01T09:30:00Z',
};

type Method = (...args: any[]) => unknown;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

let idCounter = 0;
function newId(): string {
  idCounter++;
  const tail = (Date.now() + idCounter).toString(16).padStart(12, '0').slice(-12);
  return `00000000-0000-4000-8000-${tail}`;
}

function sampleInstance(
  name: string,
  engine: string,
  version: string,
  port: number,
  status: string,
  pid = 0,
): Instance {
  const id = newId();
  const folder = `${DATA_ROOT}/${id}`;
  const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  return {
    id,
    name,
    engine,
    version,
    port,
    status,
    data_dir: `${folder}/data`,
    config_dir: `${folder}/config`,
    log_dir: `${folder}/logs`,
    run_dir: `${folder}/run`,
    pid,
    created_at: now,
    updated_at: now,
  };
}

function initialInstances(scenario: PreviewScenario): Instance[] {
  if (scenario === 'empty') return [];
  if (scenario === 'sample') {
    return [
      sampleInstance('Postgres 17.2', 'postgresql', '17.2', 5432, 'running', 41234),
      sampleInstance('Redis 7.4.1', 'redis', '7.4.1', 6379, 'stopped'),
      sampleInstance('MySQL 8.4.3', 'mysql', '8.4.3', 3306, 'stopped'),
    ];
  }
  return [
    sampleInstance('Postgres 17.2', 'postgresql', '17.2', 5432, 'running', 41234),
    sampleInstance('Redis 7.4.1', 'redis', '7.4.1', 6379, 'stopped'),
    sampleInstance('MySQL 8.4.3', 'mysql', '8.4.3', 3306, 'running', 41877),
    sampleInstance('MariaDB 11.4.4', 'mariadb', '11.4.4', 3307, 'error'),
    sampleInstance('Redis 7.2.6 (sessions)', 'redis', '7.2.6', 6380, 'starting'),
    sampleInstance('Postgres 16.6 analytics', 'postgresql', '16.6', 5433, 'downloading'),
  ];
}

function logLine(engine: string, text: string): string {
  const stamp = new Date().toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
  if (engine === 'redis') return `1:M ${stamp} * ${text}`;
  if (engine === 'postgresql') return `${stamp} [1] LOG:  ${text}`;
  return `${stamp} 0 [Note] ${text}`;
}

function startLines(instance: Instance): string[] {
  const { engine, port, version } = instance;
  if (engine === 'redis') {
    return [
      `Redis version=${version}, bits=64, commit=00000000, modified=0, pid=${instance.pid}, just started`,
      'Configuration loaded',
      `Running mode=standalone, port=${port}.`,
      'Server initialized',
      'Ready to accept connections tcp',
    ].map((l) => logLine(engine, l));
  }
  if (engine === 'postgresql') {
    return [
      `starting PostgreSQL ${version} on x86_64-pc-linux-gnu, 64-bit`,
      `listening on IPv4 address "127.0.0.1", port ${port}`,
      `listening on Unix socket "/tmp/.s.PGSQL.${port}"`,
      'database system was shut down at ' + new Date().toISOString(),
      'database system is ready to accept connections',
    ].map((l) => logLine(engine, l));
  }
  return [
    `mysqld (server ${version}) starting as process ${instance.pid}`,
    'InnoDB: Buffer pool(s) load completed',
    `Server socket created on IP: '127.0.0.1', port: ${port}.`,
    `mysqld: ready for connections. Version: '${version}'  socket: '${instance.run_dir}/mysqld.sock'  port: ${port}`,
  ].map((l) => logLine(engine, l));
}

type CreateRequest = { name: string; engine: string; version: string; port: number; password?: string };

// The connection URI as the application builds it: the password percent-encoded, every
// character but the unreserved ones of RFC 3986 escaped.
export function connectionURI(engine: string, port: number, password: string): string {
  const { scheme, user, database, uriNamesDatabase } = presentation(engine);
  const secret = password.replace(/[^A-Za-z0-9._~-]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')}`);
  // Redis names its one user "default": its own client reads an empty user as a user of that name.
  const userinfo = secret ? `${user || 'default'}:${secret}@` : user ? `${user}@` : '';
  return `${scheme}://${userinfo}127.0.0.1:${port}${uriNamesDatabase ? `/${database}` : ''}`;
}

export class PreviewBackend {
  private instances: Instance[];
  // The instances' passwords, by id: kept apart from the records, as the application does.
  private passwords = new Map<string, string>();
  private installed = new Set<string>();
  private downloads = new Map<string, Promise<void>>();
  private logs = new Map<string, string[]>();
  private launchOnLogin = false;
  private manifestURL = '';
  private logLimitMiB = 10;
  private openInMenuBar = true;
  private updateProgress: UpdateProgress = { phase: 'idle', downloaded: 0, total: 0, percent: 0 };
  private showcaseProgressSent = false;
  private readonly snapshots: PreviewSnapshots;
  private readonly methods: Record<string, Method>;

  constructor(
    private readonly emit: Deliver,
    private readonly options: PreviewOptions = { scenario: 'sample', update: 'none' },
  ) {
    this.instances = initialInstances(options.scenario);
    for (const i of this.instances) {
      this.passwords.set(i.id, generatePassword());
      if (i.status !== 'downloading') this.installed.add(`${i.engine}:${i.version}`);
      this.logs.set(i.id, i.status === 'running' ? startLines(i) : []);
    }
    if (options.update === 'ready') {
      this.updateProgress = {
        phase: 'ready',
        downloaded: 70 * MIB,
        total: 70 * MIB,
        percent: 100,
        target_file: '/home/dev/.local/share/kelvarion/updates/Kelvarion-0.3.0.AppImage',
        version: RELEASE.latest_version,
      };
    }
    this.snapshots = new PreviewSnapshots(emit, {
      find: (id) => this.find(id),
      create: (req) => this.create(req),
      start: (id) => this.start(id),
      stop: (id) => this.stop(id),
    });
    const settings = new PreviewSettings({
      find: (id) => this.find(id),
      clearLogs: (id) => this.logs.set(id, []),
      restart: async (id) => {
        await this.stop(id);
        await this.start(id);
      },
    });
    this.methods = { ...this.table(), ...this.snapshots.methods(), ...settings.methods() };
  }

  // The names of the methods it answers (the application's bound-method table).
  methodNames(): string[] {
    return Object.keys(this.methods).sort();
  }

  async call(method: string, args: unknown[]): Promise<unknown> {
    const fn = this.methods[method];
    if (!fn) throw new Error(`unknown method ${method}`);
    return structuredClone(await fn(...args));
  }

  // The showcase's download progress is sent once the page listens for it.
  listen(name: string): void {
    if (name !== 'download:progress' || this.showcaseProgressSent) return;
    this.showcaseProgressSent = true;
    for (const i of this.instances) {
      this.passwords.set(i.id, generatePassword());
      if (i.status !== 'downloading') continue;
      const total = ARCHIVE_MB[i.engine] * MIB;
      const done = Math.round(total * 0.42);
      setTimeout(() => {
        this.emitProgress({
          engine: i.engine,
          version: i.version,
          bytes_done: done,
          bytes_total: total,
          percent: (done / total) * 100,
          phase: 'downloading',
          message: 'Downloading...',
        });
      }, 50);
    }
  }

  private table(): Record<string, Method> {
    return {
      ListInstances: () => (this.instances.length === 0 ? null : this.instances),
      GetInstance: (id: string) => this.find(id),
      // The application answers a creation after laying out its folders; the pause lets
      // the page's "adding" state be seen.
      CreateInstance: async (req: CreateRequest) => {
        await sleep(350);
        return this.create(req);
      },
      StartInstance: (id: string) => this.start(id),
      RetryDownload: (id: string) => this.retry(id),
      StopInstance: (id: string) => this.stop(id),
      StartAll: async () => {
        for (const i of this.instances) if (i.status === 'stopped') await this.start(i.id);
      },
      StopAll: async () => {
        await Promise.all(
          this.instances.filter((i) => i.status === 'running').map((i) => this.stop(i.id)),
        );
      },
      UpdateInstance: (id: string, name: string, port: number) => this.update(id, name, port),
      UpgradeVersions: (id: string) => {
        const i = this.find(id);
        const newer = (VERSIONS[i.engine] ?? []).filter((v) => newerVersion(v, i.version));
        return newer.sort((a, b) => (newerVersion(a, b) ? -1 : 1));
      },
      CheckUpgrade: (id: string, version: string) => this.upgradePlan(id, version),
      UpgradeInstance: async (id: string, version: string) => {
        const plan = this.upgradePlan(id, version);
        await this.snapshots.methods().SaveSnapshot(id, `before upgrade to ${version}`);
        const i = this.find(id);
        i.version = version;
        this.emit('instance:status', [i.id, i.status]);
        this.emit('upgrade:complete', [id, plan.from, version, '']);
        return plan;
      },
      SetInstancePassword: (id: string, password: string) => this.setPassword(id, password),
      DeleteInstance: (id: string) => this.remove(id),
      ConnectionDetails: (id: string) => this.details(id),
      AvailableVersions: (engine: string) => {
        if (!isKnownEngine(engine)) throw new Error(`unknown engine: ${engine}`);
        return VERSIONS[engine];
      },
      SuggestName: (engine: string, version = '') => this.suggestName(engine, version),
      SuggestPort: (engine: string) => this.suggestPort(engine),
      CheckPort: (port: number) => this.portFree(port, ''),
      CheckPortForInstance: (port: number, id: string) => this.portFree(port, id),
      NextFreePort: (port: number, id: string) => this.nextFreePort(port, id),
      GetLogs: (id: string, lines: number) => this.getLogs(id, lines),
      OpenDataDir: (id: string) => console.log(`preview: open data folder ${this.find(id).data_dir}`),
      OpenTerminal: (id: string) => console.log(`preview: open terminal for ${this.find(id).name}`),
      EngineBinFolder: (id: string) => `/preview/engines/${this.find(id).engine}/bin`,
      GetTrayAvailable: () => true,
      DownloadEngine: () => null,
      EngineAvailability: () => Object.fromEntries(Object.keys(VERSIONS).map((e) => [e, ''])),
      RefreshEngines: () => null,
      GetManifestURL: () => this.manifestURL,
      GetManifestOverride: () => '',
      SetManifestURL: (url: string) => {
        this.manifestURL = url.trim();
      },
      GetLogLimitMiB: () => this.logLimitMiB,
      SetLogLimitMiB: (mib: string) => {
        const text = mib.trim();
        const n = /^[0-9]{1,5}$/.test(text) ? Number(text) : 0;
        if (n < 1 || n > 10240)
          throw new Error(`the log limit must be a whole number of MiB from 1 to 10240, not ${JSON.stringify(mib)}`);
        this.logLimitMiB = n;
      },
      GetLaunchOnLogin: () => this.launchOnLogin,
      SetLaunchOnLogin: (on: boolean) => {
        this.launchOnLogin = on;
      },
      GetOpenInMenuBar: () => this.openInMenuBar,
      SetOpenInMenuBar: (on: boolean) => {
        this.openInMenuBar = on;
      },
      GetAppVersion: () => APP_VERSION,
      CheckForUpdates: () => this.checkForUpdates(),
      DownloadUpdate: () => {
        void this.downloadUpdate();
      },
      GetUpdateProgress: () => this.updateProgress,
      InstallUpdate: () => {
        console.log('preview: install the update and restart');
        this.setUpdateProgress({ phase: 'installing', downloaded: 0, total: 0, percent: 0 });
      },
      OpenURL: (url: string) => {
        if (url) window.open(url, '_blank', 'noopener');
      },
      ConfirmAndQuit: () => console.log('preview: quit'),
      Quit: () => console.log('preview: quit'),
      IsQuitting: () => false,
      MarkQuitting: () => null,
      NotifyMinimizedToTray: () => null,
    };
  }

  private upgradePlan(id: string, version: string): UpgradePlan {
    const i = this.find(id);
    if (!newerVersion(version, i.version)) {
      throw new Error(
        `${i.name} runs ${i.version}, newer than ${version}: an instance is never moved to an older version; to go back, restore the snapshot taken before its upgrade`,
      );
    }
    const sameMajor = version.split('.')[0] === i.version.split('.')[0];
    return {
      from: i.version,
      to: version,
      route: sameMajor
        ? 'same major version: the instance switches to the new engine folder'
        : 'pg_dumpall copies the data, statement by statement, into a new cluster, which then takes the old one\'s place',
      findings: [],
    };
  }

  private find(id: string): Instance {
    const instance = this.instances.find((i) => i.id === id);
    if (!instance) throw new Error(`instance not found: ${id}`);
    return instance;
  }

  private setStatus(instance: Instance, status: string, pid = 0): void {
    instance.status = status;
    instance.pid = pid;
    instance.updated_at = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    this.emit('instance:status', [instance.id, status]);
  }

  private emitProgress(p: DownloadProgress): void {
    this.emit('download:progress', [p]);
  }

  private taken(port: number, exceptId: string): boolean {
    return FOREIGN_PORTS.has(port) || this.instances.some((i) => i.port === port && i.id !== exceptId);
  }

  private portFree(port: number, exceptId: string): boolean {
    // Like the application's probe, any TCP port is checked, not only an instance's range.
    return port >= 1 && port <= MAX_PORT && !this.taken(port, exceptId);
  }

  // The application's search: from the port above `after` (at least 1024) through its
  // window, never past 65535; null when every port there is taken.
  private nextFreePort(after: number, exceptId: string): number | null {
    const first = Math.max(after + 1, MIN_PORT);
    for (let port = first; port < first + PORT_WINDOW && port <= MAX_PORT; port++) {
      if (!this.taken(port, exceptId)) return port;
    }
    return null;
  }

  private suggestPort(engine: string): number {
    let port = isKnownEngine(engine) ? ENGINES[engine].port : ENGINES.mysql.port;
    while (this.taken(port, '')) port++;
    return port;
  }

  private suggestName(engine: string, version: string): string {
    const base = `${presentation(engine).nameStem} ${version}`.trim();
    const names = new Set(this.instances.map((i) => i.name));
    if (!names.has(base)) return base;
    let n = 2;
    while (names.has(`${base} (${n})`)) n++;
    return `${base} (${n})`;
  }

  private create(req: CreateRequest): Instance {
    if (!isKnownEngine(req.engine)) throw new Error(`unknown engine: ${req.engine}`);
    const problem = req.password ? passwordProblem(req.password) : null;
    if (problem) throw new Error(translate('en', problem));
    const version = !req.version || req.version === 'latest' ? VERSIONS[req.engine][0] : req.version;
    if (!VERSIONS[req.engine].includes(version)) {
      throw new Error(`version ${version} of ${req.engine} is not available`);
    }
    const port = req.port > 0 ? req.port : this.suggestPort(req.engine);
    if (this.taken(port, '')) throw new Error(`port ${port} is already in use`);
    const name = req.name.trim() || this.suggestName(req.engine, version);
    const instance = sampleInstance(name, req.engine, version, port, 'downloading');
    instance.created_at = new Date().toISOString();
    this.instances.push(instance);
    this.passwords.set(instance.id, req.password || generatePassword());
    this.logs.set(instance.id, []);
    void this.setUp(instance);
    return instance;
  }

  // The creation job: download the engine once per version, initialise, then "stopped".
  private async setUp(instance: Instance): Promise<void> {
    const key = `${instance.engine}:${instance.version}`;
    try {
      if (!this.installed.has(key)) {
        let download = this.downloads.get(key);
        if (!download) {
          download = this.download(instance.engine, instance.version);
          this.downloads.set(key, download);
        }
        await download;
      }
      if (!this.instances.includes(instance)) return;
      this.emitProgress({
        engine: instance.engine,
        version: instance.version,
        bytes_done: 0,
        bytes_total: 0,
        percent: 100,
        phase: 'initializing',
        message: 'Initializing database...',
      });
      await sleep(900);
      if (!this.instances.includes(instance)) return;
      this.logs.get(instance.id)?.push(logLine(instance.engine, 'data directory initialised'));
      this.setStatus(instance, 'stopped');
      this.emit('download:complete', [instance.engine, instance.version]);
    } catch (err) {
      if (!this.instances.includes(instance)) return;
      this.setStatus(instance, 'error');
      this.emit('instance:error', [instance.id, `Download failed: ${(err as Error).message}`]);
    }
  }

  private async download(engine: string, version: string): Promise<void> {
    const total = ARCHIVE_MB[engine] * MIB;
    const base = { engine, version, bytes_total: total };
    for (let done = 0; done < total; ) {
      done = Math.min(total, done + Math.ceil(total * 0.09));
      this.emitProgress({
        ...base,
        bytes_done: done,
        percent: (done / total) * 100,
        phase: 'downloading',
        message: 'Downloading...',
      });
      await sleep(250);
    }
    this.emitProgress({ ...base, bytes_done: 0, bytes_total: 0, percent: 100, phase: 'verifying', message: 'Verifying checksum...' });
    await sleep(450);
    this.emitProgress({ ...base, bytes_done: 0, bytes_total: 0, percent: 100, phase: 'extracting', message: 'Extracting archive...' });
    await sleep(700);
    this.installed.add(`${engine}:${version}`);
    this.downloads.delete(`${engine}:${version}`);
  }

  private async start(id: string): Promise<void> {
    const instance = this.find(id);
    if (instance.status === 'running') return;
    if (instance.status === 'downloading') {
      throw new Error(`${instance.name} is still being set up`);
    }
    this.setStatus(instance, 'starting');
    await sleep(600);
    this.setStatus(instance, 'running', 40000 + Math.floor(Math.random() * 20000));
    this.logs.get(id)?.push(...startLines(instance));
  }

  // A failed set-up goes again from its download; an instance that was set up is started.
  private async retry(id: string): Promise<void> {
    const instance = this.find(id);
    if (instance.status !== 'error') {
      throw new Error(`instance ${instance.name} has no failed download to retry`);
    }
    if (this.installed.has(`${instance.engine}:${instance.version}`)) return this.start(id);
    this.setStatus(instance, 'downloading');
    void this.setUp(instance);
  }

  private async stop(id: string): Promise<void> {
    const instance = this.find(id);
    if (instance.status !== 'running' && instance.status !== 'starting') return;
    const pid = instance.pid;
    this.setStatus(instance, 'stopping', pid);
    await sleep(500);
    this.setStatus(instance, 'stopped');
    this.logs.get(id)?.push(logLine(instance.engine, 'received fast shutdown request'));
    this.logs.get(id)?.push(logLine(instance.engine, 'database system is shut down'));
  }

  private update(id: string, name: string, port: number): void {
    const instance = this.find(id);
    const trimmed = name.trim();
    if (!trimmed) throw new Error('name cannot be empty');
    if (port !== instance.port) {
      if (instance.status === 'running') {
        throw new Error('cannot change port while database is running; please stop it first');
      }
      if (this.taken(port, id)) throw new Error(`port ${port} is already in use`);
    }
    instance.name = trimmed;
    instance.port = port;
  }

  private async remove(id: string): Promise<void> {
    const instance = this.find(id);
    if (instance.status === 'running') await this.stop(id);
    this.instances = this.instances.filter((i) => i.id !== id);
    this.logs.delete(id);
    this.passwords.delete(id);
    this.snapshots.forget(id);
  }

  // The application's answer: the engine's defaults, the password and the URI with it.
  private details(id: string) {
    const { engine, port } = this.find(id);
    const { user, database } = presentation(engine);
    const password = this.passwords.get(id) ?? '';
    return { host: '127.0.0.1', port, user, password, database, uri: connectionURI(engine, port, password) };
  }

  // A running instance takes the new password at once, a stopped one at its next start.
  private setPassword(id: string, password: string): void {
    this.find(id);
    const problem = passwordProblem(password);
    if (problem) throw new Error(translate('en', problem));
    this.passwords.set(id, password);
  }

  private getLogs(id: string, lines: number): string {
    const instance = this.find(id);
    const log = this.logs.get(id) ?? [];
    if (instance.status === 'running') {
      log.push(logLine(instance.engine, `checkpoint complete: wrote ${Math.floor(Math.random() * 40)} buffers`));
    }
    return log.slice(-lines).join('\n');
  }

  private async checkForUpdates(): Promise<ReleaseInfo> {
    await sleep(650);
    switch (this.options.update) {
      case 'fail':
        throw new Error('unable to reach update server (https://downloads.kelvarion.dev/manifest.json): timeout');
      case 'available':
      case 'ready':
        return RELEASE;
      case 'mandatory':
        return { ...RELEASE, mandatory: true, min_version: '0.3.0' };
      default:
        return {
          ...RELEASE,
          has_update: false,
          latest_version: APP_VERSION,
          release_name: `Kelvarion ${APP_VERSION}`,
          release_notes: '',
        };
    }
  }

  private setUpdateProgress(p: UpdateProgress): void {
    this.updateProgress = p;
    this.emit('update:progress', [p]);
  }

  private async downloadUpdate(): Promise<void> {
    if (this.updateProgress.phase === 'downloading') return;
    const total = 70 * MIB;
    const version = RELEASE.latest_version;
    const target_file = '/home/dev/.local/share/kelvarion/updates/Kelvarion-0.3.0.AppImage';
    for (let percent = 0; percent < 100; percent = Math.min(100, percent + 15)) {
      this.setUpdateProgress({
        phase: 'downloading',
        downloaded: Math.round((total * percent) / 100),
        total,
        percent,
        target_file,
        version,
      });
      await sleep(250);
    }
    this.setUpdateProgress({ phase: 'verifying', downloaded: total, total, percent: 100, target_file, version });
    await sleep(500);
    this.setUpdateProgress({ phase: 'ready', downloaded: total, total, percent: 100, target_file, version });
  }
}

export function createPreviewTransport(deliver: Deliver, options: PreviewOptions): Transport {
  const backend = new PreviewBackend(deliver, options);
  return {
    kind: 'preview',
    call: (method, args) => backend.call(method, args),
    listen: (name) => backend.listen(name),
    ready: () => {},
  };
}
