// The page in Debian's chromium against a stand-in server whose answers each test sets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch } from './chromium.mjs';
import { StandIn, UPDATE_HOST } from './standin.mjs';
import { openPage, eventually, texts, standInSession, nextPoll, rowIPs, SCREENSHOT_DIR } from './harness.mjs';
import { device, showNetwork, FINISHED } from './fixtures.mjs';

const NOT_RUNNING = 'The Quillmap app is not running. Open it again from your Applications or Start menu.';
let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
const session = (t, options) => standInSession(browser, t, options);
const chips = page => page.$$eval('#chips button', bs => bs.map(b => `${b.dataset.kind} ${b.querySelector('small').textContent}${b.getAttribute('aria-pressed') === 'true' ? ' pressed' : ''}`));
const status = page => page.textContent('#status');

test('the frame: title, header, scan bar, tabs and footer with their texts and roles', async t => {
  const { page, server } = await session(t, { devices: [device('10.0.0.1', { name: 'A', kinds: ['NDI'] })], scan: { finished: FINISHED } });
  await eventually(async () => assert.equal(await status(page), 'Found 1 device · last scan 4:00:07 AM'));
  assert.equal(await page.title(), 'Quillmap · Tarrowin');
  const logo = page.getByRole('img', { name: 'Tarrowin' });
  assert.deepEqual(await logo.evaluate(i => [i.getAttribute('src'), i.width, i.height, i.naturalWidth, i.naturalHeight]), ['/logo.png', 196, 26, 392, 52]);
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Quillmap');
  assert.equal(await page.textContent('.ver'), 'v1.0.0');
  for (const name of ['Check for updates', 'Switch light or dark', 'Quit', 'Scan again', 'Deep scan', 'Export CSV']) {
    assert.ok(await page.getByRole('button', { name, exact: true }).isVisible(), name);
  }
  assert.equal(await page.getByRole('button', { name: 'Switch light or dark' }).textContent(), 'Light / dark');
  assert.equal(await page.getAttribute('#deep', 'title'), 'Also knocks on every address in your subnet. Finds devices that do not announce themselves. Takes about a minute.');
  assert.match(await page.getAttribute('#scan', 'class'), /primary/);
  assert.equal(await page.getByRole('button', { name: 'Stop' }).count(), 0, 'Stop is hidden while idle');
  assert.equal(await page.isHidden('#progress'), true);
  assert.equal(await page.getAttribute('#status', 'role'), 'status');
  assert.equal(await page.getAttribute('#status', 'aria-live'), 'polite');
  assert.deepEqual(await texts(page, '[role="tab"]'), ['Devices 1', 'Manuals', 'Troubleshoot', 'Streams']);
  assert.deepEqual(await page.$$eval('[role="tab"]', ts => ts.map(t => t.getAttribute('aria-selected'))), ['true', 'false', 'false', 'false']);
  assert.deepEqual(await page.$$eval('[role="tabpanel"]', ps => ps.map(p => p.hidden)), [false, true, true, true]);
  const search = page.getByRole('searchbox', { name: 'Search devices' });
  assert.equal(await search.getAttribute('placeholder'), 'Search name, address, maker, model');
  assert.equal(await page.getByRole('group', { name: 'Filter by type' }).count(), 1);
  assert.equal(await page.textContent('footer'), 'Tarrowin Quillmap runs only on this computer. It listens for devices on your local network, ' +
    `and never sends what it finds anywhere. Checking for updates contacts ${UPDATE_HOST}, and only when you ask.`);
  assert.equal(await page.getAttribute('link[rel="icon"]', 'href'), '/favicon.png');
  const served = Buffer.from(await (await fetch(server.url + '/')).arrayBuffer());
  assert.ok(served.length < 108_000, `the page as served is ${served.length} bytes`);
});

test('the token comes from the fragment, leaves the address bar, and survives a reload in session storage', async t => {
  const { page, server } = await session(t, { scan: { finished: FINISHED } });
  assert.equal(page.url(), server.url + '/');
  await eventually(async () => assert.equal(await status(page), 'Found 0 devices · last scan 4:00:07 AM'));
  assert.equal(await page.evaluate(() => sessionStorage.getItem('scan-token')), server.token);
  await page.reload();
  assert.equal(page.url(), server.url + '/');
  await eventually(async () => assert.equal(await status(page), 'Found 0 devices · last scan 4:00:07 AM'));
  // Each load also fetches the library, which may come in after the state.
  await eventually(() => assert.ok(server.calls.length >= 4));
  assert.deepEqual(server.calls.filter(c => c.token !== server.token), []);
});

test('a first visit without a token sends an empty X-Token and says the app is not running', async t => {
  const server = await new StandIn().start();
  const { page, close } = await openPage(browser, server.url);
  t.after(async () => { await close(); await server.stop(); });
  await eventually(async () => assert.equal(await status(page), NOT_RUNNING));
  assert.equal(page.url(), server.url + '/');
  assert.ok(server.calls.length >= 1);
  assert.deepEqual(server.calls.filter(c => c.token !== ''), []);
});

