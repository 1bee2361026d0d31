// Takes screenshots of every screen and dialog of the built page (frontend/dist) in its
// preview simulation, in an 850 × 660 viewport like the window's, into screenshots/.
//   npm run build && node scripts/screenshots.mjs [name-filter]
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';
import { serveStatic } from './static-server.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const outDir = `${root}screenshots`;
mkdirSync(outDir, { recursive: true });
const only = process.argv[2];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Each scene: the address query, the theme, and what to do before the picture.
const scenes = [];
const scene = (name, query, theme, act = async () => {}) => scenes.push({ name, query, theme, act });
const firstRow = (page, status) => page.locator(`[id^="service-row-"][data-status="${status}"]`).first();
const rowId = async (page, status) =>
  (await firstRow(page, status).getAttribute('id')).replace('service-row-', '');

for (const theme of ['dark', 'light']) {
  scene(`main-empty-${theme}`, '?preview=empty', theme);
  scene(`main-sample-${theme}`, '', theme);
  scene(`main-showcase-${theme}`, '?preview=showcase', theme, async (page) => {
    await page.waitForSelector('[data-progress-detail]');
    await sleep(400);
  });
  scene(`dialog-new-${theme}`, '?preview=showcase', theme, async (page) => {
    await page.click('#btn-add-service-toolbar');
    await page.click('#btn-add-menu-custom');
    await page.waitForSelector('#new-service-name');
    await sleep(500);
  });
  scene(`dialog-connection-pg-${theme}`, '?preview=showcase', theme, async (page) => {
    await page.click(`#btn-connect-${await rowId(page, 'running')}`);
    await sleep(400);
  });
  scene(`dialog-about-available-${theme}`, '?preview=showcase&update=available', theme, async (page) => {
    await page.waitForSelector('#btn-update-pill');
    await page.click('#btn-about');
    await sleep(400);
  });
}

