// What the page makes of a device beyond its announcement: services in natural order with a UPnP
// device's own entries folded, a Dante device's audio, the serial number, when it was last heard,
// and an NDI sender's sources in the table. Pure helpers are tried through tables of cases.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './chromium.mjs';
import { eventually, texts, standInSession, nextPoll, rowIPs, dialogClosed } from './harness.mjs';
import { device, danteConsole, mediaServer } from './fixtures.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
const session = (t, options) => standInSession(browser, t, options);
const NOW = new Date('2026-12-15T12:00:00Z'); // the pages' clock; their time zone is UTC
// Times of day as the browser writes them, with an ordinary blank before AM or PM.
const plain = s => s.replace(/\s/g, ' ');

const CONSOLE = danteConsole([14, 2, 3, 10, 1]), MEDIA = mediaServer();
CONSOLE.seen = CONSOLE.heard = '2026-12-15T12:57:00+01:00'; // three minutes before NOW

test('natural order: numbers by value, letters case-blind', async t => {
  const { page } = await session(t);
  const rows = [
    ['2@FOH-Console', '10@FOH-Console', -1],
    ['Channel 9', 'channel 10', -1],
    ['x2y10', 'x2y9', 1],
    ['9a', '10', -1],
    ['b', 'A', 1],
    ['01@X', '1@X', 0],
    ['', 'a', -1],
    [undefined, '', 0],
  ];
  const got = await page.evaluate(rows => rows.map(([a, b]) => Math.sign(naturalCompare(a, b))), rows);
  assert.deepEqual(rows.map((r, i) => [r[0], r[1], got[i]]), rows);
});

test('the audio summary of a Dante device, from its channels\' TXT', async t => {
  const { page } = await session(t);
  const chan = (id, txt) => ({ type: '_netaudio-chan._udp', name: `${id}@D`, txt: { id: String(id), ...txt } });
  const sixteen = Array.from({ length: 16 }, (_, i) => chan(i + 1, { rate: '48000', en: '24', enc: '24' }));
  const rows = [
    ['sixteen channels', sixteen, '16 channels · 48 kHz · 24-bit'],
    ['rates that differ, each once', [chan(1, { rate: '48000' }), chan(2, { rate: '44100' }), chan(3, { rate: '48000' })], '3 channels · 44.1/48 kHz'],
    ['"enc" where "en" is absent; depths that differ', [chan(1, { enc: '24' }), chan(2, { en: '16', enc: '32' })], '2 channels · 16/24-bit'],
    ['one channel, no TXT', [{ type: '_netaudio-chan._udp', name: '1@D' }], '1 channel'],
    ['a channel under two names counts once', [chan(1, { rate: '96000' }), { ...chan(1, { rate: '96000' }), name: 'Vox@D' }, chan(2, {})], '2 channels · 96 kHz'],
    ['values that are not whole numbers are left out', [chan(1, { rate: '48k', en: '' }), chan(2, { rate: '0', en: '-24' })], '2 channels'],
    ['no channel services', [{ type: '_netaudio-arc._udp', name: 'D', txt: { rate: '48000' } }], ''],
    ['no services', [], ''],
  ];
  const got = await page.evaluate(rows => rows.map(([, services]) => audioSummary(services)), rows);
  assert.deepEqual(rows.map((r, i) => [r[0], got[i]]), rows.map(r => [r[0], r[2]]));
});

test('"Last seen" in words relative to now', async t => {
  const { page } = await session(t);
  const ago = s => new Date(NOW - s * 1000).toISOString();
  const rows = [
    ['the same moment', ago(0), 'just now'],
    ['59 s ago', ago(59), 'just now'],
    ['ahead of now', ago(-120), 'just now'],
    ['one minute', ago(60), '1 min ago'],
    ['with a zone offset', '2026-12-15T12:56:30.5+01:00', '3 min ago'],
    ['59 min 59 s', ago(3599), '59 min ago'],
    ['an hour ago: the time of day', ago(3600), '11:00 AM'],
    ['early today', '2026-12-15T00:05:00Z', '12:05 AM'],
    ['yesterday: the date too', '2026-12-14T23:59:00Z', 'Dec 14, 2026, 11:59 PM'],
    ['last year', '2025-06-01T08:30:00Z', 'Jun 1, 2025, 8:30 AM'],
    ['missing', undefined, ''],
    ['not a time', 'soon', ''],
  ];
  const got = await page.evaluate(([rows, now]) => rows.map(([, seen]) => seenText(seen, new Date(now))), [rows, NOW.getTime()]);
  assert.deepEqual(rows.map((r, i) => [r[0], plain(got[i])]), rows.map(r => [r[0], r[2]]));
});

