// The watch in the page, against the stand-in: the Watch button, the scan bar's line, the title, the
// Offline chip and the rows' presence; the dialog's marks, mutes, timeline and round trips; the Events
// list and its CSV; alerts from the event stream, one notification a round, also in a hidden tab and
// while the stream is down; keyboard, axe-core and window widths in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { launch } from './chromium.mjs';
import { eventually, texts, standInSession, nextPoll, rowIPs, dialogClosed } from './harness.mjs';
import { device, FINISHED } from './fixtures.mjs';

const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
const session = (t, options) => standInSession(browser, t, options);

// The watch began at 06:00 UTC; the pages' clock stands at 12:00 UTC.
const SINCE = '2026-12-15T06:00:00Z';
const presence = (state, since = SINCE, more = {}) => ({ state, since, watched: false, sleeps: false, ...more });
const STAGE = { ip: '192.168.1.11', mac: '00:1d:c1:0a:44:11', name: 'Stage box A' };
const CAMERA = { ip: '192.168.1.31', mac: 'd4:6a:91:00:31:aa', name: 'Camera 2' };
const SHOW = [
  device('192.168.1.10', { name: 'FOH console', kinds: ['Dante'], mac: '00:1d:c1:0a:44:10', via: ['Bonjour'] }),
  device(STAGE.ip, { name: STAGE.name, kinds: ['Dante'], mac: STAGE.mac, via: ['Bonjour'] }),
  device('192.168.1.20', { name: 'Studio PC', kinds: ['Computer'], via: ['Bonjour'] }),
  device(CAMERA.ip, { name: CAMERA.name, kinds: ['Camera'], mac: CAMERA.mac, via: ['ONVIF'] }),
];
const withPresence = states => SHOW.map((d, i) => states[i] ? { ...d, presence: states[i] } : d);
const line = page => page.textContent('#status');
const watchPressed = page => page.getAttribute('#watch', 'aria-pressed');
const chips = page => texts(page, '#chips button');
async function open(t, options) {
  const s = await session(t, { devices: SHOW, scan: { finished: FINISHED }, ...options });
  await eventually(async () => assert.equal((await rowIPs(s.page)).length, (options.devices || SHOW).length));
  return s;
}

test('the Watch button turns the watch on and off; the line, the title, the Offline chip and the rows follow', async t => {
  const { page, server } = await open(t, {});
  assert.equal(await watchPressed(page), 'false');
  assert.deepEqual(await texts(page, '.scanbar button:not([hidden])'), ['Scan again', 'Deep scan', 'Watch']);
  // By keyboard: the toggle comes right after Deep scan.
  await page.focus('#deep');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'watch');
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await line(page), 'Watching · 4 online'));
  assert.equal(server.count('POST', '/api/watch?on=1'), 1);
  assert.equal(await watchPressed(page), 'true');
  assert.equal(await page.title(), 'Quillmap · Tarrowin');
  assert.deepEqual(await texts(page, '.scanbar button:not([hidden])'), ['Scan again', 'Deep scan', 'Watch', 'Enable alerts']);
  assert.deepEqual(await page.$$eval('#rows .pmark', ms => ms.map(m => m.getAttribute('aria-label'))), ['Online', 'Online', 'Online', 'Online']);

  server.set({ devices: withPresence([presence('online'), presence('offline', '2026-12-15T11:04:00Z'),
    presence('asleep', '2026-12-15T10:30:00Z'), presence('late', '2026-12-15T11:59:50Z', { mutedUntil: '2026-12-15T13:00:00Z' })]) });
  await nextPoll(page);
  await eventually(async () => assert.equal(await line(page), 'Watching · 1 online · 1 late · 1 asleep · 1 offline'));
  assert.equal(await page.title(), '(1 offline) Quillmap · Tarrowin');
  assert.deepEqual(await chips(page), ['All 4', 'Dante 2', 'Camera 1', 'Computer 1', 'Offline 1'], 'after the other chips');
  assert.deepEqual(await page.$$eval('#rows .pmark', ms => ms.map(m => m.getAttribute('aria-label'))), ['Online', 'Offline', 'Asleep', 'Late']);
  assert.deepEqual(await texts(page, '#rows td:first-child small'), ['Offline since 11:04', 'Asleep since 10:30', 'Late since 11:59 Muted']);
  await page.getByRole('button', { name: 'Offline 1' }).click();
  assert.deepEqual(await rowIPs(page), [STAGE.ip]);
  await page.getByRole('button', { name: 'All 4' }).click();

  // Two offline; then the watch pauses, which this computer's network caused.
  server.set({ devices: withPresence([presence('offline', '2026-12-14T21:04:00Z'), presence('offline', '2026-12-15T11:04:00Z')]) });
  await nextPoll(page);
  await eventually(async () => assert.equal(await page.title(), '(2 offline) Quillmap · Tarrowin'));
  assert.equal(await line(page), 'Watching · 2 online · 2 offline');
  assert.deepEqual(await texts(page, '#rows td:first-child small'), ['Offline since Dec 14, 21:04', 'Offline since 11:04'], 'the day when not today');
  server.set({ watch: { paused: true } });
  await nextPoll(page);
  await eventually(async () => assert.equal(await line(page), 'Watching paused: this computer lost the network'));
  assert.equal(await page.getAttribute('#scanbar', 'data-mode'), 'watch-bad');

  await page.getByRole('button', { name: 'Watch', exact: true }).click();
  await eventually(async () => assert.equal(await line(page), 'Found 4 devices · last scan 4:00:07 AM'));
  assert.equal(server.count('POST', '/api/watch?on=0'), 1);
  assert.equal(await watchPressed(page), 'false');
  assert.equal(await page.title(), 'Quillmap · Tarrowin');
  assert.deepEqual(await chips(page), ['All 4', 'Dante 2', 'Camera 1', 'Computer 1']);
  assert.equal(await page.locator('#rows .pmark').count(), 0);
  assert.equal(await page.isHidden('#alerts'), true);
});

