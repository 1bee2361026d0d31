// The browser transport of `kelvarion serve`: calls as POST /api/call/<Method> with a
// bearer token, events from the server-sent event stream /api/events, answers to the
// application's questions as POST /api/dialog/<id>.
//
// It also keeps the link state (link.ts): a call that cannot reach the server, or an
// event stream that drops, makes it "disconnected", and the transport then probes the
// server every few seconds and opens a new stream once it answers; a 401 (a token from an
// earlier run, or none) makes it "unauthorised".
import type { Link } from './link';
import { unwrapEnvelope, type Deliver, type Transport } from './transport';

export const TOKEN_KEY = 'kelvarion-token';
export const BRIDGE_META = 'kelvarion-bridge';
export const UNAUTHORISED_TEXT = 'Not authorized: open the address that kelvarion serve printed';
export const UNREACHABLE_TEXT = 'Kelvarion is not reachable (disconnected)';
const RETRY_MS = 2000;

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
  link?: Link;
  retryMs?: number;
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
  if (response.status === 401) return UNAUTHORISED_TEXT;
  return detail || `request failed with status ${response.status}`;
}

export function createHttpTransport(opts: HttpOptions, deliver: Deliver): Transport {
  const doFetch = opts.fetch ?? globalThis.fetch.bind(globalThis);
  const Source = opts.EventSource ?? globalThis.EventSource;
  const link = opts.link;
  const retryMs = opts.retryMs ?? RETRY_MS;
  const names = new Set<string>();
  let source: EventSource | null = null;
  let retry: ReturnType<typeof setTimeout> | null = null;
  let probing = false;

  if (!opts.token) link?.set('unauthorised');

  // One request; network failures and 401s also set the link state.
  const post = async (path: string, body: unknown): Promise<Response> => {
    if (!opts.token) {
      link?.set('unauthorised');
      throw new Error(UNAUTHORISED_TEXT);
    }
    let response: Response;
    try {
      response = await doFetch(new URL(path, opts.base), {
        method: 'POST',
        headers: { Authorization: `Bearer ${opts.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
    } catch {
      lost();
      throw new Error(UNREACHABLE_TEXT);
    }
    if (response.status === 401) {
      closeStream();
      link?.set('unauthorised');
    }
    return response;
  };

  const call = async (method: string, args: unknown[]): Promise<unknown> => {
    const response = await post(`api/call/${encodeURIComponent(method)}`, args);
    if (!response.ok) throw new Error(await failureText(response));
    return unwrapEnvelope(await response.text());
  };

  const closeStream = () => {
    source?.close();
    source = null;
  };

  // The server went away (or a call could not reach it): probe until it answers.
  const lost = () => {
    if (link?.state === 'unauthorised') return;
    link?.set('disconnected');
    if (retry === null && !probing) retry = setTimeout(probe, retryMs);
  };

  const probe = async () => {
    retry = null;
    probing = true;
    try {
      await call('GetAppVersion', []);
    } catch {
      if (link?.state === 'disconnected') retry = setTimeout(probe, retryMs);
      return;
    } finally {
      probing = false;
    }
    // Answering again: a new stream, whose opening says "connected".
    closeStream();
    openStream();
  };

  const openStream = () => {
    if (!Source || source || names.size === 0 || !opts.token) return;
    const url = new URL('api/events', opts.base);
    url.searchParams.set('token', opts.token);
    const s = new Source(url.toString());
    source = s;
    s.onopen = () => link?.set('connected');
    s.onerror = () => {
      if (source !== s) return;
      // The browser retries a dropped stream by itself, but not one refused outright;
      // probing tells a stopped server from a changed token either way.
      closeStream();
      lost();
    };
    for (const name of names) listenOn(s, name);
  };

  const listenOn = (s: EventSource, name: string) => {
    s.addEventListener(name, (event) => {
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
  };

  return {
    kind: 'http',
    call,
    ready() {
      // The event stream starts with the first subscription; nothing is queued for it.
    },
    listen(name) {
      names.add(name);
      if (source) listenOn(source, name);
      else openStream();
    },
    async answer(id, text) {
      const response = await post(`api/dialog/${encodeURIComponent(id)}`, [text]);
      if (!response.ok) throw new Error(await failureText(response));
    },
  };
}
