import { describe, expect, it } from 'vitest';
import { translate } from './i18n';
import { generatePassword, passwordProblem } from './password';

const EMPTY = 'the password cannot be empty: without one, every user of this machine could use the database';
const LONG = 'the password may hold at most 128 characters';
const CHARS = 'the password may hold only printable ASCII characters, without blanks';

describe('passwordProblem', () => {
  it.each([
    ['', EMPTY],
    ['x', null],
    ['Zk3-x_9q', null],
    [`!"#$%&'()*+,-./:;<=>?@[\\]^_\`{|}~`, null], // every printable sign
    ['a'.repeat(128), null],
    ['a'.repeat(129), LONG],
    [`${'a'.repeat(129)} `, LONG],
    ['two words', CHARS],
    [' lead', CHARS],
    ['tab\there', CHARS],
    ['line\n', CHARS],
    ['del\x7f', CHARS],
    ['grüße', CHARS],
    ['pass•word', CHARS],
  ])('%j: %s', (password, want) => {
    const key = passwordProblem(password);
    expect(key === null ? null : translate('en', key)).toBe(want);
  });
});

describe('generatePassword', () => {
  it('makes 32 URL-safe characters that the rule takes', () => {
    const a = generatePassword();
    expect(a).toMatch(/^[A-Za-z0-9_-]{32}$/);
    expect(passwordProblem(a)).toBeNull();
    expect(generatePassword()).not.toBe(a);
  });

  it('favours no character: the 256 byte values fall on the 64 characters 4 times each', () => {
    const counts = new Map<string, number>();
    for (let start = 0; start < 256; start += 32) {
      const text = generatePassword((b) => b.map((_, i) => start + i));
      for (const c of text) counts.set(c, (counts.get(c) ?? 0) + 1);
    }
    expect(counts.size).toBe(64);
    expect(new Set(counts.values())).toEqual(new Set([4]));
  });
});
