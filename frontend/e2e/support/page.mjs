// The browser side of the end-to-end tests: Debian's Chromium, headless, through
// playwright-core (scripts/browser.mjs), showing the page that `kelvarion serve` serves in
// a viewport of the window's size, and the screenshots the run keeps.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../../scripts/browser.mjs';

export const VIEWPORT = { width: 850, height: 660 };

const repo = fileURLToPath(new URL('../../..', import.meta.url));
export const SCREENSHOT_DIR = process.env.E2E_SCREENSHOTS || join(repo, 'build/dev/e2e-screenshots');

export { launchBrowser };

// Opens the served page in a new tab. `theme` is stored as the user's choice ("dark",
// "light") before the page's own script runs; `storage` adds further local-storage keys.
// Uncaught page errors are collected in page.pageErrors.
export async function openApp(browser, serve, { theme = 'dark', storage = {} } = {}) {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: serve.base.replace(/\/$/, '') });
  const page = await browser.newPage({ viewport: VIEWPORT });
  page.pageErrors = [];
  page.on('pageerror', (e) => page.pageErrors.push(e.message));
  await page.emulateMedia({ colorScheme: theme });
  await page.addInitScript(
    ({ theme, storage }) => {
      localStorage.setItem('kelvarion-theme', theme);
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      // every toast's text, for the messages of failed tests
      window.__toastsShown = [];
      const seen = new WeakSet();
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('[data-toast-type]')) {
          if (!seen.has(el)) {
            seen.add(el);
            window.__toastsShown.push(el.textContent);
          }
        }
      }).observe(document, { childList: true, subtree: true });
    },
    { theme, storage },
  );
  await page.goto(serve.url);
  await page.waitForSelector('header');
  return page;
}

// Switches the theme with the header's toggle and waits until the page shows `theme`.
export async function toggleTheme(page, theme) {
  await page.click('#btn-theme-toggle');
  await page.mouse.move(1, 400); // no hover left on the button
  await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'dark');
}

// Saves a screenshot of the whole viewport as <name>.png, after the animations settle.
// Toasts are closed first for the pictures of dialogs, where they would hide the buttons.
export async function shot(page, name, { clearToasts = name.startsWith('dialog-') } = {}) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  if (clearToasts) {
    for (const close of await page.locator('[data-toast-type] button').all()) {
      await close.click({ timeout: 1000 }).catch(() => {}); // it may have gone by itself
    }
  }
  await page.waitForTimeout(350);
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`), animations: 'disabled' });
}

// Waits for a toast whose text contains `text` (or matches it, a RegExp). On failure the
// error lists every toast the page has shown.
export async function expectToast(page, text, timeout = 30000) {
  try {
    await page.locator('[data-toast-type]', { hasText: text }).first().waitFor({ timeout });
  } catch (e) {
    const shown = await page.evaluate(() => window.__toastsShown).catch(() => '?');
    throw new Error(`no toast ${text}; toasts shown: ${JSON.stringify(shown)}\n${e.message}`);
  }
}

export const row = (page, id) => page.locator(`#service-row-${id}`);

// Waits until the element's text matches `expected` (a RegExp, or a text it contains).
export async function waitText(locator, expected, timeout = 20000) {
  const end = Date.now() + timeout;
  let last = null;
  for (;;) {
    last = await locator.textContent({ timeout: 1000 }).catch(() => null);
    if (last !== null && (expected instanceof RegExp ? expected.test(last) : last.includes(expected))) {
      return last;
    }
    if (Date.now() > end) {
      throw new Error(`${locator} should show ${expected}; it shows ${JSON.stringify(last)}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits until the element's attribute has `value`.
export async function waitAttr(locator, name, value, timeout = 20000) {
  const end = Date.now() + timeout;
  let last = null;
  for (;;) {
    last = await locator.getAttribute(name, { timeout: 1000 }).catch(() => null);
    if (last === value) return;
    if (Date.now() > end) throw new Error(`${locator} should have ${name}=${value}; it has ${last}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
