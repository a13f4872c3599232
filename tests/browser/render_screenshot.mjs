// Renders the README's picture of the page, docs/page.png: the show network of the
// fixtures after a finished scan, light theme, 1024 x 640, on a stand-in server.
//   node render_screenshot.mjs   (inside a network namespace, like every browser run)
import { fileURLToPath } from 'node:url';
import { launch } from './chromium.mjs';
import { openPage } from './harness.mjs';
import { showNetwork } from './fixtures.mjs';
import { StandIn } from './standin.mjs';

const out = fileURLToPath(new URL('../../docs/page.png', import.meta.url));
const server = await new StandIn().start();
server.set({ devices: showNetwork(), scan: { finished: '2026-12-15T12:00:00+01:00' } });
const browser = await launch();
try {
  const opened = await openPage(browser, server.url, { hash: '#' + server.token, width: 1024, height: 640, colorScheme: 'light' });
  await opened.page.waitForSelector('#rows tr[data-ip]');
  await opened.page.screenshot({ path: out });
  await opened.close();
  console.log(`docs/page.png 1024x640`);
} finally {
  await browser.close();
  await server.stop();
}
