import { describe, expect, it } from 'vitest';
import { appendToast, toastLifetime, type Toast } from './toasts';

describe('appendToast', () => {
  const shown: Toast[] = [{ id: 'a', text: 'Download failed: no such engine', type: 'error' }];

  it.each([
    ['same words and kind', { id: 'b', text: 'Download failed: no such engine', type: 'error' }, 1],
    ['same words, other kind', { id: 'b', text: 'Download failed: no such engine', type: 'info' }, 2],
    ['other words', { id: 'b', text: 'Setting up Redis (Port 6379)...', type: 'info' }, 2],
  ] as const)('%s', (_name, toast, length) => {
    const next = appendToast(shown, { ...toast });
    expect(next).toHaveLength(length);
    expect(next[0]).toBe(shown[0]);
    expect(shown).toHaveLength(1); // the shown list is never changed in place
  });

  it('shows a message again once the earlier one is gone', () => {
    expect(appendToast([], { ...shown[0], id: 'c' })).toEqual([{ ...shown[0], id: 'c' }]);
  });
});

describe('toastLifetime', () => {
  it.each([
    ['error', null],
    ['info', 2800],
    ['success', 2800],
  ] as const)('%s', (type, want) => expect(toastLifetime(type)).toBe(want));
});
