// What the snapshots dialog shows of a snapshot: its age in words, and whether saving one
// of a running instance stops it for a moment.
import type { Translate } from './i18n';

// "just now", "5 min ago", "3 h ago", "2 days ago" for `createdAt` (RFC 3339) as of `now`.
export function snapshotAge(createdAt: string, t: Translate, now: number = Date.now()): string {
  const then = Date.parse(createdAt);
  if (Number.isNaN(then)) return createdAt;
  const seconds = Math.max(0, Math.floor((now - then) / 1000));
  if (seconds < 60) return t('modals.snapshots.justNow');
  if (seconds < 3600) return t('modals.snapshots.minutesAgo', { count: Math.floor(seconds / 60) });
  if (seconds < 86400) return t('modals.snapshots.hoursAgo', { count: Math.floor(seconds / 3600) });
  return t('modals.snapshots.daysAgo', { count: Math.floor(seconds / 86400) });
}

// Redis writes its data whole while it runs; the other engines are stopped for the copy.
export function snapshotStopsServer(engine: string): boolean {
  return engine !== 'redis';
}
