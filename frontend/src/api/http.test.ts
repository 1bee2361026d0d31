import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { createHttpTransport, servedByBridge, takeToken, TOKEN_KEY } from './http';
import { Link } from './link';

// A stand-in of `kelvarion serve` on 127.0.0.1: answers by method name and records what
// it was sent.
interface Seen {
  method: string;
  url: string;
  auth: string | undefined;
  type: string | undefined;
  body: string;
}
let server: Server;
let base: string;
const seen: Seen[] = [];

async function readBody(req: IncomingMessage): Promise<string> {
  let body = '';
  for await (const chunk of req) body += chunk;
  return body;
}

beforeAll(async () => {
  server = createServer(async (req, res) => {
    const body = await readBody(req);
    seen.push({ method: req.method!, url: req.url!, auth: req.headers.authorization, type: req.headers['content-type'], body });
    if (req.headers.authorization !== 'Bearer secret') {
      res.writeHead(401).end('unauthorized');
      return;
    }
    const name = decodeURIComponent(req.url!.replace('/app/api/call/', ''));
    const json = (status: number, value: unknown) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    switch (name) {
      case 'ListInstances':
        return json(200, { result: null });
      case 'GetAppVersion':
        return json(200, { result: '0.2.1-beta' });
      case 'StartInstance':
        return json(200, { error: 'port 5432 is already in use' });
      case 'StopInstance':
        return json(200, {});
      case 'CheckPort':
        return json(400, { error: 'CheckPort: argument 1 must be an integer' });
      default:
        res.writeHead(404).end('unknown method');
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/app/index.html`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

describe('HTTP bridge calls', () => {
  const transport = () => createHttpTransport({ base, token: 'secret' }, () => {});

  it('posts the arguments as a JSON array with the bearer token', async () => {
    seen.length = 0;
    await expect(transport().call('GetAppVersion', [])).resolves.toBe('0.2.1-beta');
    await transport().call('StopInstance', ['id-1']);
    expect(seen).toEqual([
      { method: 'POST', url: '/app/api/call/GetAppVersion', auth: 'Bearer secret', type: 'application/json', body: '[]' },
      { method: 'POST', url: '/app/api/call/StopInstance', auth: 'Bearer secret', type: 'application/json', body: '["id-1"]' },
    ]);
  });

  it.each([
    ['a null result', 'ListInstances', [], { value: null }],
    ['no value at all', 'StopInstance', ['x'], { value: null }],
    ['an error answer', 'StartInstance', ['x'], { error: 'port 5432 is already in use' }],
    ['a refused argument', 'CheckPort', ['x'], { error: 'CheckPort: argument 1 must be an integer' }],
    ['an unknown method', 'Nope', [], { error: 'unknown method' }],
  ])('%s', async (_case, method, args, want) => {
    const call = transport().call(method, args);
    if ('error' in want) await expect(call).rejects.toThrow(want.error);
    else await expect(call).resolves.toBe(want.value);
  });

  it('says how to get in when the token is wrong', async () => {
    const t = createHttpTransport({ base, token: 'wrong' }, () => {});
    await expect(t.call('GetAppVersion', [])).rejects.toThrow(/Not authorized/);
  });
});

describe('HTTP bridge events', () => {
  it('opens one event stream with the token and delivers each event with its arguments', () => {
    const sources: FakeSource[] = [];
    class FakeSource {
      listeners = new Map<string, (e: { data: string }) => void>();
      constructor(public url: string) {
        sources.push(this);
      }
      addEventListener(name: string, fn: (e: { data: string }) => void) {
        this.listeners.set(name, fn);
      }
    }
    const deliver = vi.fn();
    const t = createHttpTransport(
      { base, token: 'a b', EventSource: FakeSource as unknown as typeof EventSource },
      deliver,
    );
    t.listen('instance:status');
    t.listen('download:progress');
    expect(sources).toHaveLength(1);
    expect(sources[0].url).toBe(`${new URL('api/events', base)}?token=a+b`);

    sources[0].listeners.get('instance:status')!({ data: '["id-1","running"]' });
    sources[0].listeners.get('download:progress')!({ data: '[{"engine":"redis","percent":12.5}]' });
    expect(deliver.mock.calls).toEqual([
      ['instance:status', ['id-1', 'running']],
      ['download:progress', [{ engine: 'redis', percent: 12.5 }]],
    ]);
  });
});

describe('HTTP bridge link state', () => {
  class FakeSource {
    static made: FakeSource[] = [];
    onopen: (() => void) | null = null;
    onerror: (() => void) | null = null;
    closed = false;
    constructor(public url: string) {
      FakeSource.made.push(this);
    }
    addEventListener() {}
    close() {
      this.closed = true;
    }
  }
  const ES = FakeSource as unknown as typeof EventSource;

  it.each([
    ['no token at all', '', 'unauthorised'],
    ['a token of an earlier run', 'wrong', 'unauthorised'],
    ['the right token', 'secret', 'connected'],
  ])('%s', async (_case, token, want) => {
    const link = new Link();
    const t = createHttpTransport({ base, token, link, EventSource: ES }, () => {});
    await t.call('GetAppVersion', []).catch(() => {});
    expect(link.state).toBe(want);
  });

  it('goes "disconnected" when serve is gone and reconnects the stream once it answers', async () => {
    FakeSource.made = [];
    const link = new Link();
    let up = false;
    const flaky: typeof fetch = (input, init) =>
      up ? fetch(input, init) : Promise.reject(new TypeError('Failed to fetch'));
    const t = createHttpTransport({ base, token: 'secret', link, EventSource: ES, fetch: flaky, retryMs: 10 }, () => {});
    t.listen('instance:status');
    FakeSource.made[0].onopen!();
    expect(link.state).toBe('connected');

    FakeSource.made[0].onerror!(); // the stream dropped
    expect(link.state).toBe('disconnected');
    expect(FakeSource.made[0].closed).toBe(true);
    await expect(t.call('ListInstances', [])).rejects.toThrow(/not reachable/);
    await new Promise((r) => setTimeout(r, 50));
    expect(FakeSource.made).toHaveLength(1); // nothing answers: no new stream yet

    up = true;
    await vi.waitFor(() => expect(FakeSource.made).toHaveLength(2));
    expect(link.state).toBe('disconnected'); // until the new stream opens
    FakeSource.made[1].onopen!();
    expect(link.state).toBe('connected');
  });
});

describe('token and marker', () => {
  function fakeWindow(href: string, stored: Record<string, string> = {}) {
    const storage = new Map(Object.entries(stored));
    const win = {
      location: { href },
      sessionStorage: {
        getItem: (k: string) => storage.get(k) ?? null,
        setItem: (k: string, v: string) => storage.set(k, v),
      },
      history: {
        state: null,
        replaceState: (_s: unknown, _t: string, url: string) => {
          win.location.href = new URL(url, win.location.href).href;
        },
      },
    };
    return { win: win as unknown as Window, storage };
  }

  it('takes the token from the address, keeps it and removes it from the address', () => {
    const { win, storage } = fakeWindow('http://127.0.0.1:7000/?token=abc123&preview=x#top');
    expect(takeToken(win)).toBe('abc123');
    expect(storage.get(TOKEN_KEY)).toBe('abc123');
    expect(win.location.href).toBe('http://127.0.0.1:7000/?preview=x#top');
  });

  it('uses the kept token after a reload', () => {
    const { win } = fakeWindow('http://127.0.0.1:7000/', { [TOKEN_KEY]: 'kept' });
    expect(takeToken(win)).toBe('kept');
  });

  it('recognises the document the bridge marked', () => {
    const doc = (content: string | null) =>
      ({
        querySelector: () => (content === null ? null : { getAttribute: () => content }),
      }) as unknown as Document;
    expect(servedByBridge(doc('http'))).toBe(true);
    expect(servedByBridge(doc(''))).toBe(false);
    expect(servedByBridge(doc(null))).toBe(false);
  });
});
