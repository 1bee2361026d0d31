// Derived views of the instance list: filter, counts, row flags and download progress.
import type { DownloadProgress, Instance } from '../api/types';
import { formatBytes } from './format';
import type { Translate } from './i18n';

export type Filter = 'all' | 'running' | 'stopped';

export function countByStatus(list: Instance[]): { running: number; stopped: number } {
  let running = 0;
  let stopped = 0;
  for (const instance of list) {
    if (instance.status === 'running') running++;
    else if (instance.status === 'stopped') stopped++;
  }
  return { running, stopped };
}

// What "Stop all" and the quit question count: instances with a server that may be up.
export function countsAsRunning(i: Pick<Instance, 'status' | 'pid'>): boolean {
  return (
    i.status === 'running' || i.status === 'starting' || i.status === 'stopping' || (i.status === 'error' && i.pid > 0)
  );
}

// "running" also shows instances on their way up, "stopped" those on their way down.
export function applyFilter(list: Instance[], filter: Filter): Instance[] {
  if (filter === 'running') {
    return list.filter((i) => i.status === 'running' || i.status === 'starting');
  }
  if (filter === 'stopped') {
    return list.filter((i) => i.status === 'stopped' || i.status === 'stopping');
  }
  return list;
}

export function progressKey(engine: string, version: string): string {
  return `${engine}:${version}`;
}

export interface RowFlags {
  running: boolean;
  changing: boolean;
  failed: boolean;
  busy: boolean;
}

export function rowFlags(instance: Instance, progress: DownloadProgress | undefined): RowFlags {
  const status = instance.status;
  return {
    running: status === 'running',
    changing: status === 'starting' || status === 'stopping',
    failed: status === 'error',
    busy:
      status === 'downloading' ||
      (progress !== undefined && status !== 'running' && status !== 'stopped'),
  };
}

// What the row's main button offers. A failed instance whose server may still be up (it
// has a process id) offers Stop; one whose engine download failed offers to retry it.
export type RowToggle = 'start' | 'stop' | 'changing' | 'retryDownload';

export function rowToggle(instance: Instance): RowToggle {
  switch (instance.status) {
    case 'running':
      return 'stop';
    case 'starting':
    case 'stopping':
      return 'changing';
    case 'error':
      if (instance.pid > 0) return 'stop';
      return isDownloadFailure(instance.lastError) ? 'retryDownload' : 'start';
    default:
      return 'start';
  }
}

// A creation's failed download reads "Download failed: …", a start's "download <engine> <version>: …".
export function isDownloadFailure(lastError: string | undefined): boolean {
  return !!lastError && (lastError.startsWith('Download failed:') || lastError.startsWith('download '));
}

// The progress entries once instance `id` reached `status`: a job that ended (in "error"
// or "stopped") takes its engine version's entry with it, unless another instance still
// waits for that engine version.
export function progressAfterStatus(
  progress: Record<string, DownloadProgress>,
  list: Instance[],
  id: string,
  status: string,
): Record<string, DownloadProgress> {
  if (status !== 'error' && status !== 'stopped') return progress;
  const ended = list.find((i) => i.id === id);
  if (!ended) return progress;
  const key = progressKey(ended.engine, ended.version);
  if (!(key in progress)) return progress;
  const waiting = list.some(
    (i) => i.id !== id && i.status === 'downloading' && progressKey(i.engine, i.version) === key,
  );
  if (waiting) return progress;
  const next = { ...progress };
  delete next[key];
  return next;
}

// The second-line text of a busy row.
export function progressDetail(p: DownloadProgress | undefined, t: Translate): string {
  if (!p) return t('serviceRow.phases.downloadingPackage');
  if (p.phase === 'extracting') return p.message || t('serviceRow.phases.extractingFiles');
  if (p.phase === 'initializing') return t('serviceRow.phases.initializingDatabase');
  if (p.phase === 'verifying') return t('serviceRow.phases.verifyingChecksum');
  if (p.bytes_total > 0) return `${formatBytes(p.bytes_done)} / ${formatBytes(p.bytes_total)}`;
  if (p.bytes_done > 0) {
    return t('serviceRow.phases.downloaded', { bytes: formatBytes(p.bytes_done) });
  }
  return t('serviceRow.phases.downloadingPackage');
}

// The short phase beside the spinner of a busy row.
export function progressPhaseLabel(p: DownloadProgress | undefined, t: Translate): string {
  switch (p?.phase) {
    case 'extracting':
      return t('serviceRow.phases.extracting');
    case 'initializing':
      return t('serviceRow.phases.initializing');
    case 'verifying':
      return t('serviceRow.phases.verifying');
    default:
      return t('serviceRow.phases.downloading');
  }
}

// The percent shown at the right of a busy row, or null when nothing is measured yet.
export function progressPercentText(p: DownloadProgress | undefined): string | null {
  if (!p || !(p.percent > 0)) return null;
  return `${Math.round(p.percent)}%`;
}

// The row's bar: pulsing and full while nothing can be measured, else the percent held
// between 6 and 100 so that a starting download is still visible.
export function rowBar(p: DownloadProgress | undefined): { pulse: boolean; width: number } {
  if (!p || p.phase === 'extracting' || p.phase === 'initializing') {
    return { pulse: true, width: 100 };
  }
  const percent = Number.isFinite(p.percent) ? p.percent : 0;
  return { pulse: false, width: Math.min(100, Math.max(6, percent)) };
}

// The toast of an instance's failure ("instance:error"): which instance it was comes first,
// as a crash may hit any row while the user looks at another. A message that names the
// instance already, or one of an instance the list does not know, stays as it is.
export function instanceErrorText(list: Pick<Instance, 'id' | 'name'>[], id: string, message: string): string {
  const name = list.find((i) => i.id === id)?.name;
  if (!name || message.startsWith(`${name}: `)) return message;
  return `${name}: ${message}`;
}
