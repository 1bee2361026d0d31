// Renders public/icon.svg at 16, 32 and 48 pixels in headless Chromium and packs the
// pictures into public/favicon.ico (PNG entries). Run again after changing the icon:
//   node scripts/make-favicon.mjs
import { readFileSync, writeFileSync } from 'node:fs';
import { launchBrowser } from './browser.mjs';

const here = new URL('..', import.meta.url);
const svg = readFileSync(new URL('public/icon.svg', here), 'utf8');
const sizes = [16, 32, 48];

const { browser, cleanup } = await launchBrowser();
try {
  const pngs = [];
  for (const size of sizes) {
    const page = await browser.newPage({ viewport: { width: size, height: size } });
    await page.setContent(
      `<html><body style="margin:0;background:transparent">` +
        `<img src="data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}" ` +
        `width="${size}" height="${size}" style="display:block"></body></html>`,
    );
    pngs.push(await page.screenshot({ omitBackground: true }));
    await page.close();
  }
  // ICONDIR, one ICONDIRENTRY per picture, then the PNG bytes.
  const header = Buffer.alloc(6 + 16 * pngs.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(pngs.length, 4);
  let offset = header.length;
  pngs.forEach((png, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(sizes[i] % 256, at);
    header.writeUInt8(sizes[i] % 256, at + 1);
    header.writeUInt8(0, at + 2);
    header.writeUInt8(0, at + 3);
    header.writeUInt16LE(1, at + 4);
    header.writeUInt16LE(32, at + 6);
    header.writeUInt32LE(png.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  writeFileSync(new URL('public/favicon.ico', here), Buffer.concat([header, ...pngs]));
  console.log('wrote public/favicon.ico');
} finally {
  await cleanup();
}
