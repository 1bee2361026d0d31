// Whether the page can reach the application: always "connected" in the window and the
// preview; over the browser bridge it follows the calls and the event stream.
//   connected     calls and events go through
//   disconnected  `kelvarion serve` does not answer (stopped, restarting, network gone);
//                 the transport keeps trying and says "connected" again once it answers
//   unauthorised  the page has no token, or not the one `serve` runs with
export type LinkState = 'connected' | 'disconnected' | 'unauthorised';

type Listener = (state: LinkState, previous: LinkState) => void;

export class Link {
  private current: LinkState = 'connected';
  private listeners = new Set<Listener>();

  get state(): LinkState {
    return this.current;
  }

  set(state: LinkState): void {
    if (state === this.current) return;
    const previous = this.current;
    this.current = state;
    for (const listener of [...this.listeners]) listener(state, previous);
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}