test('the theme: system preference by default, the switch flips and stores it, the stored one wins at load', async t => {
  const background = page => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const theme = page => page.evaluate(() => [document.documentElement.dataset.theme ?? null, localStorage.getItem('tarrowin-theme')]);
  const DARK = 'rgb(14, 17, 21)', LIGHT = 'rgb(242, 244, 247)';
  for (const [scheme, first, second] of [['dark', DARK, LIGHT], ['light', LIGHT, DARK]]) {
    await t.test(`system prefers ${scheme}`, async t => {
      const { page } = await session(t, { colorScheme: scheme });
      assert.deepEqual(await theme(page), [null, null]);
      assert.equal(await background(page), first);
      await page.getByRole('button', { name: 'Switch light or dark' }).click();
      const other = scheme === 'dark' ? 'light' : 'dark';
      assert.deepEqual(await theme(page), [other, other]);
      assert.equal(await background(page), second);
      await page.reload();
      assert.deepEqual(await theme(page), [other, other]);
      assert.equal(await background(page), second);
      await page.evaluate(() => localStorage.setItem('tarrowin-theme', 'sepia'));
      await page.reload();
      assert.deepEqual(await theme(page), [null, 'sepia']);
      assert.equal(await background(page), first);
    });
  }
});

test('kind chips: list order, counts, "Other", pressed state and filtering', async t => {
  const { page, server } = await session(t, {
    devices: [device('10.0.0.1', { kinds: ['Camera'] }), device('10.0.0.2', { kinds: ['NDI'] }), device('10.0.0.3', { kinds: ['NDI', 'Camera'] })],
  });
  await eventually(async () => assert.deepEqual(await chips(page), ['All 3 pressed', 'NDI 2', 'Camera 2']));
  server.set({
    devices: [...server.state.devices, device('10.0.0.4'), device('10.0.0.5', { kinds: ['Toaster'] }), device('10.0.0.6', { kinds: ['Dante'] })],
  });
  await nextPoll(page);
  await eventually(async () => assert.deepEqual(await chips(page), ['All 6 pressed', 'NDI 2', 'Dante 1', 'Camera 2', 'Other 1']));
  assert.equal(await page.textContent('#rows tr[data-ip="10.0.0.4"] td:nth-child(3)'), 'Other');
  assert.equal(await page.textContent('#rows tr[data-ip="10.0.0.5"] td:nth-child(3)'), 'Toaster');
  await page.getByRole('button', { name: 'NDI 2' }).click();
  assert.deepEqual(await chips(page), ['All 6', 'NDI 2 pressed', 'Dante 1', 'Camera 2', 'Other 1']);
  assert.deepEqual(await rowIPs(page), ['10.0.0.2', '10.0.0.3']);
  await page.getByRole('button', { name: 'Other 1' }).click();
  assert.deepEqual(await rowIPs(page), ['10.0.0.4']);
  await page.getByRole('button', { name: 'All 6' }).click();
  assert.equal((await rowIPs(page)).length, 6);
});

test('search looks in name, host, address, MAC, maker (else the network card\'s maker), model, kinds and service names', async t => {
  const { page } = await session(t, {
    devices: [
      device('10.0.0.1', { name: 'Studio PC', host: 'studio-pc', kinds: ['NDI'], services: [{ type: '_ndi._tcp', name: 'STUDIO (Cam 1)', port: 5961 }] }),
      device('10.0.0.2', { name: 'Rio', kinds: ['Dante'], maker: 'Yamaha', model: 'Rio3224', mac: '00:1d:c1:0a:44:11', vendor: 'Audinate Pty L' }),
      device('10.0.0.33', { mac: 'dc:a6:32:dd:ee:ff', vendor: 'Raspberry Pi Trading Ltd' }),
    ],
  });
  await eventually(async () => assert.equal((await rowIPs(page)).length, 3));
  const search = page.getByRole('searchbox', { name: 'Search devices' });
  for (const [query, ips] of [
    ['  STUDIO pc ', ['10.0.0.1']], ['studio-', ['10.0.0.1']], ['cam 1', ['10.0.0.1']], ['ndi', ['10.0.0.1']],
    ['10.0.0.3', ['10.0.0.33']], ['00:1d', ['10.0.0.2']], ['yamaha', ['10.0.0.2']], ['rio3224', ['10.0.0.2']],
    ['dante', ['10.0.0.2']], ['other', ['10.0.0.33']], ['10.0.0.', ['10.0.0.1', '10.0.0.2', '10.0.0.33']], ['', ['10.0.0.1', '10.0.0.2', '10.0.0.33']],
    // The network card's maker counts too, also for a device that names a maker of its own.
    ['raspberry PI', ['10.0.0.33']], ['audinate', ['10.0.0.2']],
  ]) {
    await search.fill(query);
    assert.deepEqual(await rowIPs(page), ips, `search "${query}"`);
  }
  await search.fill('nothing like it');
  assert.deepEqual(await texts(page, '#rows td'), ['Nothing matches that filter.']);
});

