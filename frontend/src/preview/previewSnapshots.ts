// The preview simulation's snapshots: kept in memory per instance, with the progress and
// completion events the application sends. Part of PreviewBackend (preview.ts).
import type { Deliver } from '../api/transport';
import type { CreateInstanceRequest, Instance, Snapshot } from '../api/types';

type Method = (...args: any[]) => unknown;

// What the snapshots need of the simulated instances.
export interface PreviewHost {
  find(id: string): Instance;
  create(req: CreateInstanceRequest): Instance;
  start(id: string): Promise<void>;
  stop(id: string): Promise<void>;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const MIB = 1024 * 1024;

export class PreviewSnapshots {
  private byInstance = new Map<string, Snapshot[]>();
  private counter = 0;

  constructor(
    private readonly emit: Deliver,
    private readonly host: PreviewHost,
  ) {}

  methods(): Record<string, Method> {
    return {
      SaveSnapshot: (id: string, label: string) => this.save(id, label),
      ListSnapshots: (id: string) => this.list(id),
      RestoreSnapshot: (id: string, snapshotId: string) => this.restore(id, snapshotId),
      DeleteSnapshot: (id: string, snapshotId: string) => {
        this.find(id, snapshotId);
        this.byInstance.set(id, this.list(id).filter((s) => s.id !== snapshotId));
        this.emit('snapshot:complete', [id, 'delete', snapshotId]);
      },
      CloneInstance: (id: string, name: string, snapshotId: string) => {
        const source = this.host.find(id);
        if (snapshotId) this.find(id, snapshotId);
        const copy = name.trim() || `${source.name} copy`;
        return this.host.create({ name: copy, engine: source.engine, version: source.version, port: 0 });
      },
      ExportSnapshot: (id: string, snapshotId: string, file: string) => {
        this.find(id, snapshotId);
        console.log(`preview: export snapshot ${snapshotId} to ${file}`);
      },
      ImportSnapshot: (file: string) => {
        throw new Error(`"${file}" is not a snapshot archive (the preview reads no files)`);
      },
    };
  }

  // The instance is gone: its snapshots go with it.
  forget(id: string): void {
    this.byInstance.delete(id);
  }

  private list(id: string): Snapshot[] {
    this.host.find(id);
    return this.byInstance.get(id) ?? [];
  }

  private find(id: string, snapshotId: string): Snapshot {
    const snap = this.list(id).find((s) => s.id === snapshotId);
    if (!snap) throw new Error(`no snapshot ${snapshotId} of this instance`);
    return snap;
  }

  private async copy(id: string, operation: string, total: number): Promise<void> {
    for (let done = 0; done <= total; done += total / 4) {
      this.emit('snapshot:progress', [
        {
          instance_id: id,
          operation,
          phase: 'copying',
          bytes_done: done,
          bytes_total: total,
          percent: (done / total) * 100,
          message: 'Copying data...',
        },
      ]);
      await sleep(150);
    }
  }

  private async save(id: string, label: string): Promise<Snapshot> {
    const instance = this.host.find(id);
    if (instance.status === 'downloading') throw new Error(`${instance.name} has no data to save yet`);
    const size = (12 + this.list(id).length * 3) * MIB;
    await this.copy(id, 'save', size);
    this.counter++;
    const snap: Snapshot = {
      id: `5a5a5a5a-0000-4000-8000-${String(this.counter).padStart(12, '0')}`,
      instance_id: id,
      label: label.trim(),
      engine: instance.engine,
      version: instance.version,
      size_bytes: size,
      created_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    };
    this.byInstance.set(id, [snap, ...this.list(id)]);
    this.emit('snapshot:complete', [id, 'save', snap.id]);
    return snap;
  }

  private async restore(id: string, snapshotId: string): Promise<void> {
    const snap = this.find(id, snapshotId);
    const running = this.host.find(id).status === 'running';
    await this.copy(id, 'restore', snap.size_bytes);
    if (running) await this.host.stop(id);
    if (running) await this.host.start(id);
    this.emit('snapshot:complete', [id, 'restore', snapshotId]);
  }
}
