import { describe, expect, it } from 'vitest';
import type { InstanceSettings } from '../api/types';
import { changesFor, freeLines, parseLines } from './settings';

const base: InstanceSettings = {
  file: '/i/config/postgresql.user.conf',
  settings: [
    { key: 'max_connections', value: '50' },
    { key: 'fsync', value: 'on' },
    { key: 'work_mem', value: '4MB' },
  ],
  ignored: [],
  managed: ['port'],
  common: ['max_connections', 'work_mem', 'timezone'],
  restart_needed: [],
};

describe('the Settings tab', () => {
  it('sends only what changed: a field emptied removes its key, a free line dropped too', () => {
    const free = parseLines('synchronous_commit = off\n# note\n').values;
    expect(
      changesFor(base, { max_connections: '50', work_mem: '', timezone: 'UTC' }, free),
    ).toEqual({ work_mem: null, timezone: 'UTC', synchronous_commit: 'off', fsync: null });
    expect(changesFor(base, { max_connections: '50', work_mem: '4MB' }, parseLines(freeLines(base)).values)).toEqual({});
  });

  it('names the first line that is not key = value', () => {
    expect(parseLines('a = 1\nnot a setting\n').error).toBe('not a setting');
    expect(freeLines(base)).toBe('fsync = on');
  });
});