test('search also finds a device by its notes, serial number and firmware, a missing one by its notes', async t => {
  const gone = { ip: '10.0.0.9', mac: 'aa:00:00:00:00:09', name: 'Old amp', kinds: ['AV'], lastSeen: '2026-12-01T18:29:58+01:00' };
  const { page, server } = await session(t, {
    devices: [
      device('10.0.0.1', { name: 'Cam', kinds: ['Camera'], mac: 'aa:00:00:00:00:01', firmware: '5.7.3 build 240101', serial: 'SN-0042' }),
      device('10.0.0.2', { name: 'Amp' }),
      device('10.0.0.3', { name: 'Mixer', firmware: '2.1' }),
    ],
    site: { name: 'Hall', lastVisit: '2026-12-01T18:30:00+01:00', missing: [gone] },
  });
  // Notes under the MAC, under the address, and for the missing device.
  server.library.library.notes = { 'aa:00:00:00:00:01': 'Lobby, above the door', '10.0.0.2': 'Rack 3, login admin', [gone.mac]: 'Moved to rack 3' };
  await page.evaluate(() => loadLib());
  const search = page.getByRole('searchbox', { name: 'Search devices' });
  const shown = () => page.$$eval('#rows tr[data-ip], #rows tr[data-missing]', rows => rows.map(r => r.dataset.ip || r.dataset.missing));
  for (const [query, rows] of [
    ['above the', ['10.0.0.1']], ['RACK 3', ['10.0.0.2', gone.mac]], ['sn-00', ['10.0.0.1']], ['240101', ['10.0.0.1']],
    ['2.1', ['10.0.0.3']], ['login admin', ['10.0.0.2']],
  ]) {
    await search.fill(query);
    assert.deepEqual(await shown(), rows, `search "${query}"`);
  }
});

test('sorting: every key, both directions, ties by ascending address, sorted-header state', async t => {
  const { page } = await session(t, {
    devices: [
      device('10.0.0.2', { kinds: ['NDI'], maker: 'Acme', model: 'Z', via: ['UPnP'] }),
      device('10.0.0.9', { name: 'mixer', kinds: ['Dante', 'AV'], maker: 'AcmeA', via: ['Bonjour', 'Port scan'] }),
      device('10.0.0.10', { name: 'Mixer', kinds: ['Dante', 'AV'], maker: 'Acme', model: 'Z' }),
      // By maker: a maker of its own wins over the network card's; without one, the card's maker and the model count.
      device('10.0.0.30', { name: 'amp', maker: 'Zeta', mac: '00:00:01:00:00:30', vendor: 'Aardvark', via: ['Bonjour', 'Port scan'] }),
      device('10.0.0.4', { model: 'Y', mac: '00:00:01:00:00:04', vendor: 'Acme' }),
      device('9.1.1.1', { name: 'Zed', kinds: ['Camera'], maker: 'acme', via: ['ONVIF'] }),
    ],
  });
  await eventually(async () => assert.equal((await rowIPs(page)).length, 6));
  const sorted = () => page.$$eval('.devs th[aria-sort]', ths => ths.map(th => `${th.dataset.key} ${th.getAttribute('aria-sort')}`));
  assert.deepEqual(await rowIPs(page), ['9.1.1.1', '10.0.0.2', '10.0.0.4', '10.0.0.9', '10.0.0.10', '10.0.0.30']);
  assert.deepEqual(await sorted(), ['ip ascending']);
  for (const [header, order, state] of [
    ['Address', ['10.0.0.30', '10.0.0.10', '10.0.0.9', '10.0.0.4', '10.0.0.2', '9.1.1.1'], 'ip descending'],
    ['Name', ['10.0.0.2', '10.0.0.4', '10.0.0.30', '10.0.0.9', '10.0.0.10', '9.1.1.1'], 'name ascending'],
    ['Name', ['9.1.1.1', '10.0.0.9', '10.0.0.10', '10.0.0.30', '10.0.0.2', '10.0.0.4'], 'name descending'],
    ['Type', ['9.1.1.1', '10.0.0.9', '10.0.0.10', '10.0.0.2', '10.0.0.4', '10.0.0.30'], 'kind ascending'],
    ['Maker / model', ['10.0.0.9', '10.0.0.4', '10.0.0.2', '10.0.0.10', '10.0.0.30', '9.1.1.1'], 'maker ascending'],
    ['Maker / model', ['9.1.1.1', '10.0.0.30', '10.0.0.2', '10.0.0.10', '10.0.0.4', '10.0.0.9'], 'maker descending'],
    ['Found by', ['10.0.0.4', '10.0.0.10', '10.0.0.9', '10.0.0.30', '9.1.1.1', '10.0.0.2'], 'via ascending'],
  ]) {
    await page.getByRole('columnheader', { name: header }).getByRole('button').click();
    assert.deepEqual(await rowIPs(page), order, state);
    assert.deepEqual(await sorted(), [state]);
  }
});

