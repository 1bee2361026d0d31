import { readdirSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { interpolate, tables, translate } from './i18n';

describe('translate', () => {
  it.each([
    ['a text that exists', 'common.refresh', undefined, 'Refresh'],
    ['a nested key', 'modals.about.retry', undefined, 'Retry'],
    ['a placeholder filled', 'toasts.started', { name: 'pg' }, 'pg started'],
    ['a number parameter', 'serviceRow.port', { port: 5432 }, 'Port 5432'],
    ['a placeholder without parameters stays', 'serviceRow.port', undefined, 'Port {port}'],
    ['a placeholder without its parameter stays', 'toasts.created', { name: 'pg' }, 'pg created (Port {port})'],
    ['a missing key gives the key', 'toasts.nope', undefined, 'toasts.nope'],
    ['a group is not a text', 'modals.about', undefined, 'modals.about'],
    ['a path through a text is not a text', 'common.refresh.more', undefined, 'common.refresh.more'],
  ])('%s', (_case, key, params, want) => {
    expect(translate('en', key, params)).toBe(want);
  });

  it('falls back to English for a key the locale lacks', () => {
    tables.xx = { common: { refresh: 'Neu laden' } };
    try {
      expect(translate('xx', 'common.refresh')).toBe('Neu laden');
      expect(translate('xx', 'common.cancel')).toBe('Cancel');
      expect(translate('xx', 'no.such')).toBe('no.such');
    } finally {
      delete tables.xx;
    }
  });

  it('does not fill placeholders that a parameter value brings in', () => {
    expect(interpolate('{name} started', { name: '{port}', port: 1 })).toBe('{port} started');
  });
});

describe('text keys used by the screens', () => {
  it('all exist in the English table', () => {
    const dir = new URL('../components/', import.meta.url);
    const missing: string[] = [];
    let found = 0;
    for (const file of readdirSync(dir)) {
      const source = readFileSync(new URL(file, dir), 'utf8');
      for (const m of source.matchAll(/\bt\(\s*'([\w.]+)'/g)) {
        found++;
        if (translate('en', m[1]) === m[1]) missing.push(`${file}: ${m[1]}`);
      }
      for (const m of source.matchAll(/\?\s*'([a-zA-Z]+\.[\w.]+)'\s*:\s*'([a-zA-Z]+\.[\w.]+)'/g)) {
        for (const key of [m[1], m[2]]) {
          if (translate('en', key) === key) missing.push(`${file}: ${key}`);
        }
      }
    }
    expect(missing).toEqual([]);
    expect(found).toBeGreaterThan(150);
  });
});
