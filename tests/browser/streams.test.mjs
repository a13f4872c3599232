// The media network in the page: the Streams tab with its clock warnings, the links to the senders'
// rows, and the facts that protocols tell of a device, in Debian's chromium against the stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch } from './chromium.mjs';
import { eventually, texts, standInSession, nextPoll, rowIPs, SCREENSHOT_DIR } from './harness.mjs';
import { device, mediaNetwork, FINISHED } from './fixtures.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
const session = (t, options) => standInSession(browser, t, { scan: { finished: FINISHED }, ...mediaNetwork(), ...options });
// Each row of the streams table as the texts of its cells.
const streamRows = page => page.$$eval('#streams tbody tr', rows => rows.map(r => [...r.cells].map(c => c.innerText.replace(/\s+/g, ' ').trim())));
const openStreams = page => page.getByRole('tab', { name: /Streams/ }).click();

test('the Streams tab: every stream with its sender, group, format and clock; the clocks\' warnings', async t => {
  const { page, server } = await session(t);
  await eventually(async () => assert.equal(await page.textContent('#count-streams'), '4'));
  assert.deepEqual(await texts(page, '[role="tab"]'), ['Devices 6', 'Manuals', 'Troubleshoot', 'Streams 4']);
  await openStreams(page);
  assert.deepEqual(await texts(page, '#streams th'), ['Name', 'Sender', 'Group', 'Format', 'Clock']);
  assert.deepEqual(await streamRows(page), [
    ['Stage L/R Left, Right', 'Stagebox 1 10.0.0.24', '239.69.83.171:5004', 'L24/48000/2', 'PTP domain 0 00-1d-c1-ff-fe-00-00-05'],
    ['Stage <mono>', 'Stagebox 1 10.0.0.24', '239.69.83.172:5004', 'L24/48000/2',
      'PTP domain 44 00-1d-c1-ff-fe-00-00-10 CLOCK MISMATCH The leader heard in domain 44 is 00-1d-c1-ff-fe-00-00-09 (10.0.0.9).'],
    ['Program', 'Playout 10.0.0.30', '239.69.83.180:5004', 'L24/48000/2',
      'PTP domain 0 00-1d-c1-ff-fe-00-00-77 CLOCK MISMATCH The leader heard in domain 0 is 00-1d-c1-ff-fe-00-00-05 (10.0.0.5).'],
    ['Talkback', '10.0.0.31', '239.69.83.181:5004', 'L24/48000/2', 'localmac=00-1D-C1-00-00-31'],
  ]);
  assert.deepEqual(await page.$$eval('#streams .finding', fs => fs.map(f => [f.className, f.innerText.replace(/\s+/g, ' ')])),
    [['finding lv-warn', 'CHECK Two clock leaders in domain 44: 10.0.0.9 and 10.0.0.10']]);
  assert.deepEqual(await page.$$eval('#streams a', as => as.map(a => a.dataset.arg)), ['10.0.0.24', '10.0.0.24', '10.0.0.30', '10.0.0.31']);

  // No leader heard in a stream's domain: no warning; clocks not heard: why, in place of warnings.
  const { clocks, streams } = mediaNetwork();
  server.set({ clocks: { listening: true, domains: [clocks.domains[1]] }, streams: streams.slice(0, 3) });
  await nextPoll(page);
  await eventually(async () => assert.equal(await page.textContent('#count-streams'), '3'));
  assert.deepEqual(await texts(page, '#streams .tag'), ['Clock mismatch'], 'the Program stream of domain 0 has no leader to compare with');
  server.set({ clocks: { listening: false, reason: 'needs permission to listen on ports 319 and 320', domains: [] } });
  await nextPoll(page);
  await eventually(async () => assert.deepEqual(await texts(page, '#streams > p'), ['Clocks not heard: needs permission to listen on ports 319 and 320.']));
  assert.deepEqual(await texts(page, '#streams .tag, #streams .finding'), []);

  // Before the first scan, and after one that heard no announcement.
  server.set({ clocks: null, streams: [] });
  await nextPoll(page);
  await eventually(async () => assert.deepEqual(await streamRows(page), [['The last scan heard no stream announced (SAP).']]));
  assert.equal(await page.textContent('#count-streams'), '');
  assert.deepEqual(await texts(page, '[role="tab"]'), ['Devices 6', 'Manuals', 'Troubleshoot', 'Streams']);
});