// The watch part's lines, each control on its own.
const facts = page => page.$$eval('#dlg-watch > p, #dlg-watch label, #dlg-watch [role="group"]',
  els => els.map(e => [...e.childNodes].map(n => n.textContent.replace(/\s+/g, ' ').trim()).filter(Boolean).join(' ')));
const focusedText = page => page.evaluate(() => document.activeElement.textContent.trim() || document.activeElement.closest('label')?.textContent.trim());
async function openRow(page, ip) {
  await dialogClosed(page);
  await page.click(`#rows tr[data-ip="${ip}"]`);
  await page.waitForSelector('#dlg[open]');
}

test('the dialog: "Watch this device", "May sleep" and the mutes post their routes and follow the state, keeping the keyboard', async t => {
  const { page, server } = await open(t, { watch: { since: SINCE } });
  await openRow(page, STAGE.ip);
  await eventually(async () => assert.deepEqual(await facts(page), ['Online since 06:00', 'Watch this device', 'May sleep', 'Mute 15 min 1 hour 4 hours']));
  const key = encodeURIComponent(STAGE.mac);
  const watchBox = page.getByRole('checkbox', { name: 'Watch this device' });
  await watchBox.focus();
  await page.keyboard.press('Space');
  await eventually(() => assert.equal(server.count('POST', `/api/watch/device?key=${key}&watched=1`), 1));
  await eventually(async () => assert.equal(await watchBox.isChecked(), true));
  await page.getByRole('checkbox', { name: 'May sleep' }).check();
  await eventually(() => assert.equal(server.count('POST', `/api/watch/device?key=${key}&sleeps=1`), 1));
  await eventually(async () => assert.deepEqual(server.deviceOf(STAGE.mac).presence, presence('online', SINCE, { watched: true, sleeps: true })));
  assert.equal(await focusedText(page), 'May sleep', 'the redraw keeps the focus on the box');

  await page.getByRole('group', { name: 'Mute' }).getByRole('button', { name: '1 hour' }).click();
  await eventually(async () => assert.deepEqual((await facts(page)).at(-1), 'Mute Muted until 13:00 End mute'));
  assert.equal(server.count('POST', `/api/watch/mute?key=${key}&minutes=60`), 1);
  assert.equal(await focusedText(page), 'End mute');
  await page.keyboard.press('Enter');
  await eventually(async () => assert.deepEqual((await facts(page)).at(-1), 'Mute 15 min 1 hour 4 hours'));
  assert.equal(server.count('POST', `/api/watch/mute?key=${key}&minutes=0`), 1);
  await page.getByRole('checkbox', { name: 'Watch this device' }).uncheck();
  await eventually(() => assert.equal(server.count('POST', `/api/watch/device?key=${key}&watched=0`), 1));

  // A failure says why and leaves the box as the state has it.
  server.fail('/api/watch/device', 404, 'not found');
  await page.getByRole('checkbox', { name: 'May sleep' }).uncheck();
  await eventually(async () => assert.equal(await page.textContent('#toasts'), 'not found'));
  await eventually(async () => assert.equal(await page.getByRole('checkbox', { name: 'May sleep' }).isChecked(), true));

  // Without the watch the dialog has no watch part.
  await page.keyboard.press('Escape');
  server.heal('/api/watch/device');
  server.watch = null;
  await nextPoll(page);
  await openRow(page, STAGE.ip);
  assert.deepEqual(await facts(page), []);
});

