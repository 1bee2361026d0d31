// The page's event wrapper: handler lists by event name, fed by whichever transport
// carries the application's events.
import type { EventArgs, EventName, UpdateProgress } from './types';

type Handler = (...args: any[]) => void;

export class EventHub {
  private handlers = new Map<string, Set<Handler>>();
  // Told the first time a name gets a handler, so a transport can start listening for it.
  constructor(private onFirstHandler: (name: string) => void = () => {}) {}

  on<N extends EventName>(name: N, handler: (...args: EventArgs[N]) => void): void;
  on(name: string, handler: Handler): void;
  on(name: string, handler: Handler): void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
      this.onFirstHandler(name);
    }
    set.add(handler);
  }

  // Adds `handler` and returns what removes that handler alone (others of the name stay).
  subscribe<N extends EventName>(name: N, handler: (...args: EventArgs[N]) => void): () => void {
    this.on(name, handler as Handler);
    return () => {
      this.handlers.get(name)?.delete(handler as Handler);
    };
  }

  // Removes every handler of that name.
  off(name: string): void {
    this.handlers.get(name)?.clear();
  }

  onUpdateProgress(handler: (progress: UpdateProgress) => void): () => void {
    this.on('update:progress', handler);
    return () => this.off('update:progress');
  }

  // Hands one event to its handlers; a failing handler does not stop the others.
  deliver(name: string, args: unknown[]): void {
    const set = this.handlers.get(name);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(...args);
      } catch (err) {
        console.error(`handler of ${name} failed`, err);
      }
    }
  }
}
