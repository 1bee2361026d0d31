import { describe, expect, it } from 'vitest';
import type { UpdateProgress } from '../api/types';
import { release } from './releaseFixture';
import { downloadLine, headerIndication, startupDecision } from './update';

describe('startupDecision', () => {
  it.each([
    ['no answer', null, null, { release: null, mandatory: false, openAbout: false, toastVersion: null }],
    ['no update', release({ has_update: false }), null, { release: null, mandatory: false, openAbout: false, toastVersion: null }],
    ['an update', release(), null, { mandatory: false, openAbout: false, toastVersion: '0.3.0' }],
    ['an update skipped before', release(), '0.3.0', { mandatory: false, openAbout: false, toastVersion: null }],
    ['another version skipped', release(), '0.2.9', { mandatory: false, openAbout: false, toastVersion: '0.3.0' }],
    ['a mandatory update, even if skipped', release({ mandatory: true }), '0.3.0', { mandatory: true, openAbout: true, toastVersion: null }],
  ])('%s', (_case, info, skipped, want) => {
    const d = startupDecision(info, skipped);
    expect(d).toMatchObject(want);
    expect(d.release).toBe(info?.has_update ? info : null);
  });
});

describe('headerIndication', () => {
  const pill = (v: string) => `Update v${v}`;
  it('shows nothing without a known release', () => {
    expect(headerIndication(null, false, pill)).toEqual({ pillText: null, tooltip: '', tone: 'none' });
  });
  it('shows a blue pill with the release name as tooltip', () => {
    expect(headerIndication(release(), false, pill)).toEqual({ pillText: 'Update v0.3.0', tooltip: 'Kelvarion 0.3.0', tone: 'info' });
  });
  it('turns red for a mandatory update', () => {
    expect(headerIndication(release({ mandatory: true }), true, pill).tone).toBe('critical');
  });
});

describe('downloadLine', () => {
  const MB = 1024 * 1024;
  const p = (percent: number, downloaded: number, total: number): UpdateProgress => ({
    phase: 'downloading',
    percent,
    downloaded,
    total,
  });
  it.each([
    ['70 MB at 17.6 percent', p(17.6, 0.176 * 70 * MB, 70 * MB), '18% (12.3/70.0 MB)', 17.6],
    ['1 percent shows a 3 percent bar', p(1, 0.7 * MB, 70 * MB), '1% (0.7/70.0 MB)', 3],
    ['no total known', p(42, 5 * MB, 0), '42%', 42],
    ['done', p(100, 70 * MB, 70 * MB), '100% (70.0/70.0 MB)', 100],
  ])('%s', (_case, progress, text, bar) => {
    expect(downloadLine(progress)).toEqual({ text, barWidth: bar });
  });
});
