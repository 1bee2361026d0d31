import { describe, expect, it } from 'vitest';
import { tEn } from './i18n';
import { snapshotAge } from './snapshots';

describe('snapshotAge', () => {
  it('tells the age in the largest whole unit', () => {
    const now = Date.parse('2025-06-10T12:00:00Z');
    const cases: [string, string][] = [
      ['2025-06-10T11:59:30Z', 'just now'],
      ['2025-06-10T12:00:30Z', 'just now'], // a clock a little behind the application's
      ['2025-06-10T11:55:00Z', '5 min ago'],
      ['2025-06-10T09:00:00Z', '3 h ago'],
      ['2025-06-08T12:00:00Z', '2 days ago'],
      ['not a time', 'not a time'],
    ];
    for (const [createdAt, want] of cases) expect(snapshotAge(createdAt, tEn, now)).toBe(want);
  });
});