// Waits for what events from the stream bring; the page's clock runs the moment it gives a round to arrive whole.
const streamed = (page, check) => eventually(async () => {
  await page.clock.runFor(200);
  await check();
});

// A stage box offline for 6 minutes at 09:00 and late for a minute at 11:30, of a watch since 06:00.
const DAY_EVENTS = [['offline', '2026-12-15T09:00:00Z'], ['online', '2026-12-15T09:06:00Z'], ['late', '2026-12-15T11:30:00Z'], ['online', '2026-12-15T11:31:00Z']]
  .map(([kind, time]) => ({ kind, time, ...STAGE, key: STAGE.mac }));

test('the timeline: the last 24 hours from the device\'s events and its round trips, drawn in the page with a text alternative', async t => {
  const { page, server } = await open(t, { watch: { since: SINCE } });
  server.emit(...DAY_EVENTS, { kind: 'offline', time: '2026-12-15T10:00:00Z', ...CAMERA, key: CAMERA.mac });
  server.history.set(STAGE.mac, [{ time: '2026-12-15T11:59:30Z', rtt: 3 }, { time: '2026-12-15T11:59:40Z', rtt: 14 }, { time: '2026-12-15T11:59:50Z', rtt: 1 }]);
  await nextPoll(page);
  await openRow(page, STAGE.ip);
  await eventually(async () => assert.equal(await page.locator('#timeline rect').count(), 6));
  const bars = await page.$$eval('#timeline rect', rs => rs.map(r => `${r.getAttribute('class')} ${Math.round(r.getAttribute('x'))}+${Math.round(r.getAttribute('width'))}`));
  // 1,440 units a day, counted from 12:00 the day before.
  assert.deepEqual(bars, ['tl-none 0+1080', 'tl-online 1080+180', 'tl-offline 1260+6', 'tl-online 1266+144', 'tl-late 1410+1', 'tl-online 1411+29']);
  assert.equal(await page.getAttribute('#timeline svg', 'aria-hidden'), 'true');
  assert.equal(await page.textContent('#timeline figcaption'), 'Last 24 hours: offline 1 time, 6 min in all.');
  assert.deepEqual(await texts(page, '#timeline ol li'), ['Online from 06:00 for 3 h', 'Offline from 09:00 for 6 min',
    'Online from 09:06 for 2 h 24 min', 'Late from 11:30 for 1 min', 'Online since 11:31']);
  await eventually(async () => assert.equal(await page.textContent('#rtt figcaption'), 'Round trip of the last 3 answers: 1 to 14 ms, median 3 ms.'));
  assert.equal(await page.locator('#rtt rect').count(), 3);
  assert.equal(server.count('GET', `/api/watch/history?key=${encodeURIComponent(STAGE.mac)}`), 1);

  // An event of the device from the stream redraws its timeline.
  await eventually(() => assert.equal(server.streams.size, 1));
  server.emit({ kind: 'offline', time: '2026-12-15T11:59:00Z', ...STAGE, key: STAGE.mac });
  await streamed(page, async () => assert.equal(await page.textContent('#timeline figcaption'), 'Last 24 hours: offline 2 times, 7 min in all.'));

  // A device without timed answers says so.
  await page.keyboard.press('Escape');
  await openRow(page, '192.168.1.20');
  await eventually(async () => assert.equal(await page.textContent('#rtt'), 'No timed answers yet.'));
  assert.equal(await page.textContent('#timeline figcaption'), 'Last 24 hours: never offline.');
});

