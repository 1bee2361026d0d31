import { describe, expect, it } from 'vitest';
import { portVerdict } from './ports';

const ours = [
  { id: 'a', name: 'Redis 7.0.15', port: 6379 },
  { id: 'b', name: 'Postgres 17', port: 5432 },
  { id: 'c', name: 'Redis 7.0.15 (2)', port: 6380 },
];

describe('portVerdict', () => {
  it.each([
    ['below the range, even when free', 80, true, undefined, { kind: 'range' }],
    ['the last port below the range', 1023, true, undefined, { kind: 'range' }],
    ['above the range', 65536, true, undefined, { kind: 'range' }],
    ['an empty field', 0, undefined, undefined, { kind: 'range' }],
    ['the range edges', 65535, true, undefined, { kind: 'free' }],
    ['not answered yet', 1024, undefined, undefined, { kind: 'checking' }],
    ['held by one of ours, named', 6379, false, undefined, { kind: 'taken', owner: 'Redis 7.0.15' }],
    ['held by one of ours before the answer', 5432, undefined, undefined, { kind: 'taken', owner: 'Postgres 17' }],
    ['the edited instance keeps its own port', 6379, true, 'a', { kind: 'free' }],
    ['held by another program', 8080, false, undefined, { kind: 'taken' }],
  ])('%s', (_case, port, free, self, want) => {
    expect(portVerdict(port, free, ours, self)).toEqual(want);
  });
});