scene('main-filter-running', '?preview=showcase', 'dark', async (page) => {
  await page.click('#filter-status-running');
});
scene('main-filter-stopped-none', '', 'dark', async (page) => {
  await page.click(`#btn-toggle-${await rowId(page, 'stopped')}`);
  await page.click(`#btn-toggle-${await rowId(page, 'stopped')}`);
  await sleep(900);
  await page.click('#filter-status-stopped');
  await sleep(3000); // let the toasts go
});
scene('main-add-menu', '?preview=showcase', 'light', async (page) => {
  await page.click('#btn-add-service-toolbar');
  await sleep(300);
});
scene('main-context-menu-corner', '?preview=showcase', 'dark', async (page) => {
  await page.mouse.click(700, 640, { button: 'right' });
  await sleep(200);
  // right-click on the last row, near the window's lower right corner
  const last = page.locator('[id^="service-row-"]').last();
  const box = await last.boundingBox();
  await page.mouse.click(828, Math.min(650, box.y + box.height - 4), { button: 'right' });
  await page.waitForSelector('#context-menu');
  await sleep(300);
});
scene('main-context-menu-light', '?preview=showcase', 'light', async (page) => {
  const box = await firstRow(page, 'running').boundingBox();
  await page.mouse.click(box.x + 140, box.y + 30, { button: 'right' });
  await page.waitForSelector('#context-menu');
  await sleep(300);
});
scene('main-quick-add-progress', '', 'dark', async (page) => {
  await page.click('#btn-add-service-toolbar');
  await page.click('#btn-add-menu-mariadb');
  await page.waitForSelector('[data-progress-detail]');
  await sleep(900);
});
scene('main-empty-quick-add', '?preview=empty', 'light', async (page) => {
  await page.click('#btn-quick-add-redis');
  await sleep(120);
});
scene('main-starting', '', 'light', async (page) => {
  await page.click(`#btn-toggle-${await rowId(page, 'stopped')}`);
  await sleep(150);
});
scene('main-toasts', '?update=available', 'dark', async (page) => {
  await page.click(`#btn-toggle-${await rowId(page, 'stopped')}`);
  await sleep(1600);
});
scene('dialog-new-port-in-use', '?preview=showcase', 'dark', async (page) => {
  await page.click('#btn-add-service-toolbar');
  await page.click('#btn-add-menu-custom');
  await page.click('#engine-tile-redis');
  await sleep(300);
  await page.fill('#new-service-port', '8080');
  await sleep(500);
});
scene('dialog-new-error', '?preview=empty', 'light', async (page) => {
  await page.click('#btn-empty-configure-custom');
  await sleep(300);
  await page.fill('#new-service-name', '   ');
  await page.fill('#new-service-port', '80');
  await page.click('#btn-confirm-create-service');
  await sleep(300);
});
scene('dialog-edit-running', '?preview=showcase', 'dark', async (page) => {
  await page.click(`#btn-edit-${await rowId(page, 'running')}`);
});
scene('dialog-edit-stopped-light', '?preview=showcase', 'light', async (page) => {
  await page.click(`#btn-edit-${await rowId(page, 'stopped')}`);
  await page.fill('#edit-service-port', '5432');
  await page.click('#btn-save-service');
  await sleep(300);
});
scene('dialog-connection-redis-env', '?preview=showcase', 'dark', async (page) => {
  await page.click(`#btn-connect-${await rowId(page, 'stopped')}`);
  await page.click('#snippet-tab-env');
  await sleep(300);
});
scene('dialog-connection-mysql-go', '?preview=showcase', 'light', async (page) => {
  const rows = page.locator('[id^="service-row-"]');
  const id = (await rows.nth(2).getAttribute('id')).replace('service-row-', '');
  await page.click(`#btn-connect-${id}`);
  await page.click('#snippet-tab-go');
  await sleep(300);
});
scene('dialog-logs', '?preview=showcase', 'dark', async (page) => {
  await page.click(`#btn-logs-${await rowId(page, 'running')}`);
  await sleep(3500);
});
scene('dialog-logs-light', '?preview=showcase', 'light', async (page) => {
  await page.click(`#btn-logs-${await rowId(page, 'stopped')}`);
  await sleep(600);
});
scene('dialog-delete-running', '?preview=showcase', 'dark', async (page) => {
  await page.click(`#btn-delete-${await rowId(page, 'running')}`);
});
scene('dialog-delete-light', '?preview=showcase', 'light', async (page) => {
  await page.click(`#btn-delete-${await rowId(page, 'stopped')}`);
});
scene('dialog-about-latest', '', 'dark', async (page) => {
  await page.click('#btn-about');
  await page.waitForSelector('#about-latest');
});
scene('dialog-about-checking', '', 'light', async (page) => {
  await page.click('#btn-about');
  await sleep(150);
});
scene('dialog-about-failed', '?update=fail', 'dark', async (page) => {
  await page.click('#btn-about');
  await page.waitForSelector('#about-error');
});
scene('dialog-about-downloading', '?preview=showcase&update=available', 'dark', async (page) => {
  await page.click('#btn-about');
  await page.click('#btn-download-update');
  await sleep(700);
});
scene('dialog-about-ready', '?update=ready', 'light', async (page) => {
  await page.waitForSelector('#btn-update-pill');
  await page.click('#btn-about');
  await page.waitForSelector('#btn-restart-install');
});
scene('dialog-about-installing', '?update=ready', 'dark', async (page) => {
  await page.waitForSelector('#btn-update-pill');
  await page.click('#btn-about');
  await page.click('#btn-restart-install');
  await sleep(200);
});
scene('dialog-about-mandatory', '?preview=showcase&update=mandatory', 'dark', async (page) => {
  await page.waitForSelector('#about-mandatory');
  await page.keyboard.press('Escape');
  await page.mouse.click(20, 640);
  await sleep(300);
});
scene('dialog-about-mandatory-light', '?update=mandatory', 'light', async (page) => {
  await page.waitForSelector('#about-mandatory');
  await sleep(300);
});

const server = await serveStatic(`${root}dist`);
const { browser, cleanup } = await launchBrowser();
let failures = 0;
try {
  for (const s of scenes) {
    if (only && !s.name.includes(only)) continue;
    const page = await browser.newPage({ viewport: { width: 850, height: 660 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    await page.emulateMedia({ colorScheme: s.theme });
    await page.addInitScript((theme) => {
      localStorage.setItem('kelvarion-theme', theme);
      localStorage.removeItem('kelvarion-skipped-update');
    }, s.theme);
    try {
      await page.goto(server.url + s.query);
      await page.waitForSelector('header');
      await sleep(300);
      await s.act(page);
      await page.screenshot({ path: `${outDir}/${s.name}.png` });
      console.log(`${s.name}.png${errors.length ? `  page errors: ${errors.join(' | ')}` : ''}`);
      if (errors.length) failures++;
    } catch (e) {
      failures++;
      console.log(`${s.name}: FAILED ${e.message.split('\n')[0]}`);
    }
    await page.close();
  }
} finally {
  await cleanup();
  await server.close();
}
process.exit(failures ? 1 : 0);