test('the Events list: below the devices while watching and when events exist, newest first, muted ones marked, the CSV link with the token', async t => {
  const { page, server } = await open(t, {});
  server.emit(...DAY_EVENTS.slice(0, 2), { kind: 'paused', time: '2026-12-15T10:00:00Z' },
    { kind: 'new', time: '2026-12-15T10:05:00Z', ...CAMERA, key: CAMERA.mac, muted: true });
  await nextPoll(page);
  assert.equal(await page.isHidden('#events'), true, 'hidden while the watch is off');
  assert.equal(server.calls.filter(c => c.path.startsWith('/api/events')).length, 0, 'and nothing asked for');
  await page.getByRole('button', { name: 'Watch', exact: true }).click();
  await eventually(async () => assert.equal(await page.isVisible('#events'), true));
  assert.equal(await page.evaluate(() => document.getElementById('events').compareDocumentPosition(document.querySelector('.devs')) & Node.DOCUMENT_POSITION_PRECEDING), 2, 'below the table');
  assert.equal(await page.getByRole('heading', { name: 'Events' }).count(), 1);
  assert.deepEqual(await texts(page, '#event-list li'), ['10:05:00 Camera 2 192.168.1.31 New device Muted',
    '10:00:00 Watch paused: this computer lost the network', '09:06:00 Stage box A 192.168.1.11 Online', '09:00:00 Stage box A 192.168.1.11 Offline']);
  const csv = page.getByRole('link', { name: 'Export events CSV' });
  assert.equal(await csv.getAttribute('href'), '/api/events.csv?t=' + server.token);
  const [download] = await Promise.all([page.waitForEvent('download'), csv.click()]);
  assert.equal(download.suggestedFilename(), 'events-site-2026-12-15.csv');
  assert.match(fs.readFileSync(await download.path(), 'utf8'), /^\ufeffTime,Event,Name,IP,MAC or address,Muted\r\n/);

  // Events that arrive while watching go on top; beyond 100 the list says where the rest are.
  await eventually(() => assert.equal(server.streams.size, 1));
  server.emit(...Array.from({ length: 120 }, (_, i) => ({ kind: i % 2 ? 'online' : 'late', time: '2026-12-15T11:00:00Z', ...STAGE, key: STAGE.mac })));
  await streamed(page, async () => assert.equal(await page.locator('#event-list li').count(), 100));
  assert.equal(await page.textContent('#events-more'), 'The newest 100 of 124; the CSV holds every one.');
  assert.equal((await texts(page, '#event-list li'))[0], '11:00:00 Stage box A 192.168.1.11 Online');

  await page.getByRole('button', { name: 'Watch', exact: true }).click();
  await eventually(async () => assert.equal(await page.isHidden('#events'), true));
});