test('the sources of an NDI sender without a model', async t => {
  const { page } = await session(t);
  const ndi = (...names) => names.map(name => ({ type: '_ndi._tcp', name, port: 5961 }));
  const rows = [
    ['one source', { services: ndi('STUDIO-PC (Camera 1)') }, 'NDI: Camera 1'],
    ['in natural order, at most three', { services: ndi('PC (Cam 10)', 'PC (Cam 2)', 'PC (Slides)', 'PC (Cam 1)') }, 'NDI: Cam 1, Cam 2, Cam 10, …'],
    ['three, each once', { services: ndi('A (Out)', 'B (Out)', 'A (In)', 'A (Program)') }, 'NDI: In, Out, Program'],
    ['parentheses inside the source', { services: ndi('PC (Cam (left))') }, 'NDI: Cam (left)'],
    ['a device with a model shows its model', { model: 'P200', services: ndi('CAM (Program)') }, ''],
    ['no parentheses, or nothing before them', { services: ndi('STUDIO-PC', '(Camera 1)', 'PC ( )') }, ''],
    ['other types', { services: [{ type: '_http._tcp', name: 'Panel (Setup)' }] }, ''],
  ];
  const got = await page.evaluate(rows => rows.map(([, d]) => ndiSourcesText(d)), rows);
  assert.deepEqual(rows.map((r, i) => [r[0], got[i]]), rows.map(r => [r[0], r[2]]));
});

test('the table shows an NDI sender\'s sources in place of a model, muted, and search finds them', async t => {
  const sender = device('10.0.0.20', { name: 'STUDIO-PC', kinds: ['NDI'], via: ['Bonjour'], mac: '00:1b:2c:3d:4e:5f', vendor: 'ATRON electronic GmbH',
    services: [{ type: '_ndi._tcp', name: 'STUDIO-PC (Camera 1)', port: 5961 }, { type: '_ndi._tcp', name: 'STUDIO-PC (Slides)', port: 5962 }] });
  const camera = device('10.0.0.21', { name: 'PTZ', kinds: ['NDI', 'Camera'], maker: 'BirdDog', model: 'P200',
    services: [{ type: '_ndi._tcp', name: 'PTZ (Program)', port: 5961 }] });
  const { page } = await session(t, { devices: [sender, camera] });
  await eventually(async () => assert.equal((await rowIPs(page)).length, 2));
  const cell = ip => `#rows tr[data-ip="${ip}"] td:nth-child(4)`;
  assert.deepEqual(await texts(page, `${cell('10.0.0.20')} > *`), ['ATRON electronic GmbH', 'NDI: Camera 1, Slides', 'Network card maker']);
  assert.deepEqual(await page.$$eval(`${cell('10.0.0.20')} .muted`, els => els.map(e => e.textContent)), ['ATRON electronic GmbH', 'NDI: Camera 1, Slides']);
  assert.equal(await page.textContent(cell('10.0.0.21')), 'BirdDog · P200');
  const search = page.getByRole('searchbox', { name: 'Search devices' });
  await search.fill('ndi: camera 1, sl');
  assert.deepEqual(await rowIPs(page), ['10.0.0.20']);
});

// A dialog closed just before has finished closing first.
const openRow = async (page, ip) => {
  await dialogClosed(page);
  await eventually(async () => assert.ok((await rowIPs(page)).includes(ip)));
  await page.click(`#rows tr[data-ip="${ip}"]`);
  await eventually(async () => assert.equal(await page.evaluate(() => ui.openIP), ip));
};
const facts = page => page.$$eval('#dlg-facts dt', dts => dts.map(dt => `${dt.textContent}: ${dt.nextElementSibling.textContent}`));
// The lines of the services list: each service's name, or the folded line's summary.
const serviceLines = page => page.$$eval('#dlg-services > *', els => els.map(e => e.querySelector('summary, b').textContent));

