import { describe, expect, it } from 'vitest';
import { explainError, isPortConflict } from './errors';

const MB = 1024 * 1024;

describe('explainError', () => {
  it.each([
    [
      'an interrupted download with the size known',
      'Download failed: download redis 7.0.15: download: transfer closed with 20722277 bytes remaining to read',
      { progress: { bytes_done: 14155776, bytes_total: 34877901 } },
      'Download failed: The download stopped at 40 % (13.5 of 33.3 MB) — Retry resumes it.',
    ],
    [
      'an interrupted download of unknown size',
      'Download failed: transfer closed with 20722277 bytes remaining to read',
      {},
      'Download failed: The download stopped part-way — Retry resumes it.',
    ],
    [
      'a stalled download that says how much came',
      'download: Operation timed out after 30000 milliseconds with 10485760 out of 41943040 bytes received',
      {},
      'The download stopped at 25 % (10.0 of 40.0 MB) — Retry resumes it.',
    ],
    [
      'a dropped connection',
      'Failed to start: download redis 7.0.15: download: Recv failure: Connection reset by peer',
      { progress: { bytes_done: 5 * MB, bytes_total: 20 * MB } },
      'Failed to start: The connection dropped: the download stopped at 25 % (5.0 of 20.0 MB) — Retry resumes it.',
    ],
    [
      'no network',
      'Download failed: download: Could not resolve host: releases.example.org',
      {},
      'Download failed: You appear to be offline: releases.example.org could not be found. Check the network connection, then Retry.',
    ],
    [
      'no terminal',
      'no terminal emulator found; set TERMINAL to one',
      {},
      'No terminal program was found. Install one (for example: sudo apt install xterm, or your desktop’s terminal) or set TERMINAL to the one you use.',
    ],
    [
      'a port taken by another program',
      'Failed to start: port conflict: port 5432 is already in use',
      {},
      'Failed to start: Port 5432 is already in use. Choose another port.',
    ],
    [
      'a port taken by one of ours',
      'port 6379 is already assigned to "Redis \\"main\\""',
      {},
      'Port 6379 is already used by your instance “Redis "main"”. Choose another port.',
    ],
    [
      'a damaged archive',
      'Download failed: integrity check failed: SHA256 mismatch:\n  expected: aa\n  actual:   bb',
      {},
      'Download failed: The downloaded archive was damaged (its checksum did not match). Retry downloads it again.',
    ],
    ['an unknown text', 'initdb failed: exit status 1\nsomething odd', {}, 'initdb failed: exit status 1\nsomething odd'],
    ['a word that only looks alike', 'the transfer was closed by the user', {}, 'the transfer was closed by the user'],
  ])('%s', (_case, text, ctx, want) => {
    expect(explainError(text, ctx)).toBe(want);
  });
});

describe('isPortConflict', () => {
  it.each([
    ['port conflict: port 5432 is already in use', true],
    ['port 5432 is already in use by another process on your system', true],
    ['port 6379 is already assigned to "R"', true],
    ['start R: exit status 1', false],
  ])('%s', (text, want) => expect(isPortConflict(text)).toBe(want));
});