test('table cells: name or address, this computer, host, MAC, kind tags, maker (else the network card\'s) and model, methods, manuals', async t => {
  const { page, server } = await session(t, {
    devices: [
      device('192.168.1.20', { name: 'Studio PC', host: 'studio-pc', kinds: ['NDI', 'Dante', 'Camera', 'AV', 'Media'], maker: 'Acme', model: 'X1', mac: '00:1b:2c:3d:4e:5f', vendor: 'ATRON electronic GmbH', via: ['Bonjour', 'Port scan'] }),
      device('192.168.1.23'),
      device('192.168.1.30', { name: 'Printer', host: 'Printer', kinds: ['Printer'], maker: 'HP', mac: 'aa:bb:cc:00:11:22' }),
      device('192.168.1.31', { name: '<img src=x onerror="window.hacked=1">', model: 'M2 & "Co"' }),
      device('192.168.1.40', { mac: 'dc:a6:32:00:00:40', vendor: 'Raspberry Pi Trading Ltd' }),
      device('192.168.1.41', { name: 'Amp', model: 'X2', mac: '00:1d:c1:00:00:41', vendor: '<b>Audinate</b> Pty L' }),
    ],
    library: [
      { id: '1', title: 'Guide', scope: 'model', maker: 'ACME ', model: ' x1', added: '2026-12-01' },
      { id: '2', title: 'Any maker', scope: 'model', model: 'X1', added: '2026-12-01' },
      { id: '3', title: 'Other maker', scope: 'model', maker: 'Bcme', model: 'X1', added: '2026-12-01' },
      { id: '4', title: 'No model', scope: 'model', maker: 'Acme', added: '2026-12-01' },
      { id: '5', title: 'By MAC', scope: 'device', device: 'aa:bb:cc:00:11:22', added: '2026-12-01' },
      { id: '6', title: 'By address', scope: 'device', device: '192.168.1.30', added: '2026-12-01' },
    ],
  });
  await eventually(async () => assert.equal((await rowIPs(page)).length, 6));
  // The rows count the manuals once the library, fetched beside the state, is in.
  await eventually(async () => assert.equal(await page.textContent('#count-manuals'), '6'));
  const cells = await page.$$eval('#rows tr', rows => rows.map(r => [...r.cells].map(td =>
    [...td.childNodes].map(n => n.textContent.trim()).filter(Boolean).join(' | '))));
  assert.deepEqual(cells, [
    ['Studio PC | studio-pc', '192.168.1.20 | 00:1b:2c:3d:4e:5f', 'NDI | Dante | Camera | AV | Media', 'Acme · X1', 'Bonjour, Port scan', '2 manuals'],
    ['192.168.1.23 | This computer', '192.168.1.23', 'Other', 'Unknown', '', ''],
    ['Printer', '192.168.1.30 | aa:bb:cc:00:11:22', 'Printer', 'HP', '', '2 manuals'],
    ['<img src=x onerror="window.hacked=1">', '192.168.1.31', 'Other', 'M2 & "Co"', '', ''],
    ['192.168.1.40', '192.168.1.40 | dc:a6:32:00:00:40', 'Other', 'Raspberry Pi Trading Ltd | Network card maker', '', ''],
    ['Amp', '192.168.1.41 | 00:1d:c1:00:00:41', 'Other', '<b>Audinate</b> Pty L | · X2 | Network card maker', '', ''],
  ]);
  assert.equal(await page.$$eval('#rows img, #rows td:nth-child(4) b', els => els.length), 0);
  // The network card's maker is muted like "Unknown".
  const colour = ip => page.$eval(`#rows tr[data-ip="${ip}"] td:nth-child(4) span`, el => getComputedStyle(el).color);
  assert.equal(await colour('192.168.1.40'), await colour('192.168.1.23'));
  assert.notEqual(await colour('192.168.1.40'), await page.$eval('#rows tr[data-ip="192.168.1.40"] td:nth-child(4)', td => getComputedStyle(td).color));
  assert.equal(await page.textContent('#count-manuals'), '6');
  assert.equal(await page.$eval('#rows tr[data-ip="192.168.1.20"] b', b => getComputedStyle(b).fontWeight), '700');
  assert.equal(await page.$eval('#rows tr[data-ip="192.168.1.20"] td:nth-child(2)', td => getComputedStyle(td).fontFamily.includes('monospace')), true);

  // NDI, Dante, Camera and AV have colours of their own in both palettes; other kinds are neutral.
  const tagColours = async () => {
    const colours = await page.$$eval('#rows tr[data-ip="192.168.1.20"] .tag', tags => tags.map(t => getComputedStyle(t).color));
    assert.equal(new Set(colours.slice(0, 4)).size, 4);
    assert.ok(!colours.slice(0, 4).includes(colours[4]));
    return colours;
  };
  const dark = await tagColours();
  await page.getByRole('button', { name: 'Switch light or dark' }).click();
  assert.notDeepEqual(await tagColours(), dark);

  // Rows take the keyboard focus, and keep it when a poll redraws the table.
  assert.deepEqual(await page.$$eval('#rows tr', rows => rows.map(r => r.tabIndex)), [0, 0, 0, 0, 0, 0]);
  await page.focus('#rows tr[data-ip="192.168.1.23"]');
  server.set({ devices: [...server.state.devices, device('192.168.1.5')] });
  await nextPoll(page);
  await eventually(async () => assert.equal((await rowIPs(page)).length, 7));
  assert.equal(await page.evaluate(() => document.activeElement.dataset.ip), '192.168.1.23');
});

