// The rules of a port field, shared by the new-instance and the edit dialog: the range and
// the owner of a taken port when it is one of ours. The next free port to offer is the
// application's answer (api.nextFreePort), which knows every booking and every listener.
import type { Instance } from '../api/types';
import { validPort } from './engines';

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
