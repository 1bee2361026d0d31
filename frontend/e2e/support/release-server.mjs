// The release server of the end-to-end tests: a real HTTP server on 127.0.0.1 that plays
// the product's release site. It serves
//   /manifest.json               the engine mirror's engines, their archives re-addressed to
//                                this server, plus an "app" block the test sets at will;
//   /engines/<engine>/<version>/<file>   the mirror's archives;
//   /releases/<file>             an installer the test provides.
// A test can hold one transfer part-way (hold), so the page's download progress can be
// looked at without depending on timing; everything held is let go when the server closes.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { basename } from 'node:path';
import { fileURLToPath } from 'node:url';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PLATFORMS = ['linux-amd64', 'linux-arm64'];

export async function startReleaseServer({ mirror }) {
  const mirrorManifest = JSON.parse(readFileSync(`${mirror}/manifest.json`, 'utf8'));
  const files = new Map(); // address path -> { path } or { bytes }
  const holds = [];
  const requests = [];
  let app = null;

  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    requests.push({ path, headers: req.headers });
    if (path === '/manifest.json') {
      const body = JSON.stringify(manifest());
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
      return;
    }
    const file = files.get(path);
    if (!file || req.method !== 'GET') {
      res.writeHead(404).end('not found');
      return;
    }
    const bytes = file.bytes ?? readFileSync(file.path);
    const hold = holds.find((h) => !h.used && path.startsWith(h.prefix));
    // A whole file every time (no ranges): a fresh download never asks for one, and a
    // downloader must take a 200 answer as starting over.
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
    if (!hold) {
      res.end(bytes);
      return;
    }
    hold.used = true;
    void (async () => {
      // Two pieces some time apart, so the client reports bytes between them, then wait.
      const first = Math.floor(bytes.length * 0.3);
      const second = Math.floor(bytes.length * 0.45);
      res.write(bytes.subarray(0, first));
      await sleep(400);
      res.write(bytes.subarray(first, second));
      hold.reachedResolve({ done: second, total: bytes.length });
      await hold.released;
      if (!res.destroyed) res.end(bytes.subarray(second));
    })();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;

  // The mirror's engines with every archive served from here.
  const engines = {};
  for (const [engine, entry] of Object.entries(mirrorManifest.engines ?? {})) {
    engines[engine] = {
      versions: (entry.versions ?? []).map((v) => {
        const platforms = {};
        for (const [key, p] of Object.entries(v.platforms ?? {})) {
          const local = fileURLToPath(p.url);
          const path = `/engines/${engine}/${v.version}/${basename(local)}`;
          files.set(path, { path: local });
          platforms[key] = { ...p, url: base + path };
        }
        return { ...v, platforms };
      }),
    };
  }

  const manifest = () => ({
    version: 1,
    updated_at: '2025-01-01T00:00:00Z',
    ...(app ? { app } : {}),
    engines,
  });

  return {
    url: `${base}/manifest.json`,
    requests,
    engineVersions: (engine) => engines[engine]?.versions.map((v) => v.version) ?? [],

    // Offers a release of the program whose installer is `bytes` under the name `file`.
    offerRelease({ version, mandatory = false, notes = '', name = '', file, bytes }) {
      const path = `/releases/${file}`;
      files.set(path, { bytes });
      const sha256 = createHash('sha256').update(bytes).digest('hex');
      app = {
        version,
        name,
        mandatory,
        notes,
        url: `${base}/releases/`,
        published_at: '2025-01-01T00:00:00Z',
        platforms: Object.fromEntries(PLATFORMS.map((k) => [k, { url: base + path, sha256 }])),
      };
      return { url: base + path, sha256 };
    },
    // Offers the running version itself: no update.
    offerNoRelease() {
      app = null;
    },

    // Holds the next transfer whose path starts with `prefix` after about half of it.
    // `reached` resolves (with the bytes sent and the total) once the client has had them;
    // `release` lets the transfer finish, or, before it began, withdraws the hold.
    hold(prefix) {
      const h = { prefix, used: false };
      h.reached = new Promise((resolve) => (h.reachedResolve = resolve));
      h.released = new Promise((resolve) => (h.release = resolve));
      holds.push(h);
      return {
        reached: h.reached,
        release: () => {
          h.used = true;
          h.release();
        },
      };
    },

    async close() {
      for (const h of holds) h.release();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
