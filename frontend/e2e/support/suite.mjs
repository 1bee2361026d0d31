// The set-up every end-to-end file shares, made before the file's tests and taken down
// after them: the suite's paths, a release server over the engine mirror, `kelvarion
// serve` on it (unless the file starts its own) and one headless Chromium.
//
//   const suite = e2eSuite();
//   test('…', { skip: suite.skip }, async () => {
//     const page = await suite.open({ theme: 'dark' });
//     await suite.serve.call('ListInstances');
//   });
import { after, before } from 'node:test';
import { launchBrowser, openApp } from './page.mjs';
import { startReleaseServer } from './release-server.mjs';
import { startServe, suiteConfig } from './serve.mjs';

// `serve`: the options of the serve started before the tests, or false for none (the file
// then calls suite.startServe itself). `skip`: a further reason to skip the whole file.
export function e2eSuite({ serve = {}, skip: alsoSkip = false } = {}) {
  const { bin, mirror, skip } = suiteConfig();
  const started = []; // every serve started, stopped last-first at the end
  let closeBrowser;

  const suite = {
    bin,
    mirror,
    skip: skip || alsoSkip, // the tests' `skip` option
    release: undefined, // the release server
    serve: undefined, // the serve started last
    browser: undefined,

    // Starts `kelvarion serve` on the release server; it becomes suite.serve and is
    // stopped and removed after the tests unless disposed before.
    async startServe(options = {}) {
      suite.serve = await startServe({ bin, manifestURL: suite.release.url, ...options });
      started.push(suite.serve);
      return suite.serve;
    },
    // Stops the current serve and removes its folders.
    async disposeServe() {
      await suite.serve?.dispose();
      suite.serve = undefined;
    },
    // The page of the current serve in a new tab (openApp's options; `url` opens another
    // address of it, such as one with a wrong token).
    open({ url, ...options } = {}) {
      return openApp(suite.browser, url ? { ...suite.serve, url } : suite.serve, options);
    },
  };

  before(async () => {
    if (suite.skip) return;
    suite.release = await startReleaseServer({ mirror });
    if (serve) await suite.startServe(serve);
    ({ browser: suite.browser, cleanup: closeBrowser } = await launchBrowser());
  });

  after(async () => {
    await closeBrowser?.();
    for (const s of started.reverse()) await s.dispose();
    await suite.release?.close();
  });

  return suite;
}
