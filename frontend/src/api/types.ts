// The records that cross from the application to the page, with the keys it sends.

export type InstanceStatus = 'running' | 'stopped' | 'starting' | 'stopping' | 'downloading' | 'error';

export interface Instance {
  id: string;
  name: string;
  engine: string;
  version: string;
  port: number;
  status: InstanceStatus | string;
  data_dir: string;
  config_dir?: string;
  log_dir: string;
  run_dir?: string;
  pid: number;
  created_at?: string;
  updated_at?: string;
  // Why the last creation, start, stop or run failed; empty when none.
  lastError?: string;
}

export interface ConnectionDetails {
  host: string;
  port: number;
  user: string;
  password: string; // raw; never part of an instance's own record
  database: string;
  uri: string; // with the password, percent-encoded
}

export type DownloadPhase = 'downloading' | 'verifying' | 'extracting' | 'initializing';

export interface DownloadProgress {
  engine: string;
  version: string;
  bytes_done: number;
  bytes_total: number;
  percent: number;
  phase: DownloadPhase | string;
  message: string;
}

export interface ReleaseInfo {
  has_update: boolean;
  mandatory: boolean;
  current_version?: string;
  latest_version: string;
  min_version?: string;
  release_url: string;
  release_name: string;
  release_notes: string;
  published_at?: string;
  sha256?: string;
}

export type UpdatePhase = 'idle' | 'downloading' | 'verifying' | 'ready' | 'installing' | 'error';

export interface UpdateProgress {
  phase: UpdatePhase | string;
  downloaded: number;
  total: number;
  percent: number;
  error?: string;
  target_file?: string;
  version?: string;
}

export interface CreateInstanceRequest {
  name: string;
  engine: string;
  version: string;
  port: number;
  password?: string; // absent or "": the application makes a random one
}

// A saved copy of an instance's data.
export interface Snapshot {
  id: string;
  instance_id: string;
  label: string;
  engine: string;
  version: string;
  size_bytes: number;
  created_at: string;
}

export type SnapshotOperation = 'save' | 'restore' | 'clone' | 'export' | 'import' | 'delete';

// What a snapshot operation is doing now; `instance_id` is the instance worked on (a clone's:
// the new one).
// What an upgrade does: the versions, how the data goes over, what the pre-flight found.
export interface UpgradePlan {
  from: string;
  to: string;
  route: string;
  findings: string[];
}

export interface SnapshotProgress {
  instance_id: string;
  operation: SnapshotOperation | string;
  phase: 'stopping' | 'copying' | 'starting' | 'packing' | 'unpacking' | string;
  bytes_done: number;
  bytes_total: number;
  percent: number;
  message: string;
}

export const IDLE_PROGRESS: UpdateProgress = { phase: 'idle', downloaded: 0, total: 0, percent: 0 };

// The events the application sends, with their arguments.
export interface EventArgs {
  'instance:status': [id: string, status: string];
  'instance:error': [id: string, message: string];
  'download:progress': [progress: DownloadProgress];
  'download:complete': [engine: string, version: string];
  'download:error': [engine: string, version: string, message: string];
  'update:progress': [progress: UpdateProgress];
  // The version lists changed: a fresh manifest, or a new look at the installed engines.
  'manifest:refreshed': [];
  'engines:discovered': [];
  'snapshot:progress': [progress: SnapshotProgress];
  'snapshot:complete': [instanceId: string, operation: string, snapshotId: string];
  'snapshot:error': [instanceId: string, operation: string, message: string];
  'upgrade:progress': [progress: SnapshotProgress];
  'upgrade:complete': [instanceId: string, from: string, to: string, snapshotId: string];
  'upgrade:error': [instanceId: string, message: string];
  'dialog:question': [question: Question];
  'dialog:closed': [id: string];
}

// A question the application asks the page to show (the quit confirmation in a browser).
export interface Question {
  id: string;
  title: string;
  message: string;
  buttons: string[];
  default_button: string;
  cancel_button: string;
}
export type EventName = keyof EventArgs;
export const EVENT_NAMES: EventName[] = [
  'instance:status',
  'instance:error',
  'download:progress',
  'download:complete',
  'download:error',
  'update:progress',
  'manifest:refreshed',
  'engines:discovered',
  'snapshot:progress',
  'snapshot:complete',
  'snapshot:error',
  'upgrade:progress',
  'upgrade:complete',
  'upgrade:error',
];

// An instance's own settings (GetSettings): the user's file of its engine.
export interface InstanceSettings {
  file: string;
  settings: { key: string; value: string }[];
  // Keys of the application's own that the file sets: reported, not used.
  ignored: string[];
  managed: string[];
  common: string[];
  // Keys changed while the server ran that wait for its restart.
  restart_needed: string[];
}

// An extension the instance's server offers (PostgreSQL).
export interface Extension {
  name: string;
  default_version: string;
  installed_version: string;
  comment: string;
}
