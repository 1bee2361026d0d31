import { describe, expect, it } from 'vitest';
import type { DownloadProgress, Instance } from '../api/types';
import { tEn } from './i18n';
import {
  instanceErrorText,
  applyFilter,
  countByStatus,
  progressDetail,
  progressPercentText,
  progressPhaseLabel,
  progressAfterStatus,
  rowBar,
  rowFlags,
  rowToggle,
} from './instances';

const MB = 1024 * 1024;
const inst = (id: string, status: string): Instance => ({
  id,
  name: id,
  engine: 'postgresql',
  version: '17.0',
  port: 5432,
  status,
  data_dir: '',
  log_dir: '',
  pid: 0,
});
const progress = (p: Partial<DownloadProgress>): DownloadProgress => ({
  engine: 'postgresql',
  version: '17.0',
  bytes_done: 0,
  bytes_total: 0,
  percent: 0,
  phase: 'downloading',
  message: '',
  ...p,
});

describe('counts and filter', () => {
  const list = ['running', 'starting', 'stopped', 'stopping', 'error', 'downloading', 'running'].map((s, i) =>
    inst(`${s}-${i}`, s),
  );

  it('counts only exact statuses', () => {
    expect(countByStatus(list)).toEqual({ running: 2, stopped: 1 });
  });

  it.each([
    ['all', ['running', 'starting', 'stopped', 'stopping', 'error', 'downloading', 'running']],
    ['running', ['running', 'starting', 'running']],
    ['stopped', ['stopped', 'stopping']],
  ] as const)('filter %s keeps the order received', (filter, statuses) => {
    expect(applyFilter(list, filter).map((i) => i.status)).toEqual(statuses);
  });
});

describe('rowFlags', () => {
  it.each([
    ['running', undefined, { running: true, changing: false, failed: false, busy: false }],
    ['starting', undefined, { running: false, changing: true, failed: false, busy: false }],
    ['error', undefined, { running: false, changing: false, failed: true, busy: false }],
    ['downloading', undefined, { running: false, changing: false, failed: false, busy: true }],
    ['error', progress({}), { running: false, changing: false, failed: true, busy: true }],
    ['stopped', progress({}), { running: false, changing: false, failed: false, busy: false }],
    ['running', progress({}), { running: true, changing: false, failed: false, busy: false }],
  ])('%s with progress %o', (status, p, want) => {
    expect(rowFlags(inst('a', status), p)).toEqual(want);
  });
});

describe('progress texts', () => {
  it.each([
    ['no record', undefined, 'Downloading package…', 'Downloading…'],
    ['bytes without a total', progress({ bytes_done: 12.5 * MB }), '12.5 MB downloaded', 'Downloading…'],
    ['bytes with a total', progress({ bytes_done: 12.5 * MB, bytes_total: 40 * MB, percent: 31 }), '12.5 MB / 40 MB', 'Downloading…'],
    ['nothing yet', progress({}), 'Downloading package…', 'Downloading…'],
    ['extracting with a message', progress({ phase: 'extracting', message: 'Extracting archive...' }), 'Extracting archive...', 'Extracting…'],
    ['extracting without one', progress({ phase: 'extracting' }), 'Extracting files…', 'Extracting…'],
    ['verifying', progress({ phase: 'verifying', bytes_total: 40 * MB }), 'Verifying checksum…', 'Verifying…'],
    ['initializing', progress({ phase: 'initializing', message: 'Initializing database...' }), 'Initializing database…', 'Initializing…'],
  ])('%s', (_case, p, detail, label) => {
    expect(progressDetail(p, tEn)).toBe(detail);
    expect(progressPhaseLabel(p, tEn)).toBe(label);
  });
});

describe('row bar and percent', () => {
  it.each([
    ['no record pulses full', undefined, { pulse: true, width: 100 }, null],
    ['extracting pulses full', progress({ phase: 'extracting', percent: 40 }), { pulse: true, width: 100 }, '40%'],
    ['initializing pulses full', progress({ phase: 'initializing', percent: 100 }), { pulse: true, width: 100 }, '100%'],
    ['zero shows 6 percent', progress({ percent: 0 }), { pulse: false, width: 6 }, null],
    ['3 percent shows 6 percent', progress({ percent: 3 }), { pulse: false, width: 6 }, '3%'],
    ['measured progress', progress({ percent: 31.25 }), { pulse: false, width: 31.25 }, '31%'],
    ['rounded up', progress({ percent: 49.5 }), { pulse: false, width: 49.5 }, '50%'],
    ['held at 100', progress({ percent: 130 }), { pulse: false, width: 100 }, '130%'],
  ])('%s', (_case, p, bar, percent) => {
    expect(rowBar(p)).toEqual(bar);
    expect(progressPercentText(p)).toBe(percent);
  });
});

describe('rowToggle', () => {
  const failed = (pid: number, lastError: string): Instance => ({ ...inst('x', 'error'), pid, lastError });
  it.each([
    [inst('x', 'running'), 'stop'],
    [inst('x', 'starting'), 'changing'],
    [inst('x', 'stopping'), 'changing'],
    [inst('x', 'stopped'), 'start'],
    [failed(0, ''), 'start'],
    [failed(0, 'instance pg did not become ready within timeout'), 'start'],
    [failed(4242, 'instance pg did not become ready within timeout'), 'stop'],
    [failed(4242, 'Download failed: download: unexpected status 404'), 'stop'],
    [failed(0, 'Download failed: download: unexpected status 404'), 'retryDownload'],
    [failed(0, 'download postgresql 17.0: download: timed out'), 'retryDownload'],
    [failed(0, 'server exited unexpectedly: signal: killed'), 'start'],
  ])('%o offers %s', (instance, want) => {
    expect(rowToggle(instance)).toBe(want);
  });
});

describe('progressAfterStatus', () => {
  const key = 'postgresql:17.0';
  const map = { [key]: progress({ phase: 'initializing' }) };
  const list = [inst('a', 'downloading'), inst('b', 'downloading'), { ...inst('c', 'downloading'), version: '16.4' }];

  it('drops the entry when the last instance waiting for it ends, in any way', () => {
    const one = [list[0]];
    expect(progressAfterStatus(map, one, 'a', 'error')).toEqual({});
    expect(progressAfterStatus(map, one, 'a', 'stopped')).toEqual({});
  });
  it('keeps it while another instance waits for the same engine version', () => {
    expect(progressAfterStatus(map, list, 'a', 'error')).toBe(map);
    expect(progressAfterStatus(map, [list[0], list[2]], 'a', 'error')).toEqual({});
  });
  it('keeps it for statuses that end no job, and for unknown instances', () => {
    expect(progressAfterStatus(map, list, 'a', 'downloading')).toBe(map);
    expect(progressAfterStatus(map, list, 'a', 'starting')).toBe(map);
    expect(progressAfterStatus(map, list, 'zz', 'error')).toBe(map);
  });
});

describe('instanceErrorText', () => {
  const list = [
    { id: 'a', name: 'Cache' },
    { id: 'b', name: 'orders-db' },
  ];
  it.each([
    ['a', 'The server ended unexpectedly (exit status 1)', 'Cache: The server ended unexpectedly (exit status 1)'],
    ['b', 'Initialize failed: initdb: error', 'orders-db: Initialize failed: initdb: error'],
    ['b', 'orders-db: already named', 'orders-db: already named'],
    ['gone', 'The server ended unexpectedly', 'The server ended unexpectedly'],
  ])('%s: %s', (id, message, want) => {
    expect(instanceErrorText(list, id, message)).toBe(want);
  });
});
