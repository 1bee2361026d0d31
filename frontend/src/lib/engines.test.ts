import { describe, expect, it } from 'vitest';
import { presentation, validPort } from './engines';

describe('validPort', () => {
  it.each([
    [1023, false],
    [1024, true],
    [5432, true],
    [65535, true],
    [65536, false],
    [0, false],
    [-1, false],
    [2000.5, false],
    [Number.NaN, false],
  ])('%d: %s', (port, want) => {
    expect(validPort(port)).toBe(want);
  });
});

describe('presentation', () => {
  it('gives an unknown engine its own name on a neutral badge', () => {
    expect(presentation('oracle')).toMatchObject({ label: 'oracle', letters: 'DB', color: null, versionClass: 'badge-postgres' });
  });
  it('colours the Redis tile of the dialog differently from its badge', () => {
    expect(presentation('redis')).toMatchObject({ color: '#ef4444', tileColor: '#e11d48' });
  });
});