test('a sender\'s link shows its row in the table, also one that the filter or the search hid; a poll keeps the focus', async t => {
  const { page, server } = await session(t);
  await eventually(async () => assert.equal((await rowIPs(page)).length, 6));
  await page.getByRole('button', { name: /^Media/ }).click();
  await page.fill('#search', 'playout');
  await openStreams(page);
  await page.getByRole('link', { name: 'Playout' }).click();
  assert.equal(await page.getAttribute('#tab-devices', 'aria-selected'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.ip), '10.0.0.30', 'shown by the filter already');
  await openStreams(page);
  await page.getByRole('link', { name: 'Stagebox 1' }).first().click();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.ip), '10.0.0.24');
  assert.equal(await page.inputValue('#search'), '');
  assert.deepEqual(await page.$$eval('#chips [aria-pressed="true"]', bs => bs.map(b => b.dataset.kind)), ['All']);
  assert.equal((await rowIPs(page)).length, 6);

  // By keyboard: the tabs, then the links; a poll with nothing new redraws nothing.
  await page.focus('#tab-devices');
  for (const key of ['ArrowRight', 'ArrowRight', 'ArrowRight']) await page.keyboard.press(key);
  assert.equal(await page.getAttribute('#tab-streams', 'aria-selected'), 'true');
  await page.keyboard.press('Tab');
  const link = () => page.evaluate(() => [document.activeElement.textContent, document.activeElement.closest('tr').rowIndex]);
  assert.deepEqual(await link(), ['Stagebox 1', 1]);
  const status = await page.textContent('#status');
  server.set({ scan: { finished: '2026-12-15T05:10:07+01:00' } }); // shows in the status line alone
  await nextPoll(page);
  await eventually(async () => assert.notEqual(await page.textContent('#status'), status));
  assert.deepEqual(await link(), ['Stagebox 1', 1]);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.deepEqual(await link(), ['Playout', 3]);
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.ip), '10.0.0.30');
});

test('the dialog lists what protocols tell of a device, each under its label', async t => {
  const { page } = await session(t, { devices: [...mediaNetwork().devices, device('10.0.0.40', { facts: [{ label: '<b>Odd</b>', text: '<i>x</i>' }] })] });
  await eventually(async () => assert.equal((await rowIPs(page)).length, 7));
  await page.click('#rows tr[data-ip="10.0.0.24"]');
  const facts = async () => page.$$eval('#dlg-facts dt', dts => dts.map(dt => [dt.textContent, dt.nextElementSibling.textContent]));
  assert.deepEqual((await facts()).slice(2, 7), [
    ['Found by', 'Bonjour, NMOS, SAP'],
    ['NMOS', '1 device · 2 senders'],
    ['PTP clock', 'gmid 00-1d-c1-ff-fe-00-00-05 · locked'],
    ['Switch port', 'chassis 00-11-22-33-44-55 · port ge-0/0/12'],
    ['Clock follower', 'PTPv2 · domain 0'],
  ]);
  assert.equal(await page.textContent('#dlg-from'), 'Name from NMOS');
  await page.keyboard.press('Escape');
  await page.click('#rows tr[data-ip="10.0.0.5"]');
  assert.deepEqual((await facts()).find(f => f[0] === 'Clock leader'), ['Clock leader', 'PTPv2 · domain 0 · priority 128/128 · class 248']);
  await page.keyboard.press('Escape');
  await page.click('#rows tr[data-ip="10.0.0.40"]');
  assert.deepEqual((await facts()).find(f => f[0] === '<b>Odd</b>'), ['<b>Odd</b>', '<i>x</i>']);
});

test('the Streams tab from 400 to 1,280 pixels wide, in both themes: no sideways scrolling, every cell readable', async t => {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  for (const width of [1280, 800, 560, 400]) {
    for (const colorScheme of ['dark', 'light']) {
      const { page } = await session(t, { width, colorScheme });
      await openStreams(page);
      await eventually(async () => assert.equal((await streamRows(page)).length, 4));
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), `no sideways scrolling at ${width}`);
      const cells = await page.$$eval('#streams tbody tr:first-child td', tds => tds.map(td => [td.clientWidth, td.scrollWidth]));
      assert.ok(cells.every(([w, s]) => w >= 60 && s <= w), `cells at ${width}: ${JSON.stringify(cells)}`);
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `streams-${colorScheme}-${width}.png`), fullPage: true });
    }
  }
});
