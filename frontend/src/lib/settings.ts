// The Settings tab's arithmetic: the values shown for an instance's own settings, and the
// changes a save sends (SetSettings: a key with its new value, null to remove it).
import type { InstanceSettings } from '../api/types';

// The value of each key as the file sets it (the last line wins), keys compared as the
// engines do: case aside, '-' and '_' alike.
export function normalKey(key: string): string {
  return key.toLowerCase().replace(/-/g, '_');
}

export function currentValues(s: InstanceSettings): Map<string, { key: string; value: string }> {
  const out = new Map<string, { key: string; value: string }>();
  for (const kv of s.settings) out.set(normalKey(kv.key), kv);
  return out;
}

// The free lines: every setting of the file that is not one of the common keys.
export function freeLines(s: InstanceSettings): string {
  const common = new Set(s.common.map(normalKey));
  return s.settings
    .filter((kv) => !common.has(normalKey(kv.key)))
    .map((kv) => `${kv.key} = ${kv.value}`)
    .join('\n');
}

// "key = value" lines (blank lines and # comments skipped); an error names the first line
// that is not of that form.
export function parseLines(text: string): { values: Map<string, { key: string; value: string }>; error?: string } {
  const values = new Map<string, { key: string; value: string }>();
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const m = /^([A-Za-z0-9_.-]+)\s*=\s*(.*)$/.exec(line);
    if (!m) return { values, error: line };
    values.set(normalKey(m[1]), { key: m[1], value: m[2].trim() });
  }
  return { values };
}

// What a save changes: each common key whose field differs from the file ("" removes it),
// each free line that is new or different, and each free key of the file no longer listed.
export function changesFor(
  s: InstanceSettings,
  fields: Record<string, string>,
  free: Map<string, { key: string; value: string }>,
): Record<string, string | null> {
  const now = currentValues(s);
  const common = new Set(s.common.map(normalKey));
  const changes: Record<string, string | null> = {};
  for (const key of s.common) {
    const want = (fields[key] ?? '').trim();
    const had = now.get(normalKey(key));
    if (want === (had?.value ?? '')) continue;
    changes[had?.key ?? key] = want === '' ? null : want;
  }
  for (const [k, kv] of free) {
    if (common.has(k)) continue;
    if (now.get(k)?.value !== kv.value) changes[kv.key] = kv.value;
  }
  for (const [k, kv] of now) {
    if (!common.has(k) && !free.has(k)) changes[kv.key] = null;
  }
  return changes;
}