test('empty table: looking while a scan runs, no match for the filter, none found with the Troubleshoot link', async t => {
  const { page, server } = await session(t, { scan: { finished: FINISHED } });
  await eventually(async () => assert.equal(await page.textContent('#rows td'),
    'No devices found yet. Try Deep scan, or see Troubleshoot for why devices can be hidden.'));
  assert.equal(await page.textContent('#rows td b'), 'Deep scan');
  assert.deepEqual(await page.$$eval('#chips button', bs => bs.map(b => b.textContent)), ['All 0']);
  assert.equal(await page.textContent('#count-devices'), '');
  await page.getByRole('link', { name: 'Troubleshoot' }).click();
  assert.deepEqual(await page.$$eval('[role="tab"]', ts => ts.map(t => t.getAttribute('aria-selected'))), ['false', 'false', 'true', 'false']);
  assert.deepEqual(await page.$$eval('[role="tabpanel"]', ps => ps.map(p => p.hidden)), [true, true, false, true]);
  assert.equal(page.url(), server.url + '/');
  await page.getByRole('tab', { name: 'Devices' }).click();
  server.set({ scan: { running: true, phase: 'Listening for devices' } });
  await nextPoll(page);
  await eventually(async () => assert.equal(await page.textContent('#rows td'), 'Looking for devices…'));
  server.set({ devices: [device('10.0.0.1')], scan: { running: false } });
  await nextPoll(page);
  await eventually(async () => assert.equal((await rowIPs(page)).length, 1));
  await page.getByRole('searchbox').fill('zzz');
  assert.equal(await page.textContent('#rows td'), 'Nothing matches that filter.');
});

test('progress bar and status line follow the scan record', async t => {
  const { page, server } = await session(t, { devices: [device('10.0.0.1'), device('10.0.0.2')] });
  const view = () => page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    bar: document.getElementById('progress').hidden ? null : document.getElementById('fill').style.width,
    scanDisabled: document.getElementById('scan').disabled && document.getElementById('deep').disabled,
    stop: !document.getElementById('stop').hidden,
  }));
  await eventually(async () => assert.equal((await rowIPs(page)).length, 2));
  for (const [scan, expected] of [
    [{ running: true, phase: 'Listening for devices', done: 0, total: 0 }, { status: 'Listening for devices…', bar: null, scanDisabled: true, stop: true }],
    [{ running: true, phase: '', done: 5, total: 0 }, { status: 'Scanning…', bar: null, scanDisabled: true, stop: true }],
    [{ running: true, phase: 'Checking every address', done: 1, total: 3 }, { status: 'Checking every address… 33%', bar: '33.3%', scanDisabled: true, stop: true }],
    [{ running: true, phase: 'Checking every address', done: 2, total: 3 }, { status: 'Checking every address… 67%', bar: '66.7%', scanDisabled: true, stop: true }],
    [{ running: false, phase: '', done: 0, total: 0, finished: FINISHED }, { status: 'Found 2 devices · last scan 4:00:07 AM', bar: null, scanDisabled: false, stop: false }],
  ]) {
    server.set({ scan });
    await nextPoll(page);
    await eventually(async () => assert.deepEqual(await view(), expected));
  }
  server.set({ devices: [device('10.0.0.1')] });
  await nextPoll(page);
  await eventually(async () => assert.equal(await status(page), 'Found 1 device · last scan 4:00:07 AM'));
  const transition = () => page.$eval('#fill', f => getComputedStyle(f).transitionDuration);
  assert.equal(await transition(), '0.3s');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await transition(), '0s');
});

test('after Stop the status line says that the scan was stopped, until the next scan', async t => {
  const { page, server } = await session(t, {
    devices: [device('10.0.0.1'), device('10.0.0.2')], scan: { running: true, phase: 'Checking every address', done: 1, total: 4 },
  });
  await eventually(async () => assert.equal(await status(page), 'Checking every address… 25%'));
  await page.getByRole('button', { name: 'Stop' }).click();
  await eventually(() => assert.equal(server.state.scan.stopped, true));
  await nextPoll(page);
  assert.equal(await status(page), 'Checking every address… 25%', 'a stopped scan shows its phase until it has ended');
  for (const [devices, line] of [[server.state.devices, 'Stopped · found 2 devices · last scan 4:00:07 AM'],
    [[device('10.0.0.1')], 'Stopped · found 1 device · last scan 4:00:07 AM'], [[], 'Stopped · found 0 devices · last scan 4:00:07 AM']]) {
    server.set({ devices, scan: { running: false, phase: '', finished: FINISHED } });
    await nextPoll(page);
    await eventually(async () => assert.equal(await status(page), line));
  }
  await page.getByRole('button', { name: 'Scan again' }).click();
  await eventually(() => assert.equal(server.count('POST', '/api/scan'), 1));
  await nextPoll(page);
  await eventually(async () => assert.equal(await status(page), 'Found 0 devices · last scan 4:00:07 AM'));
});

