// Shared pieces of the browser tests: a page opened in a context of its own with a fake clock,
// a watch for policy violations, script errors and requests that leave the server, a retrying
// assertion for what the page does asynchronously, and the axe-core audit.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { StandIn, BUILD_DIR } from './standin.mjs';

export const SCREENSHOT_DIR = path.join(BUILD_DIR, 'screenshots');

// axe-core's script, for a page to evaluate before `audit`.
export const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Serious and critical findings of axe-core on the page as it stands. One is known and kept: the
// theme button shows the two themes, "Light / dark", while its name says what a press does,
// "Switch light or dark".
const KNOWN = ['label-content-name-mismatch: #theme'];
export async function audit(page, what) {
  const violations = await page.evaluate(async () => (await axe.run(document, { resultTypes: ['violations'] })).violations
    .filter(v => v.impact === 'serious' || v.impact === 'critical')
    .flatMap(v => v.nodes.map(n => `${v.id}: ${n.target.join(' ')}`)));
  assert.deepEqual(violations.filter(v => !KNOWN.includes(v)), [], what);
}

// Retries an assertion until it holds or the time is up; the last failure is thrown.
export async function eventually(check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    try { return await check(); } catch (e) { if (Date.now() > end) throw e; }
    await new Promise(r => setTimeout(r, 25));
  }
}

// Opens the page of the server at `origin` in a fresh context. Unless `time` is null, the page's
// clock is fake and stands still at `time`, so its timers run only when a test advances them
// (`page.clock.runFor`).
// Returns { page, context, problems, close }; close() asserts that nothing went wrong.
export async function openPage(browser, origin, {
  hash = '', width = 1280, height = 800, colorScheme = 'dark', timezoneId = 'UTC',
  time = new Date('2026-12-15T12:00:00Z'), context: shared,
} = {}) {
  const context = shared || await browser.newContext({
    viewport: { width, height }, colorScheme, locale: 'en-US', timezoneId, acceptDownloads: true,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', e => problems.push('script error: ' + e.message));
  page.on('console', m => {
    // Answers with an error status are logged by the browser; tests check those calls themselves.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push('console: ' + m.text());
  });
  page.on('request', r => {
    if (!/^(blob|data):/.test(r.url()) && !r.url().startsWith(origin + '/')) problems.push('request outside the server: ' + r.url());
  });
  await page.addInitScript(() => document.addEventListener('securitypolicyviolation',
    e => console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`)));
  if (time) {
    // Installed a moment before `time` and paused there, before the page has any timers.
    await page.clock.install({ time: time.getTime() - 1000 });
    await page.clock.pauseAt(time);
  }
  await page.goto(origin + '/' + hash);
  return {
    page, context, problems,
    async close() {
      await page.close();
      if (!shared) await context.close();
      assert.deepEqual(problems, []);
    },
  };
}

// The texts of the elements that match `selector`, trimmed, with inner white space collapsed.
export function texts(page, selector) {
  return page.$$eval(selector, els => els.map(e => e.textContent.replace(/\s+/g, ' ').trim()));
}

// A stand-in server with the given devices, scan record, site, clocks, streams, watch and manuals, and
// the page opened on it with the token; both are closed after the test `t`.
export async function standInSession(browser, t, { devices = [], scan = {}, site, clocks, streams, watch, library, ...options } = {}) {
  const server = await new StandIn().start();
  server.set({ devices, scan, site, clocks, streams, watch });
  if (library) server.library.library.manuals = library;
  const opened = await openPage(browser, server.url, { hash: '#' + server.token, ...options });
  t.after(async () => { await opened.close(); await server.stop(); });
  return { server, ...opened };
}

// Waits until the device dialog is closed and its "close" event has been handled. The browser
// hides the dialog and gives the focus back at once but fires that event a moment later, and only
// then does the page forget the dialog's device and put the focus on its row: a dialog opened in
// between would lose its device to the late event.
export const dialogClosed = page => eventually(async () => assert.deepEqual(
  await page.evaluate(() => [document.getElementById('dlg').open, ui.openIP, ui.openGone]), [false, null, null]));

// Lets the page's state timer fire once.
export const nextPoll = page => page.clock.runFor(1500);
export const rowIPs = page => page.$$eval('#rows tr[data-ip]', rows => rows.map(r => r.dataset.ip));
