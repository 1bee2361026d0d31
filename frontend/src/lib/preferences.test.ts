import { afterEach, describe, expect, it, vi } from 'vitest';
import { START_AFTER_CREATE_KEY, readStartAfterCreate, storeStartAfterCreate } from './preferences';

function fakeStorage(): Storage {
  const m = new Map<string, string>();
  return {
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => void m.set(k, v),
    removeItem: (k) => void m.delete(k),
    clear: () => m.clear(),
    key: () => null,
    get length() {
      return m.size;
    },
  };
}

describe('start after create', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('is on until turned off, and remembered', () => {
    vi.stubGlobal('localStorage', fakeStorage());
    expect(readStartAfterCreate()).toBe(true);
    storeStartAfterCreate(false);
    expect(localStorage.getItem(START_AFTER_CREATE_KEY)).toBe('false');
    expect(readStartAfterCreate()).toBe(false);
    storeStartAfterCreate(true);
    expect(readStartAfterCreate()).toBe(true);
  });

  it('is on when storage cannot be read', () => {
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    });
    expect(readStartAfterCreate()).toBe(true);
    expect(() => storeStartAfterCreate(false)).not.toThrow();
  });
});