// What the page's notifications, permission requests and tones were, in the order made.
async function alertsContext(t) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US', timezoneId: 'UTC' });
  t.after(() => context.close());
  await context.grantPermissions(['notifications']);
  await context.addInitScript(() => {
    window.made = [];
    const Real = window.Notification, ask = Real.requestPermission.bind(Real);
    window.Notification = class extends Real {
      constructor(title, options) { super(title, options); made.push(title); }
      static requestPermission() { made.push('asked'); return ask(); }
    };
    const tone = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function () { made.push('tone'); return tone.call(this); };
  });
  return context;
}
const made = page => page.evaluate(() => made);
const hide = page => page.evaluate(() => {
  Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
  Object.defineProperty(document, 'hidden', { value: true, configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
});
const STUDIO = { ip: '192.168.1.20', name: 'Studio PC' };
const event = (kind, e, more = {}) => ({ kind, ...e, key: e.mac || e.ip, ...more });
const listed = page => page.locator('#event-list li').count();
// Sends one round and waits until the page lists it, within 2 s; then the alerts it made are all there.
async function round(page, server, events) {
  const before = (await made(page)).length, sent = Date.now();
  server.emit(...events);
  await eventually(async () => assert.equal(await listed(page), Math.min(server.events.length, 100)), 2000);
  assert.ok(Date.now() - sent < 2000, `listed after ${Date.now() - sent} ms`);
  return (await made(page)).slice(before);
}

test('alerts: one notification and tone a round for the devices it took offline, one for those it brought back, none for muted ones, within 2 s in a hidden tab', async t => {
  const context = await alertsContext(t);
  const { page, server } = await open(t, { watch: { since: SINCE }, time: null, context });
  await eventually(() => assert.equal(server.streams.size, 1));
  await page.getByRole('button', { name: 'Enable alerts' }).click();
  assert.equal(await page.getAttribute('#alerts', 'aria-pressed'), 'true');
  await eventually(async () => assert.deepEqual(await made(page), ['asked']), 'the permission asked from the click');
  await hide(page);
  assert.equal(await page.evaluate(() => document.visibilityState), 'hidden');

  const rounds = [
    [[event('offline', STAGE), event('offline', CAMERA)], ['2 devices offline: Stage box A, Camera 2', 'tone']],
    [[event('offline', STUDIO, { muted: true })], []],
    [[event('online', STAGE)], ['Back online: Stage box A', 'tone']],
    [[event('late', STAGE)], []],
    [[event('online', STAGE), event('online', CAMERA), event('online', STUDIO)], ['Back online: Camera 2', 'tone']],
    [[event('offline', CAMERA)], ['1 device offline: Camera 2', 'tone']],
    [[{ kind: 'paused' }, event('offline', STAGE, { muted: true }), { kind: 'resumed' }, event('new', STUDIO), event('moved', STAGE)], []],
  ];
  for (const [events, alerts] of rounds) assert.deepEqual(await round(page, server, events), alerts, JSON.stringify(events.map(e => e.kind)));

  // Turned off, alerts make nothing; turned on, they stay on across a reload, with sound once the page is pressed.
  await page.getByRole('button', { name: 'Enable alerts' }).click();
  assert.deepEqual(await round(page, server, [event('offline', STAGE)]), []);
  await page.getByRole('button', { name: 'Enable alerts' }).click();
  await page.reload();
  await eventually(async () => assert.equal(await page.getAttribute('#alerts', 'aria-pressed'), 'true'));
  await eventually(async () => assert.equal(await listed(page), server.events.length));
  await eventually(() => assert.equal(server.streams.size, 1));
  assert.deepEqual(await round(page, server, [event('offline', CAMERA), event('online', STAGE)]), ['1 device offline: Camera 2', 'Back online: Stage box A']);
  await page.keyboard.press('Shift');
  assert.deepEqual(await round(page, server, [event('online', CAMERA)]), ['Back online: Camera 2', 'tone']);
});

test('while the stream is down the poll brings the events, one round a poll, and the page opens the stream again', async t => {
  const context = await alertsContext(t);
  const { page, server } = await open(t, { watch: { since: SINCE }, time: null, context });
  await eventually(() => assert.equal(server.streams.size, 1));
  await page.getByRole('button', { name: 'Enable alerts' }).click();
  server.fail('/api/events/stream', 503, 'busy');
  server.dropStreams();
  await eventually(() => assert.ok(server.calls.some(c => c.path === '/api/events?after=0')), 10_000);
  assert.deepEqual(await round(page, server, [event('offline', STAGE), event('offline', CAMERA)]), ['2 devices offline: Stage box A, Camera 2', 'tone']);
  assert.equal(server.streams.size, 0);
  server.heal('/api/events/stream');
  await eventually(() => assert.equal(server.streams.size, 1), 10_000);
  assert.deepEqual(await round(page, server, [event('online', CAMERA)]), ['Back online: Camera 2', 'tone']);
  // Once the stream is open, the polls no longer ask for events.
  const asked = server.calls.filter(c => c.path.startsWith('/api/events?')).length, polls = server.count('GET', '/api/state');
  await eventually(() => assert.ok(server.count('GET', '/api/state') >= polls + 2), 5000);
  assert.equal(server.calls.filter(c => c.path.startsWith('/api/events?')).length, asked);
});
