// The browser transport of `kelvarion serve`: calls as POST /api/call/<Method> with a
// bearer token, events from the server-sent event stream /api/events.
import { unwrapEnvelope, type Deliver, type Transport } from './transport';

export const TOKEN_KEY = 'kelvarion-token';
export const BRIDGE_META = 'kelvarion-bridge';

// Whether the server marked the document as served by the bridge.
export function servedByBridge(doc: Document = document): boolean {
  const meta = doc.querySelector(`meta[name="${BRIDGE_META}"]`);
  return meta?.getAttribute('content') === 'http';
}

// Takes the token from the address (then keeps it in sessionStorage and removes it from
// the address bar, so it is not bookmarked or shared), else from sessionStorage.
export function takeToken(win: Window = window): string {
  const url = new URL(win.location.href);
  const fromAddress = url.searchParams.get('token');
  if (fromAddress) {
    try {
      win.sessionStorage.setItem(TOKEN_KEY, fromAddress);
    } catch {
      // storage unavailable: the token lives for this page only
    }
    url.searchParams.delete('token');
    win.history.replaceState(win.history.state, '', url.pathname + url.search + url.hash);
    return fromAddress;
  }
  try {
    return win.sessionStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return '';
  }
}

export interface HttpOptions {
  base: string; // address the api paths are resolved against
  token: string;
  fetch?: typeof fetch;
  EventSource?: typeof EventSource;
}

async function failureText(response: Response): Promise<string> {
  let detail = '';
  try {
    const text = await response.text();
    try {
      const body = JSON.parse(text);
      detail = typeof body?.error === 'string' ? body.error : text;
    } catch {
      detail = text;
    }
  } catch {
    // no body
  }
  detail = detail.trim();
  if (response.status === 401) {
    return 'Not authorized: open the address that kelvarion serve printed';
  }
  return detail || `request failed with status ${response.status}`;
}

export function createHttpTransport(opts: HttpOptions, deliver: Deliver): Transport {
  const doFetch = opts.fetch ?? globalThis.fetch.bind(globalThis);
  const Source = opts.EventSource ?? globalThis.EventSource;
  let source: EventSource | null = null;

  return {
    kind: 'http',
    async call(method, args) {
      const url = new URL(`api/call/${encodeURIComponent(method)}`, opts.base);
      const response = await doFetch(url, {
        method: 'POST',
        headers: {
          Authorization: `Bearer ${opts.token}`,
          'Content-Type': 'application/json',
        },
        body: JSON.stringify(args),
      });
      if (!response.ok) throw new Error(await failureText(response));
      return unwrapEnvelope(await response.text());
    },
    ready() {
      // The event stream starts with the first subscription; nothing is queued for it.
    },
    listen(name) {
      if (!Source) return;
      if (!source) {
        const url = new URL('api/events', opts.base);
        url.searchParams.set('token', opts.token);
        source = new Source(url.toString());
      }
      source.addEventListener(name, (event) => {
        const data = (event as MessageEvent<string>).data;
        let args: unknown;
        try {
          args = JSON.parse(data);
        } catch {
          console.error(`malformed data of event ${name}: ${data}`);
          return;
        }
        deliver(name, Array.isArray(args) ? args : [args]);
      });
    },
  };
}
