// The preview simulation's instance settings, logs clearing and extensions: kept in memory
// per instance. Part of PreviewBackend (preview.ts).
import type { Extension, Instance, InstanceSettings } from '../api/types';

type Method = (...args: any[]) => unknown;

export interface PreviewSettingsHost {
  find(id: string): Instance;
  clearLogs(id: string): void;
  restart(id: string): Promise<void>;
}

const COMMON: Record<string, string[]> = {
  postgresql: [
    'max_connections',
    'shared_buffers',
    'work_mem',
    'log_statement',
    'log_min_duration_statement',
    'shared_preload_libraries',
    'timezone',
  ],
  redis: ['maxmemory', 'maxmemory-policy', 'appendonly', 'save'],
  mysql: ['max_connections', 'innodb_buffer_pool_size', 'sql_mode', 'character_set_server'],
  mariadb: ['max_connections', 'innodb_buffer_pool_size', 'sql_mode', 'character_set_server'],
};
const MANAGED = ['port', 'bind', 'bind_address', 'listen_addresses', 'datadir', 'dir'];
const EXTENSIONS = [
  { name: 'ip4r', default_version: '2.4', comment: 'IPv4/v6 and IPv4/v6 range index type' },
  { name: 'pg_cron', default_version: '1.4-1', comment: 'Job scheduler for PostgreSQL' },
  { name: 'pgcrypto', default_version: '1.3', comment: 'cryptographic functions' },
];
const PRELOAD = new Set(['pg_cron']);

export class PreviewSettings {
  private values = new Map<string, { key: string; value: string }[]>();
  private pending = new Map<string, string[]>();
  private enabled = new Map<string, Set<string>>();

  constructor(private readonly host: PreviewSettingsHost) {}

  methods(): Record<string, Method> {
    return {
      ClearLogs: (id: string) => this.host.clearLogs(id),
      GetSettings: (id: string) => this.get(id),
      SetSettings: (id: string, changes: Record<string, string | number | null>) =>
        this.set(id, changes),
      RestartInstance: async (id: string) => {
        await this.host.restart(id);
        this.pending.delete(id);
      },
      OpenSettingsFile: (id: string) => console.log(`preview: open ${this.get(id).file}`),
      ListExtensions: (id: string) => this.extensions(id),
      SetExtension: (id: string, _db: string, name: string, enable: boolean, restart: boolean) =>
        this.setExtension(id, name, enable, restart),
    };
  }

  private get(id: string): InstanceSettings {
    const instance = this.host.find(id);
    return {
      file: `${instance.config_dir}/${instance.engine}.user.conf`,
      settings: this.values.get(id) ?? [],
      ignored: [],
      managed: MANAGED,
      common: COMMON[instance.engine] ?? [],
      restart_needed: this.pending.get(id) ?? [],
    };
  }

  private set(id: string, changes: Record<string, string | number | null>): InstanceSettings {
    const list = [...(this.values.get(id) ?? [])];
    for (const [key, value] of Object.entries(changes)) {
      if (MANAGED.includes(key)) throw new Error(`${key} is set by Kelvarion and cannot be changed`);
      const at = list.findIndex((s) => s.key === key);
      if (at >= 0) list.splice(at, 1);
      if (value !== null) list.push({ key, value: String(value) });
    }
    this.values.set(id, list);
    if (this.host.find(id).status === 'running') {
      this.pending.set(id, [...new Set([...(this.pending.get(id) ?? []), ...Object.keys(changes)])]);
    }
    return this.get(id);
  }

  private extensions(id: string): Extension[] {
    if (this.host.find(id).engine !== 'postgresql') throw new Error('this engine has no extensions');
    const on = this.enabled.get(id) ?? new Set();
    return EXTENSIONS.map((e) => ({ ...e, installed_version: on.has(e.name) ? e.default_version : '' }));
  }

  private async setExtension(id: string, name: string, enable: boolean, restart: boolean) {
    const on = this.enabled.get(id) ?? new Set<string>();
    this.enabled.set(id, on);
    if (!enable) {
      on.delete(name);
      return { restart_needed: [] };
    }
    if (PRELOAD.has(name) && !restart) return { restart_needed: ['shared_preload_libraries'] };
    if (PRELOAD.has(name)) await this.host.restart(id);
    on.add(name);
    return { restart_needed: [] };
  }
}
