// The rules of a port field, shared by the new-instance and the edit dialog: the range,
// the owner of a taken port when it is one of ours, and the next free port to offer.
import type { Instance } from '../api/types';
import { MAX_PORT, MIN_PORT, validPort } from './engines';

// The number in a port field; 0 when it holds none.
export function parsePort(text: string): number {
  const n = parseInt(text, 10);
  return Number.isFinite(n) ? n : 0;
}

// What the field shows beside its label.
export type PortVerdict =
  | { kind: 'range' } // outside 1024–65535: no check is asked
  | { kind: 'checking' }
  | { kind: 'free' }
  | { kind: 'taken'; owner?: string }; // owner: the name of our instance that holds it

// The verdict for `port` once the application answered `free` (undefined while it has not).
// `self` is the instance being edited, which never counts as the owner of its own port.
export function portVerdict(
  port: number,
  free: boolean | undefined,
  instances: Pick<Instance, 'id' | 'name' | 'port'>[],
  self?: string,
): PortVerdict {
  if (!validPort(port)) return { kind: 'range' };
  const owner = instances.find((i) => i.port === port && i.id !== self);
  if (owner) return { kind: 'taken', owner: owner.name };
  if (free === undefined) return { kind: 'checking' };
  return free ? { kind: 'free' } : { kind: 'taken' };
}

// The first port above `from` that none of our instances holds and `isFree` accepts,
// trying at most `limit` ports; null when none was found.
export async function nextFreePort(
  from: number,
  isFree: (port: number) => Promise<boolean>,
  instances: Pick<Instance, 'id' | 'port'>[],
  self?: string,
  limit = 100,
): Promise<number | null> {
  const ours = new Set(instances.filter((i) => i.id !== self).map((i) => i.port));
  let port = Math.max(from + 1, MIN_PORT);
  for (let tries = 0; tries < limit && port <= MAX_PORT; tries++, port++) {
    if (ours.has(port)) continue;
    try {
      if (await isFree(port)) return port;
    } catch {
      // a failed check is no answer; try the next one
    }
  }
  return null;
}
