import { describe, expect, it } from 'vitest';
import { nextFreePort, portVerdict } from './ports';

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

describe('nextFreePort', () => {
  it('skips our ports and those the application says are taken', async () => {
    const asked: number[] = [];
    const isFree = async (p: number) => {
      asked.push(p);
      return p !== 6381;
    };
    expect(await nextFreePort(6379, isFree, ours)).toBe(6382);
    expect(asked).toEqual([6381, 6382]); // 6380 is ours: not even asked
  });

  it('offers the next port above a port below the range from 1024 on, and gives up at the limit', async () => {
    expect(await nextFreePort(80, async () => true, ours)).toBe(1024);
    expect(await nextFreePort(65535, async () => true, ours)).toBeNull();
    expect(await nextFreePort(2000, async () => false, ours, undefined, 5)).toBeNull();
  });
});
