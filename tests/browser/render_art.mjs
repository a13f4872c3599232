// Renders the SVG sources in web/art to the PNG images that the program embeds:
// node render_art.mjs  (logo at twice its shown size, icon at 64 x 64, transparent backgrounds)
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import path from 'node:path';
import { launch } from './chromium.mjs';

const web = fileURLToPath(new URL('../../web', import.meta.url));
const images = [['logo', 392, 52], ['favicon', 64, 64]];

const browser = await launch();
try {
  const page = await browser.newPage();
  for (const [name, width, height] of images) {
    const svg = fs.readFileSync(path.join(web, 'art', `${name}.svg`), 'utf8');
    await page.setViewportSize({ width, height });
    await page.setContent(`<style>html,body{margin:0;background:transparent}svg{display:block}</style>${svg}`);
    await page.locator('svg').screenshot({ path: path.join(web, `${name}.png`), omitBackground: true });
    console.log(`${name}.png ${width}x${height}`);
  }
} finally {
  await browser.close();
}