test('an unchanged device list and running flag redraw neither chips nor table', async t => {
  const { page, server } = await session(t, {
    devices: [device('10.0.0.1', { name: 'A', kinds: ['NDI'] })], scan: { running: true, phase: 'Checking every address', done: 1, total: 10 },
  });
  await eventually(async () => assert.equal(await status(page), 'Checking every address… 10%'));
  await page.evaluate(() => {
    window.redraws = 0;
    const watch = new MutationObserver(() => { window.redraws++; });
    for (const id of ['chips', 'rows']) watch.observe(document.getElementById(id), { childList: true, subtree: true });
  });
  const redraws = async () => { await page.evaluate(() => new Promise(r => queueMicrotask(r))); return page.evaluate(() => window.redraws); };
  server.set({ scan: { done: 5 } });
  await nextPoll(page);
  await eventually(async () => assert.equal(await status(page), 'Checking every address… 50%'));
  assert.equal(await page.$eval('#fill', f => f.style.width), '50%');
  assert.equal(await redraws(), 0);
  server.set({ devices: [device('10.0.0.1', { name: 'B', kinds: ['NDI'] })] });
  await nextPoll(page);
  await eventually(async () => assert.equal(await page.textContent('#rows b'), 'B'));
  const afterDevices = await redraws();
  assert.ok(afterDevices > 0);
  server.set({ scan: { running: false, finished: FINISHED } });
  await nextPoll(page);
  await eventually(async () => assert.ok(await redraws() > afterDevices));
});

test('a failed poll says the app is not running and changes nothing else; the next good poll recovers', async t => {
  const { page, server } = await session(t, { devices: [device('10.0.0.1', { name: 'A' })], scan: { finished: FINISHED } });
  const found = n => `Found ${n} device${n === 1 ? '' : 's'} · last scan 4:00:07 AM`;
  await eventually(async () => assert.equal(await status(page), found(1)));
  server.set({ devices: [] });
  for (const [status_, body] of [[500, 'boom'], [403, 'forbidden'], [200, '{"devices": ['], [200, 'null']]) {
    server.fail('/api/state', status_, body);
    // Blanked first, the status line says so again only once this poll's answer has been taken in.
    await page.$eval('#status', s => { s.textContent = ''; });
    await nextPoll(page);
    await eventually(async () => assert.equal(await status(page), NOT_RUNNING), 5000);
    assert.deepEqual(await rowIPs(page), ['10.0.0.1'], `${status_} ${body}`);
    assert.equal(await page.textContent('#count-devices'), '1');
  }
  server.heal('/api/state');
  await nextPoll(page);
  await eventually(async () => assert.equal(await status(page), found(0)));
  assert.deepEqual(await rowIPs(page), []);
});

test('scan, deep scan and stop post their routes and poll at once; a failure shows nothing', async t => {
  const { page, server } = await session(t, { scan: { finished: FINISHED } });
  await eventually(async () => assert.ok(await status(page) && server.count('GET', '/api/library') === 1));
  const callsAfter = async (button, route) => {
    const start = server.calls.length;
    await page.getByRole('button', { name: button, exact: true }).click();
    await eventually(() => assert.deepEqual(server.calls.slice(start).map(c => `${c.method} ${c.path}`), [`POST ${route}`, 'GET /api/state']));
  };
  await callsAfter('Scan again', '/api/scan');
  await callsAfter('Deep scan', '/api/scan?deep=1');
  server.set({ scan: { running: true, phase: 'Listening for devices' } });
  await nextPoll(page);
  await eventually(async () => assert.equal(await page.isVisible('#stop'), true));
  await callsAfter('Stop', '/api/stop');
  server.set({ scan: { running: false } });
  await nextPoll(page);
  await eventually(async () => assert.equal(await page.isEnabled('#scan'), true));
  server.fail('/api/scan');
  const start = server.calls.length;
  await page.getByRole('button', { name: 'Scan again' }).click();
  await eventually(() => assert.equal(server.calls.length, start + 1));
  // The next poll, drawn, comes after the failure's answer: by then a poll of the failed command would have been sent.
  server.set({ devices: [device('10.0.0.1')] });
  await nextPoll(page);
  await eventually(async () => assert.deepEqual(await rowIPs(page), ['10.0.0.1']));
  assert.deepEqual(server.calls.slice(start).map(c => `${c.method} ${c.path}`), ['POST /api/scan', 'GET /api/state']);
  assert.equal(await page.textContent('#toasts'), '');
});

