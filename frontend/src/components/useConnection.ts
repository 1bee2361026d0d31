// The application's connection details of each instance, for the rows, the right-click
// menu and the edit dialog: their URIs carry the password, so the page asks for them
// instead of building one. Asked again when an instance's port, status or record changes
// (an instance made before passwords gets one at its next start) and after the page sets
// a password; the last answer stays shown meanwhile. A copy must happen while the click
// is being handled (WebKit allows the clipboard only then), so it takes the answer already
// here rather than waiting for one.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/api';
import type { ConnectionDetails, Instance } from '../api/types';

type Entry = { key: string; details: ConnectionDetails };

const answers = new Map<string, Entry>();
const listeners = new Set<() => void>();

const keyOf = (i: Pick<Instance, 'port' | 'status' | 'updated_at'>) => `${i.port}|${i.status}|${i.updated_at ?? ''}`;

// The last answer for this instance, if any.
export function knownConnection(id: string): ConnectionDetails | null {
  return answers.get(id)?.details ?? null;
}

// Forgets the answer for this instance (its password changed): every user asks again.
export function forgetConnection(id: string): void {
  answers.delete(id);
  for (const l of listeners) l();
}

// Asks the application and keeps the answer.
export async function fetchConnection(instance: Instance): Promise<ConnectionDetails> {
  const details = await api.connectionDetails(instance.id);
  answers.set(instance.id, { key: keyOf(instance), details });
  for (const l of listeners) l();
  return details;
}

export function useConnection(instance: Instance | null): ConnectionDetails | null {
  const [, rerender] = useState(0);
  useEffect(() => {
    const l = () => rerender((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  const entry = instance ? answers.get(instance.id) : undefined;
  const key = instance ? keyOf(instance) : '';
  const stale = !!instance && entry?.key !== key;
  useEffect(() => {
    if (instance && stale) fetchConnection(instance).catch((e) => console.error('connection details', e));
  }, [instance?.id, key, stale]);
  return entry?.details ?? null;
}