test('the dialog of a Dante console: services by type and natural order, the audio summary, "Last seen" as time goes by', async t => {
  const { page, server } = await session(t, { devices: [CONSOLE] });
  await openRow(page, '10.0.0.16');
  assert.deepEqual(await facts(page), ['Address: 10.0.0.16', 'Host name: foh-console', 'Maker: Audinate', 'Model: DAI2',
    'Found by: Bonjour', 'Audio: 5 channels · 48 kHz · 24-bit', 'Last seen: 3 min ago']);
  assert.deepEqual(await texts(page, '#dlg-services .svc > b'), ['FOH-Console', '1@FOH-Console', '2@FOH-Console', '3@FOH-Console',
    '10@FOH-Console', '14@FOH-Console', 'FOH-Console', 'FOH-Console']);
  assert.deepEqual(await texts(page, '#dlg-services .svc > .mono'), ['_netaudio-arc._udp : 4440', ...Array(5).fill('_netaudio-chan._udp : 4455'),
    '_netaudio-cmc._udp : 8800', '_netaudio-dbc._udp : 4455']);
  assert.equal(await page.textContent('#dlg-services .svc:nth-child(2) .txt'),
    'txtvers=2  dbcp1=0x1102  id=1  rate=48000  pcm=3  enc=24  en=24  latency_ns=1000000  fpp=16,16');

  // Nothing changes on the server; the time since still grows, and the rest of the dialog stays.
  await page.clock.runFor(60_000);
  await eventually(async () => assert.equal((await facts(page)).at(-1), 'Last seen: 4 min ago'));
  server.set({ devices: [{ ...CONSOLE, seen: '2026-12-15T12:01:00Z', heard: '2026-12-15T12:01:00Z' }] });
  await nextPoll(page);
  await eventually(async () => assert.equal((await facts(page)).at(-1), 'Last seen: just now'));
});

test('the dialog of a UPnP media server: its own entries fold into one line that opens by click or keyboard and stays open on a poll; the serial number', async t => {
  const { page, server } = await session(t, { devices: [MEDIA, device('10.0.0.31', { name: 'TV', via: ['UPnP'],
    services: [{ type: 'upnp', name: 'UUID:1' }, { type: '_http._tcp', name: 'TV', port: 80 }] })] });
  await openRow(page, '10.0.0.30');
  assert.deepEqual((await facts(page)).slice(-3).map(plain), ['Found by: UPnP', 'Serial number: LAB-0042', 'Last seen: 4:00 AM']);
  assert.deepEqual(await serviceLines(page), ['urn:schemas-upnp-org:device:MediaServer:1',
    'urn:schemas-upnp-org:service:ContentDirectory:1', 'UPnP: 2 entries']);
  const folded = page.locator('#dlg-services details');
  const summary = page.locator('#dlg-services summary');
  assert.equal(await folded.evaluate(d => d.open), false);
  assert.equal(await page.locator('#dlg-services details .svc').first().isVisible(), false);
  assert.equal(await summary.evaluate(s => getComputedStyle(s).color), await page.$eval('#dlg-body p.muted', p => getComputedStyle(p).color));
  await summary.click();
  assert.deepEqual(await texts(page, '#dlg-services details .svc > b'), ['upnp:rootdevice', 'uuid:4d696e69-444c-164e-9d41-32b82ec6bede']);
  await summary.click();
  assert.equal(await folded.evaluate(d => d.open), false);
  await summary.focus();
  await page.keyboard.press('Enter');
  assert.equal(await folded.evaluate(d => d.open), true);

  // A poll that redraws the dialog keeps the line open and the keyboard on it.
  server.set({ devices: [{ ...MEDIA, name: 'Lab Media 2' }, server.state.devices[1]] });
  await nextPoll(page);
  await eventually(async () => assert.equal(await page.textContent('#dlg-title'), 'Lab Media 2'));
  assert.equal(await folded.evaluate(d => d.open), true);
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'SUMMARY');
  await page.keyboard.press('Space');
  assert.equal(await folded.evaluate(d => d.open), false);

  // One entry reads so, and opening another device starts folded.
  await page.getByRole('button', { name: 'Close' }).click();
  await openRow(page, '10.0.0.31');
  assert.deepEqual(await serviceLines(page), ['TV', 'UPnP: 1 entry']);
  assert.equal(await folded.evaluate(d => d.open), false);
});