test('state every 1500 ms, ping every 15000 ms, ping failures ignored', async t => {
  const { page, server } = await session(t);
  await eventually(() => assert.equal(server.count('GET', '/api/state'), 1));
  server.fail('/api/ping');
  await page.clock.runFor(15000);
  await eventually(() => assert.equal(server.count('POST', '/api/ping'), 1));
  await eventually(() => assert.equal(server.count('GET', '/api/state'), 11));
  assert.equal(await page.textContent('#toasts'), '');
});

test('CSV export: shown devices in table order, byte-order mark, quoting, apostrophes, CRLF, UTC date file name, the network card\'s maker last', async t => {
  const { page } = await session(t, {
    time: new Date('2026-12-15T23:30:00Z'), timezoneId: 'Pacific/Auckland',
    devices: [
      device('10.0.0.2', { name: '=SUM(A1)', host: 'eq-host', maker: 'Acme, Inc.', model: 'X1', mac: '00:11:22:33:44:55', vendor: 'Acme Card', via: ['Bonjour', 'Port scan'], ports: [80, 554], links: [{ label: 'Web page', url: 'http://10.0.0.2/' }, { label: 'Other', url: 'http://10.0.0.2:8080/' }] }),
      device('10.0.0.10', { kinds: ['NDI', 'Camera'], maker: '-5', model: '@home', ports: [5961] }),
      device('10.0.0.9', { name: 'Line\nbreak "q"', kinds: ['Dante'], maker: '+1', model: 'cr\ronly', via: ['UPnP'] }),
      // The Maker column holds only a device's own maker; the network card's maker has a column of its own, the last.
      device('10.0.0.3', { model: 'GXV3370', mac: '00:0b:82:00:00:03', vendor: 'Grandstream Networks, Inc.' }),
    ],
    library: [
      { id: '1', title: 'Guide "A"', scope: 'model', maker: 'acme, inc.', model: 'x1', added: '2026-12-01' },
      { id: '2', title: 'Quick start', scope: 'device', device: '00:11:22:33:44:55', added: '2026-12-01' },
    ],
  });
  await page.evaluate(() => {
    const create = URL.createObjectURL;
    URL.createObjectURL = blob => { window.csvType = blob.type; return create(blob); };
  });
  await eventually(async () => assert.equal((await rowIPs(page)).length, 4));
  await eventually(async () => assert.equal(await page.textContent('#count-manuals'), '2'));
  const exportCSV = async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export CSV' }).click()]);
    return { name: download.suggestedFilename(), bytes: fs.readFileSync(await download.path()) };
  };
  const HEAD = 'Name,IP,MAC,Host,Type,Maker,Model,Found by,Open ports,Web page,Manuals,Network card maker';
  const BOM = Buffer.from([0xef, 0xbb, 0xbf]);

  let { name, bytes } = await exportCSV();
  assert.equal(name, 'devices-2026-12-15.csv');
  assert.equal(await page.evaluate(() => window.csvType), 'text/csv');
  assert.deepEqual(bytes, Buffer.concat([BOM, Buffer.from([
    HEAD,
    `'=SUM(A1),10.0.0.2,00:11:22:33:44:55,eq-host,Other,"Acme, Inc.",X1,Bonjour Port scan,80 554,http://10.0.0.2/,"Guide ""A""; Quick start",Acme Card`,
    `,10.0.0.3,00:0b:82:00:00:03,,Other,,GXV3370,,,,,"Grandstream Networks, Inc."`,
    `"Line\nbreak ""q""",10.0.0.9,,,Dante,'+1,"cr\ronly",UPnP,,,,`,
    `,10.0.0.10,,,NDI Camera,'-5,'@home,,5961,,,`,
  ].join('\r\n'), 'utf8')]));

  await page.getByRole('button', { name: 'NDI 1' }).click();
  await page.getByRole('columnheader', { name: 'Name' }).getByRole('button').click();
  ({ bytes } = await exportCSV());
  assert.equal(bytes.toString('utf8'), `\ufeff${HEAD}\r\n,10.0.0.10,,,NDI Camera,'-5,'@home,,5961,,,`);

  await page.getByRole('button', { name: 'All 4' }).click();
  ({ bytes } = await exportCSV());
  assert.deepEqual(bytes.toString('utf8').split('\r\n').map(l => l.split(',')[1]), ['IP', '10.0.0.3', '10.0.0.10', '10.0.0.2', '10.0.0.9']);

  await page.getByRole('searchbox').fill('no such device');
  ({ bytes } = await exportCSV());
  assert.deepEqual(bytes, Buffer.concat([BOM, Buffer.from(HEAD)]));
});

