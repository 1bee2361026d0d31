// `kelvarion serve` under test: started with a data root, configuration and home folder of
// its own in a fresh temporary folder, on a free loopback port, and stopped by its process
// id with SIGTERM (the application then stops its instances and exits 0).
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const READY = /Kelvarion is serving on (http:\/\/\S+)/;

// Paths the suite needs, from the environment that CTest gives it. Without the engine
// mirror the tests are skipped (`skip` says why), or fail under CI=true.
export function suiteConfig() {
  const bin = process.env.KELVARION_BIN;
  if (!bin || !existsSync(bin)) throw new Error(`KELVARION_BIN must name the built kelvarion (got ${bin})`);
  const mirror =
    process.env.KELVARION_ENGINE_MIRROR || join(process.env.HOME ?? '', '.cache/kelvarion/engine-mirror');
  let skip = false;
  if (!existsSync(join(mirror, 'manifest.json'))) {
    skip = `engine mirror missing at ${mirror} (run scripts/engine-mirror)`;
    if (process.env.CI === 'true') throw new Error(skip);
  }
  return { bin, mirror, skip };
}

// A folder of stand-in desktop programs (xdg-open, x-terminal-emulator) that only record
// their arguments, one line per call, in <dir>/<name>.calls. Put first on PATH, they keep
// "open", "open folder" and "open terminal" from reaching the desktop.
export function standInPrograms(dir) {
  mkdirSync(dir, { recursive: true });
  for (const name of ['xdg-open', 'x-terminal-emulator']) {
    const script = join(dir, name);
    writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${script}.calls'\n`);
    chmodSync(script, 0o755);
  }
  return {
    dir,
    calls: (name) => {
      try {
        return readFileSync(join(dir, `${name}.calls`), 'utf8').split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
  };
}

// Starts `kelvarion serve`. The stand-in programs go first on the inherited PATH, or, with
// `standInsOnly`, are all that PATH holds. Resolves once it prints its address.
// `again` (an earlier, ended serve) starts it anew on the same folders, port and token,
// as a user who restarts it with KELVARION_TOKEN set; the folders then belong to the
// first one, which removes them.
export async function startServe({ bin, manifestURL, standInsOnly = false, env = {}, again = null }) {
  const owned = !again;
  const root = again ? again.root : mkdtempSync(join(tmpdir(), 'kelvarion-e2e-'));
  const dirs = {
    data: join(root, 'data'),
    home: join(root, 'home'),
    config: join(root, 'config'),
    cache: join(root, 'cache'),
    // The machine's installed engines are not the suite's: discovery looks in this empty
    // folder instead (a test that wants some lays them out here).
    system: join(root, 'system'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  const standIns = standInPrograms(join(root, 'bin'));
  const token = again ? again.token : randomBytes(16).toString('hex');

  // setpriv keeps the process id and has the kernel send SIGTERM should this runner die
  // without stopping it (a CTest time-out), so no server outlives the run.
  const setpriv = '/usr/bin/setpriv';
  const argv = [bin, 'serve', '--listen', `127.0.0.1:${again ? again.port : 0}`];
  const [command, ...args] = existsSync(setpriv) ? [setpriv, '--pdeathsig', 'TERM', '--', ...argv] : argv;
  const child = spawn(command, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      PATH: standInsOnly ? standIns.dir : `${standIns.dir}:${process.env.PATH}`,
      HOME: dirs.home,
      XDG_CONFIG_HOME: dirs.config,
      XDG_CACHE_HOME: dirs.cache,
      XDG_DATA_HOME: join(dirs.home, '.local/share'),
      KELVARION_DATA_DIR: dirs.data,
      KELVARION_MANIFEST_URL: manifestURL,
      KELVARION_TOKEN: token,
      KELVARION_SYSTEM_ROOT: dirs.system,
      TERMINAL: '', // the stand-in terminal is the one found
      ...env,
    },
  });
  let output = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const address = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`kelvarion serve printed no address:\n${output}`)), 20000);
    const take = (chunk) => {
      output += chunk;
      const m = READY.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.setEncoding('utf8').on('data', take);
    child.stderr.setEncoding('utf8').on('data', take);
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`kelvarion serve ended (${code ?? signal}) before serving:\n${output}`));
    });
  });
  let url;
  try {
    url = await address;
  } catch (e) {
    child.kill('SIGKILL');
    if (owned) rmSync(root, { recursive: true, force: true });
    throw e;
  }
  const base = new URL('/', url).toString();
  let exit = null;
  exited.then((e) => (exit = e));

  const serve = {
    url, // with ?token=
    base,
    // The token it serves with: the one given, or its own (env KELVARION_TOKEN: '').
    token: new URL(url).searchParams.get('token') || token,
    port: Number(new URL(url).port),
    root,
    pid: child.pid,
    dirs,
    standIns,
    output: () => output,
    exited,
    // Calls a bound method over the bridge, as the page does.
    async call(method, ...args) {
      const res = await fetch(new URL(`api/call/${method}`, base), {
        method: 'POST',
        headers: { Authorization: `Bearer ${serve.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      const body = await res.json();
      if (body.error !== undefined) throw new Error(`${method}: ${body.error}`);
      return body.result;
    },
    // The instances as the application lists them (it answers null for none).
    async list() {
      return (await serve.call('ListInstances')) ?? [];
    },
    // SIGTERM, then waits for the exit (SIGKILL after `ms`). Returns { code, signal }.
    async stop(ms = 45000) {
      if (!exit) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), ms);
        await exited;
        clearTimeout(timer);
      }
      return exit ?? (await exited);
    },
    // Stops the process when it still runs and removes its folders.
    async dispose() {
      const e = await serve.stop();
      if (owned) rmSync(root, { recursive: true, force: true });
      return e;
    },
  };
  return serve;
}

// Runs a program to its end without blocking this process, which may also serve what the
// program downloads (the release server): { status, stdout, stderr }.
export function runProgram(command, args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}

// Polls `fn` until it returns a truthy value; fails after `ms` with `what`.
export async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last?.message ?? JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Whether a process still exists (a zombie counts as gone).
export function processAlive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

// Runs lines of sh as a user at the serving machine would (what the page gave to copy), with
// `bin` (an engine's tools) first on PATH; answers what they print.
export function runShell(script, bin = '') {
  const path = bin ? `${bin}:/usr/bin:/bin` : '/usr/bin:/bin';
  return execFileSync('/bin/sh', ['-c', script], { encoding: 'utf8', env: { PATH: path, HOME: tmpdir() }, timeout: 30000 });
}
