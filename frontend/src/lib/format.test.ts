import { describe, expect, it } from 'vitest';
import { errorText, formatBytes } from './format';

describe('formatBytes', () => {
  it.each([
    [0, undefined, '0 B'],
    [-5, undefined, '0 B'],
    [undefined, undefined, '0 B'],
    [null, undefined, '0 B'],
    [NaN, undefined, '0 B'],
    [1, undefined, '1 B'],
    [1023, undefined, '1023 B'],
    [1024, undefined, '1 KB'],
    [1536, undefined, '1.5 KB'],
    [1048576, undefined, '1 MB'],
    [1.5 * 1048576, undefined, '1.5 MB'],
    [12.5 * 1048576, undefined, '12.5 MB'],
    [1234567, 2, '1.18 MB'],
    [1234567, 0, '1 MB'],
    [1234567, -3, '1 MB'],
    [1024 ** 4, undefined, '1 TB'],
    [1024 ** 5, undefined, '1 PB'],
    [3 * 1024 ** 6, undefined, '3072 PB'],
  ])('%s bytes with %s decimals is %s', (bytes, decimals, want) => {
    expect(formatBytes(bytes as number, decimals)).toBe(want);
  });
});

describe('errorText', () => {
  it.each([
    ['a prefixed message', new Error('Error: port in use'), 'port in use'],
    ['any letter case and blanks', 'ERROR:    boom', 'boom'],
    ['a prefix without a blank', 'error:boom', 'boom'],
    ['surrounding blanks', '  Error: boom  ', 'boom'],
    ['a word that only starts like it', 'Errors were found', 'Errors were found'],
    ['an empty message', new Error(''), 'Error'],
    ['an empty text', '   ', 'An unexpected error occurred'],
    ['nothing', undefined, 'An unexpected error occurred'],
    ['a record with a message', { message: 'Error: disk full' }, 'disk full'],
    ['a number', 42, '42'],
  ])('%s', (_case, failure, want) => {
    expect(errorText(failure)).toBe(want);
  });
});