test('quit closes the page for good; a failed quit leaves it as it was', async t => {
  const { page, server } = await session(t, { scan: { finished: FINISHED } });
  await eventually(async () => assert.ok(await status(page)));
  server.fail('/api/quit');
  await page.getByRole('button', { name: 'Quit' }).click();
  await eventually(() => assert.equal(server.count('POST', '/api/quit'), 1));
  // Still polling after the failure's answer: the next poll is drawn.
  server.set({ devices: [device('10.0.0.1')] });
  await nextPoll(page);
  await eventually(async () => assert.deepEqual(await rowIPs(page), ['10.0.0.1']));
  assert.equal(await page.getByRole('button', { name: 'Scan again' }).isVisible(), true);
  server.heal('/api/quit');
  await page.getByRole('button', { name: 'Quit' }).click();
  const closedPage = () => page.evaluate(() => [document.body.children.length, document.querySelector('h1').textContent, document.querySelector('p.muted').textContent]);
  const CLOSED = [1, 'Quillmap closed', 'You can close this tab.'];
  await eventually(async () => assert.deepEqual(await closedPage(), CLOSED));
  const calls = server.calls.length;
  await page.clock.runFor(60000);
  // A request of the test's own, sent from the page once the clock has run: the stand-in has what
  // the page's timers sent before it by the time this one is answered.
  await page.evaluate(async () => { await fetch('/api/ping?after-the-clock', { method: 'POST', headers: { 'X-Token': ui.token } }); });
  assert.deepEqual(server.calls.slice(calls).map(c => c.path), ['/api/ping?after-the-clock']);
  assert.deepEqual(await closedPage(), CLOSED);
});

test('one document click handler opens links through the server and shows a refusal in a toast', async t => {
  const { page, server } = await session(t);
  await page.evaluate(() => document.querySelector('footer').insertAdjacentHTML('beforeend',
    '<a id="good" href="http://10.0.0.1/" data-act="open" data-arg="http://10.0.0.1/">web</a>' +
    '<button id="bad" data-act="open" data-arg="mailto:someone@example.com">mail</button>'));
  await page.click('#good');
  await eventually(() => assert.equal(server.count('POST', '/api/open?u=http%3A%2F%2F10.0.0.1%2F'), 1));
  assert.equal(page.url(), server.url + '/');
  await page.click('#bad');
  await eventually(async () => assert.equal(await page.textContent('#toasts'), 'bad link'));
  assert.equal(server.count('POST', '/api/open?u=mailto%3Asomeone%40example.com'), 1);
  assert.equal(await page.getAttribute('#toasts', 'aria-live'), 'polite');
  await page.clock.runFor(3100);
  assert.equal(await page.textContent('#toasts'), 'bad link');
  await page.clock.runFor(200);
  assert.equal(await page.textContent('#toasts'), '');
});

test('tabs switch by click and by arrow keys', async t => {
  const { page } = await session(t);
  const selected = () => page.$$eval('[role="tab"][aria-selected="true"]', ts => ts.map(t => t.id));
  await page.getByRole('tab', { name: 'Manuals' }).click();
  assert.deepEqual(await selected(), ['tab-manuals']);
  assert.deepEqual(await page.$$eval('[role="tabpanel"]', ps => ps.map(p => p.hidden)), [true, false, true, true]);
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await selected(), ['tab-troubleshoot']);
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await selected(), ['tab-streams']);
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await selected(), ['tab-devices']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-devices');
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await selected(), ['tab-streams']);
});

// The whole page at once: the window is made as tall as the page, and the capture waits until the
// rows that were off screen (they skip rendering there) and the footer have been drawn.
async function fullPageShot(page, file) {
  const { width } = page.viewportSize();
  await page.setViewportSize({ width, height: await page.evaluate(() => document.documentElement.scrollHeight) });
  await eventually(() => page.evaluate(() => [...document.querySelectorAll('#rows tr'), document.querySelector('footer')]
    .every(el => el.checkVisibility({ contentVisibilityAuto: true }) && el.getBoundingClientRect().bottom <= innerHeight + 1))
    .then(drawn => assert.ok(drawn, 'every row and the footer drawn')));
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, file) });
}

test('narrow windows hide the maker and method columns and keep names readable; screenshots of both themes', async t => {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const devices = showNetwork();
  // 400 CSS pixels is a 1280-pixel screen at 300 % zoom.
  for (const width of [1280, 800, 400]) {
    for (const colorScheme of ['dark', 'light']) {
      const { page } = await session(t, { devices, scan: { running: true, phase: 'Checking every address', done: 131, total: 254 }, width, height: 860, colorScheme });
      await eventually(async () => assert.equal(await status(page), 'Checking every address… 52%'));
      const shown = await page.$$eval('.devs th', ths => ths.map(th => th.offsetParent !== null));
      assert.deepEqual(shown, width < 820 ? [true, true, true, false, false, true] : [true, true, true, true, true, true]);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), 'no sideways scrolling');
      // Every shown cell and the status line keep room for their text.
      const widths = await page.$$eval('#rows tr:first-child td', tds => tds.filter(td => td.offsetParent).map(td => td.clientWidth));
      assert.ok(widths[0] >= 150 && Math.min(...widths) >= 80, `cell widths ${widths}`);
      const statusLine = await page.$eval('#status', el => [el.scrollWidth <= el.clientWidth, el.clientWidth]);
      assert.ok(statusLine[0] && statusLine[1] >= 200, `status line ${statusLine[1]} px`);
      await fullPageShot(page, `page-${colorScheme}-${width}.png`);
    }
  }
});
