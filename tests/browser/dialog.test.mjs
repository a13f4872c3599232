// The device dialog, the manuals and the notes, in Debian's chromium against the stand-in server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './chromium.mjs';
import { eventually, texts, standInSession, nextPoll, rowIPs, dialogClosed } from './harness.mjs';
import { device } from './fixtures.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
const session = (t, options) => standInSession(browser, t, options);

const openIP = page => page.evaluate(() => ui.openIP);
// A dialog closed just before has finished closing first.
async function openRow(page, ip) {
  await dialogClosed(page);
  await eventually(async () => assert.ok((await rowIPs(page)).includes(ip)));
  await page.click(`#rows tr[data-ip="${ip}"]`);
  await eventually(async () => assert.equal(await openIP(page), ip));
}
// Blanks as plain blanks: a time of day may hold a narrow one before AM or PM.
const facts = page => page.$$eval('#dlg-facts dt', dts => dts.map(dt => `${dt.textContent}: ${dt.nextElementSibling.textContent}`.replace(/\s/g, ' ')));
const SEEN = 'Last seen: 4:00 AM'; // the devices' "seen", 04:00:01 UTC, on the day of the pages' clock
// Each manual row as its title, its subject and details line, and its controls.
const manualRows = (page, list) => page.$$eval(`${list} > li`, lis => lis.map(li =>
  [...li.querySelectorAll('b, small, a, button')].map(e => e.textContent.replace(/\s+/g, ' ').trim()).join(' | ') || li.textContent));
const notesBox = page => page.getByRole('textbox', { name: 'Notes for this device' });
const focusedId = page => page.evaluate(() => document.activeElement.id || document.activeElement.dataset.ip || document.activeElement.tagName);

const TXT20 = Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`k${String(i).padStart(2, '0')}`, `v${i}`]));
const FIRST12 = Object.entries(TXT20).slice(0, 12).map(([k, v]) => `${k}=${v}`);
const STUDIO = device('10.0.0.20', {
  name: 'Studio <PC>', nameFrom: 'Bonjour', host: 'studio-pc', kinds: ['NDI', 'Computer'], maker: 'Dell', model: 'Precision 3660', mac: '00:1b:2c:3d:4e:5f', vendor: 'ATRON electronic GmbH',
  via: ['Bonjour', 'Port scan'], ports: [80, 5961],
  links: [{ label: 'Web page', url: 'http://10.0.0.20/' }, { label: 'Admin', url: 'https://10.0.0.20:8443/admin' }],
  services: [
    { type: '_ndi._tcp', name: 'STUDIO (Cam 1)', port: 5961 },
    // Entries with empty values are neither shown nor counted.
    { type: '_http._tcp', name: '', port: 80, txt: { a: '', ...TXT20, b: '' } },
    { type: 'ws-discovery', name: 'onvif', txt: { path: '/onvif<x>' } },
  ],
});

test('the dialog: heading, tags, facts, links, services with 12 TXT entries; the network card\'s maker; what a device tells of itself; a bare device shows only its address and when it was seen', async t => {
  const { page, server } = await session(t, { devices: [STUDIO, device('10.0.0.9'), device('10.0.0.30', { links: [{ label: 'Web page', url: 'http://10.0.0.30/' }] }),
    device('10.0.0.40', { model: 'X2', mac: '00:1d:c1:00:00:40', vendor: 'Audinate <Pty> L', via: ['Port scan'] }),
    device('10.0.0.60', { name: 'Gate', kinds: ['Camera'], maker: 'Acme', model: 'IPC-1', via: ['ONVIF'], firmware: '5.7.3 <beta>', serial: 'SN-0042', hardware: 'HW-9' }),
    device('10.0.0.61', { name: 'LABHOST', kinds: ['Computer'], maker: 'wsdd', model: 'wsdd', via: ['WS-Discovery'] }),
    device('10.0.0.62', { name: 'ad4d', kinds: ['Dante'], maker: 'Shure', via: ['Bonjour'], modelId: '_000000000000000b' }),
    device('10.0.0.50', { links: [{ label: 'Web page', url: 'http://10.0.0.50/' }, { label: 'Web page', url: 'https://10.0.0.50/' },
      { label: 'Admin', url: 'http://10.0.0.50:8080/' }] })] });
  await openRow(page, '10.0.0.20');
  assert.equal(await page.textContent('#dlg-title'), 'Studio <PC>');
  assert.equal(await page.textContent('#dlg-from'), 'Name from Bonjour');
  assert.deepEqual(await texts(page, '#dlg-tags .tag'), ['NDI', 'Computer']);
  assert.deepEqual(await facts(page), ['Address: 10.0.0.20', 'MAC address: 00:1b:2c:3d:4e:5f',
    'Network card maker: ATRON electronic GmbH', 'Host name: studio-pc', 'Maker: Dell',
    'Model: Precision 3660', 'Found by: Bonjour, Port scan', 'Open ports: 80, 5961', SEEN]);
  assert.deepEqual(await page.$$eval('#dlg-facts dd.mono', dds => dds.map(dd => dd.textContent)), ['10.0.0.20', '00:1b:2c:3d:4e:5f']);
  assert.deepEqual(await texts(page, '#dlg-links button'), ['Open web page (10.0.0.20/)', 'Open admin (10.0.0.20:8443/admin)']);
  assert.deepEqual(await page.$$eval('#dlg-services .svc', svcs => svcs.map(s => [...s.children].map(c => c.textContent))), [
    ['_http._tcp', '_http._tcp : 80', FIRST12.join('  ')],
    ['STUDIO (Cam 1)', '_ndi._tcp : 5961'],
    ['onvif', 'ws-discovery', 'path=/onvif<x>'],
  ]);
  assert.deepEqual(await texts(page, '#dlg-body h3'), ['Manuals', 'Connection check', 'Notes', 'Services']);
  assert.equal(await notesBox(page).getAttribute('placeholder'), 'Login, location, patch, what fixed it last time…');
  assert.equal(await page.evaluate(() => window.hacked), undefined);

  await page.getByRole('button', { name: 'Open admin (10.0.0.20:8443/admin)' }).click();
  await eventually(() => assert.equal(server.count('POST', '/api/open?u=' + encodeURIComponent('https://10.0.0.20:8443/admin')), 1));

  await page.getByRole('button', { name: 'Close' }).click();
  await openRow(page, '10.0.0.30');
  assert.deepEqual(await texts(page, '#dlg-links button'), ['Open web page']);
  await page.getByRole('button', { name: 'Close' }).click();
  // Two labels that would read the same keep their schemes.
  await openRow(page, '10.0.0.50');
  assert.deepEqual(await texts(page, '#dlg-links button'),
    ['Open web page (http://10.0.0.50/)', 'Open web page (https://10.0.0.50/)', 'Open admin (10.0.0.50:8080/)']);
  await page.getByRole('button', { name: 'Close' }).click();
  // The card's maker is no maker of the device: a model manual is not filed under it.
  await openRow(page, '10.0.0.40');
  assert.deepEqual(await facts(page), ['Address: 10.0.0.40', 'MAC address: 00:1d:c1:00:00:40', 'Network card maker: Audinate <Pty> L',
    'Model: X2', 'Found by: Port scan', SEEN]);
  assert.equal(await page.getByRole('textbox', { name: 'Maker' }).inputValue(), '');
  await page.getByRole('button', { name: 'Close' }).click();
  // A camera's device information follows the other facts; a device without it shows none.
  await openRow(page, '10.0.0.60');
  assert.deepEqual(await facts(page), ['Address: 10.0.0.60', 'Maker: Acme', 'Model: IPC-1', 'Found by: ONVIF',
    'Firmware: 5.7.3 <beta>', 'Serial number: SN-0042', 'Hardware: HW-9', SEEN]);
  await page.getByRole('button', { name: 'Close' }).click();
  await openRow(page, '10.0.0.61');
  assert.deepEqual(await texts(page, '#dlg-tags .tag'), ['Computer']);
  assert.deepEqual(await facts(page), ['Address: 10.0.0.61', 'Maker: wsdd', 'Model: wsdd', 'Found by: WS-Discovery', SEEN]);
  await page.getByRole('button', { name: 'Close' }).click();
  // An opaque model id is no model: the dialog names it as what it is.
  await openRow(page, '10.0.0.62');
  assert.deepEqual(await facts(page), ['Address: 10.0.0.62', 'Maker: Shure', 'Found by: Bonjour', 'Model id: _000000000000000b', SEEN]);
  await page.getByRole('button', { name: 'Close' }).click();
  await openRow(page, '10.0.0.9');
  assert.equal(await page.textContent('#dlg-title'), '10.0.0.9');
  assert.equal(await page.isHidden('#dlg-from'), true);
  assert.deepEqual(await texts(page, '#dlg-tags .tag'), ['Other']);
  assert.deepEqual(await facts(page), ['Address: 10.0.0.9', SEEN]);
  assert.deepEqual(await texts(page, '#dlg-links button'), []);
  assert.deepEqual(await texts(page, '#dlg-services'), ['No services announced.']);
  assert.deepEqual(await texts(page, '#dlg-manuals > li'), ['None attached yet.']);
  assert.equal(await page.getByRole('radio', { name: 'This device only' }).isChecked(), true);
  assert.equal(await page.getByRole('radio', { name: 'Every unit of this model' }).isChecked(), false);
  assert.equal(await page.isHidden('#attach-model'), true);
});

test('rows open the dialog by click, Enter or Space; it takes the focus and gives it back to the row however it closes', async t => {
  const { page, server } = await session(t, { devices: [device('10.0.0.1', { name: 'A' }), device('10.0.0.2', { name: 'B' })] });
  await eventually(async () => assert.equal((await rowIPs(page)).length, 2));
  assert.equal(await page.$eval('#rows tr[data-ip="10.0.0.1"]', row => row.getAttribute('aria-describedby')), 'row-hint');
  assert.equal(await page.textContent('#row-hint'), "Opens the device's details. Press Enter or Space; Up and Down move between devices.");
  const scroll = () => page.evaluate(() => scrollY);
  const closers = [
    ['Close button', () => page.getByRole('button', { name: 'Close' }).click()],
    ['Escape', () => page.keyboard.press('Escape')],
    ['backdrop', () => page.mouse.click(5, 5)],
  ];
  for (const [key, [how, close]] of [['Enter', closers[0]], ['Space', closers[1]], ['Enter', closers[2]]]) {
    await page.focus('#rows tr[data-ip="10.0.0.2"]');
    const before = await scroll();
    await page.keyboard.press(key);
    await eventually(async () => assert.equal(await openIP(page), '10.0.0.2'));
    assert.equal(await scroll(), before, 'Space does not scroll the page');
    assert.equal(await page.evaluate(() => document.getElementById('dlg').contains(document.activeElement)), true, `focus in the dialog (${how})`);
    // A poll that redraws the table while the dialog is open replaces the row that opened it.
    server.set({ devices: [...server.state.devices.slice(0, 2), device('10.0.0.3', { name: how })] });
    await nextPoll(page);
    await eventually(async () => assert.equal((await rowIPs(page)).length, 3));
    await close();
    await eventually(async () => assert.equal(await openIP(page), null, how));
    assert.equal(await focusedId(page), '10.0.0.2', how);
    server.set({ devices: server.state.devices.slice(0, 2) });
    await nextPoll(page);
    await eventually(async () => assert.equal((await rowIPs(page)).length, 2));
  }
  // A click inside the dialog does not close it, nor does a drag that ends on the backdrop.
  await page.click('#rows tr[data-ip="10.0.0.1"]');
  await page.click('#dlg-facts');
  const box = await page.locator('#dlg-facts').boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  await page.mouse.move(5, 5);
  await page.mouse.up();
  // Asked at once, the device could still be there from a dialog whose "close" event is on its way.
  assert.equal(await page.evaluate(() => document.getElementById('dlg').open), true);
  assert.equal(await openIP(page), '10.0.0.1');
});

test('a row opened again right after Escape keeps its dialog when the event of the closing arrives', async t => {
  const { page } = await session(t, { devices: [device('10.0.0.1', { name: 'A' }), device('10.0.0.2', { name: 'B' })] });
  await openRow(page, '10.0.0.2');
  await page.evaluate(() => { window.closings = 0; document.getElementById('dlg').addEventListener('close', () => { closings++; }); });
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await focusedId(page), '10.0.0.2'));
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await page.evaluate(() => closings), 1));
  assert.deepEqual(await page.evaluate(() => [ui.openIP, document.getElementById('dlg').open]), ['10.0.0.2', true]);
  assert.equal(await page.textContent('#dlg-title'), 'B');
});

test('a computer\'s workgroup shows beside its host name', async t => {
  const { page } = await session(t, { devices: [
    device('10.0.0.22', { name: 'FILESRV', nameFrom: 'NetBIOS', host: 'filesrv', kinds: ['Computer'], via: ['Port scan'], workgroup: 'LAB <1>' }),
    device('10.0.0.23', { name: 'NAS', kinds: ['Computer'] })] });
  await openRow(page, '10.0.0.22');
  assert.deepEqual(await facts(page), ['Address: 10.0.0.22', 'Host name: filesrv', 'Workgroup: LAB <1>', 'Found by: Port scan', SEEN]);
  await page.getByRole('button', { name: 'Close' }).click();
  await openRow(page, '10.0.0.23');
  assert.deepEqual(await facts(page), ['Address: 10.0.0.23', SEEN]);
});

test('a dialog opens at its top, whatever the one before was scrolled to', async t => {
  const gone = { ip: '10.0.0.9', mac: 'aa:00:00:00:00:09', name: 'Gone', kinds: ['AV'], lastSeen: '2026-12-01T18:29:58+01:00' };
  // A low window, so that even a missing device's short dialog scrolls.
  const { page } = await session(t, { devices: [device('10.0.0.1', { name: 'A' }), device('10.0.0.2', { name: 'B' })],
    site: { name: 'Hall', lastVisit: '2026-12-01T18:30:00+01:00', missing: [gone] }, height: 200 });
  const scrolled = () => page.$eval('#dlg', d => [d.scrollTop, d.scrollHeight > d.clientHeight]);
  const toBottom = () => page.$eval('#dlg', d => { d.scrollTop = d.scrollHeight; return d.scrollTop > 0; });
  await openRow(page, '10.0.0.1');
  for (const [how, next] of [['another device', () => openRow(page, '10.0.0.2')],
    ['a missing device', () => page.click(`#rows tr[data-missing="${gone.mac}"]`)], ['a device after a missing one', () => openRow(page, '10.0.0.1')]]) {
    assert.equal(await toBottom(), true, how);
    await page.keyboard.press('Escape');
    await eventually(async () => assert.equal(await page.evaluate(() => document.getElementById('dlg').open), false));
    await next();
    await eventually(async () => assert.equal(await page.evaluate(() => document.getElementById('dlg').open), true));
    assert.deepEqual(await scrolled(), [0, true], how);
  }
});

test('a poll redraws heading, facts, links and services unless the user types in the form or the notes', async t => {
  const { page, server } = await session(t, { devices: [device('10.0.0.5', { name: 'Amp', kinds: ['AV'], model: 'X1' })] });
  await openRow(page, '10.0.0.5');
  assert.equal(await page.isHidden('#dlg-from'), true);
  const notes = notesBox(page);
  await notes.fill('rack 3');
  await page.getByRole('textbox', { name: 'Title' }).fill('Guide');
  const renamed = name => device('10.0.0.5', { name, nameFrom: 'reverse DNS', kinds: ['AV', 'Dante'], model: 'X1', mac: 'aa:bb:cc:dd:ee:ff',
    services: [{ type: '_http._tcp', name: 'Web', port: 80 }], links: [{ label: 'Web page', url: 'http://10.0.0.5/' }] });
  server.set({ devices: [renamed('Amp 2')] });
  await nextPoll(page);
  await eventually(async () => assert.equal(await page.textContent('#rows b'), 'Amp 2'));
  assert.equal(await page.textContent('#dlg-title'), 'Amp', 'the focus is in the attach form');
  await notes.focus();
  server.set({ devices: [renamed('Amp 3')] });
  await nextPoll(page);
  await eventually(async () => assert.equal(await page.textContent('#rows b'), 'Amp 3'));
  assert.equal(await page.textContent('#dlg-title'), 'Amp', 'the focus is in the notes');
  await page.focus('#dlg-check');
  server.set({ devices: [renamed('Amp 4')] });
  await nextPoll(page);
  await eventually(async () => assert.equal(await page.textContent('#dlg-title'), 'Amp 4'));
  assert.equal(await page.textContent('#dlg-from'), 'Name from reverse DNS');
  assert.deepEqual(await texts(page, '#dlg-tags .tag'), ['AV', 'Dante']);
  assert.deepEqual(await facts(page), ['Address: 10.0.0.5', 'MAC address: aa:bb:cc:dd:ee:ff', 'Model: X1', SEEN]);
  assert.deepEqual(await texts(page, '#dlg-links button'), ['Open web page']);
  assert.deepEqual(await texts(page, '#dlg-services b'), ['Web']);
  assert.equal(await notes.inputValue(), 'rack 3');
  assert.equal(await page.getByRole('textbox', { name: 'Title' }).inputValue(), 'Guide');
});

const MANUALS = [
  { id: 'm1', title: 'Case and blanks', scope: 'model', maker: ' ACME ', model: ' x1 ', file: 'm1.pdf', orig: 'x1.pdf', size: 2_500_000, added: '2026-12-01' },
  { id: 'm2', title: 'Any maker', scope: 'model', model: 'X1', url: 'https://example.com/' + 'a'.repeat(80) + '.pdf', added: '2026-12-02' },
  { id: 'm3', title: 'Other maker', scope: 'model', maker: 'Bcme', model: 'X1', url: 'http://example.com/b.pdf', added: '2026-12-03' },
  { id: 'm4', title: 'No model', scope: 'model', maker: 'Acme', url: 'http://example.com/c.pdf', added: '2026-12-04' },
  { id: 'm5', title: 'Filed by address', scope: 'device', device: '10.0.0.7', label: 'Amp (10.0.0.7)', file: 'm5.txt', orig: 'wiring "A".txt', size: 100, added: '2026-12-05' },
  { id: 'm6', title: 'Filed by MAC', scope: 'device', device: 'aa:bb:cc:00:00:07', file: 'm6.bin', orig: 'empty', added: '2026-12-06' },
  { id: 'm7', title: 'Someone else', scope: 'device', device: '10.0.0.8', url: 'http://example.com/d.pdf', added: '2026-12-07' },
];

test('manuals: matching by model, maker and device key, rows with their details, the Manuals tab, removal', async t => {
  const amp = device('10.0.0.7', { name: 'Amp', kinds: ['AV'], maker: 'Acme', model: 'X1', mac: 'aa:bb:cc:00:00:07' });
  const { page, server } = await session(t, { devices: [amp, device('10.0.0.8', { model: 'x1' })], library: MANUALS });
  await eventually(async () => assert.equal(await page.textContent('#count-manuals'), '7'));
  await eventually(async () => assert.deepEqual(await texts(page, '#rows td:last-child'), ['4 manuals', '4 manuals']));
  await openRow(page, '10.0.0.7');
  const token = server.token;
  assert.deepEqual(await manualRows(page, '#dlg-manuals'), [
    'Case and blanks | ACME x1 — x1.pdf · 2.4 MB · added 2026-12-01 | Open | Remove',
    `Any maker | X1 — Link · ${('example.com/' + 'a'.repeat(80)).slice(0, 60)} · added 2026-12-02 | Open link | Remove`,
    'Filed by address | Amp (10.0.0.7) — wiring "A".txt · 1 KB · added 2026-12-05 | Open | Remove',
    'Filed by MAC | aa:bb:cc:00:00:07 — empty · added 2026-12-06 | Open | Remove',
  ]);
  const open = page.locator('#dlg-manuals a', { hasText: 'Open' }).first();
  assert.deepEqual([await open.getAttribute('href'), await open.getAttribute('target'), await open.getAttribute('rel')],
    [`/manual/m1?t=${token}`, '_blank', 'noopener']);
  const [tab] = await Promise.all([page.context().waitForEvent('page'), open.click()]);
  await tab.waitForLoadState();
  assert.equal(await tab.evaluate(() => window.opener), null);
  await tab.close();
  await page.locator('#dlg-manuals li', { hasText: 'Any maker' }).getByRole('button', { name: 'Open link' }).click();
  await eventually(() => assert.equal(server.calls.filter(c => c.path.startsWith('/api/open?u=https%3A%2F%2Fexample.com%2Faaaa')).length, 1));
  assert.deepEqual(await page.$$eval('#dlg-manuals button.danger', bs => bs.map(b => b.getAttribute('aria-label'))),
    ['Remove Case and blanks', 'Remove Any maker', 'Remove Filed by address', 'Remove Filed by MAC']);

  // Removal asks first; a refusal keeps everything, a failure shows the server's words.
  const answers = [];
  page.on('dialog', d => { answers.push(d.message()); d[answers.length === 1 ? 'dismiss' : 'accept'](); });
  await page.getByRole('button', { name: 'Remove Filed by address' }).click();
  assert.deepEqual(answers, ['Remove this manual from this computer?']);
  assert.equal(server.count('POST', '/api/manuals/delete?id=m5'), 0);
  server.fail('/api/manuals/delete', 404, 'not found');
  await page.getByRole('button', { name: 'Remove Filed by address' }).click();
  await eventually(async () => assert.equal(await page.textContent('#toasts'), 'not found'));
  server.heal('/api/manuals/delete');
  await page.getByRole('button', { name: 'Remove Filed by address' }).click();
  await eventually(async () => assert.equal((await manualRows(page, '#dlg-manuals')).length, 3));
  assert.equal(server.count('POST', '/api/manuals/delete?id=m5'), 2);
  assert.equal(await page.textContent('#count-manuals'), '6');
  assert.ok(await page.evaluate(() => document.getElementById('dlg').contains(document.activeElement)), 'the focus stays in the dialog');

  // The Manuals tab: every manual, by scope, in maker, model and title order.
  await page.getByRole('button', { name: 'Close' }).click();
  await page.getByRole('tab', { name: /Manuals/ }).click();
  assert.equal(await page.textContent('#manuals .intro p'), "Manuals stay on this computer. Attach them from a device's page: " +
    'for its model, every unit of that model shows the manual; for one device, only that unit does.');
  const titles = list => page.$$eval(`${list} > li b`, bs => bs.map(b => b.textContent));
  // The sort text is maker, model and title joined by blanks, as stored: " ACME " sorts before "Acme".
  assert.deepEqual(await titles('#model-manuals'), ['Case and blanks', 'Any maker', 'No model', 'Other maker']);
  assert.deepEqual(await titles('#device-manuals'), ['Filed by MAC', 'Someone else']);
  for (const m of ['m1', 'm2', 'm3', 'm4', 'm6', 'm7']) {
    page.removeAllListeners('dialog');
    page.once('dialog', d => d.accept());
    await page.locator(`#manuals [data-arg="${m}"]`).click();
    await eventually(() => assert.equal(server.count('POST', `/api/manuals/delete?id=${m}`), 1));
  }
  await eventually(async () => assert.deepEqual(await texts(page, '#manuals .list > li'), ['None yet. Open a device and attach its manual.', 'None yet.']));
  assert.equal(await page.textContent('#count-manuals'), '');
  assert.deepEqual(await texts(page, '#rows td:last-child'), ['', '']);

  await page.clock.runFor(3200); // the earlier toast goes
  await page.getByRole('button', { name: 'Open manuals folder' }).click();
  await eventually(async () => assert.equal(await page.textContent('#toasts'), 'Opened /home/user/.config/Tarrowin Quillmap/manuals'));
  assert.equal(server.count('POST', '/api/open-folder'), 1);
});

test('the attach form: scope and type states, the drop zone, the fields in order with the file last, errors and success', async t => {
  const amp = device('10.0.0.7', { name: 'Amp', kinds: ['AV'], maker: 'Acme', model: 'X1', mac: 'aa:bb:cc:00:00:07' });
  const { page, server } = await session(t, { devices: [amp, device('10.0.0.8')] });
  await openRow(page, '10.0.0.7');
  const status = () => page.textContent('#attach-status');
  const model = page.getByRole('radio', { name: 'Every X1' }), only = page.getByRole('radio', { name: 'This device only' });
  assert.equal(await model.isChecked(), true);
  assert.deepEqual([await page.getByRole('textbox', { name: 'Maker' }).inputValue(), await page.getByRole('textbox', { name: 'Model' }).inputValue()], ['Acme', 'X1']);
  assert.equal(await page.getByRole('radio', { name: 'File' }).isChecked(), true);
  assert.equal(await page.isVisible('#drop'), true);
  assert.equal(await page.isHidden('input[name="url"]'), true);
  assert.equal(await page.textContent('#drop'), 'Drop a PDF here, or\u00a0choose a file');
  assert.equal(await page.getAttribute('input[name="title"]', 'placeholder'), 'Title (optional), e.g. User guide');

  await page.getByRole('button', { name: 'Attach manual' }).click();
  assert.equal(await status(), 'Choose a file first.');
  assert.equal(server.count('POST', '/api/manuals'), 0);

  await only.check();
  assert.equal(await page.isHidden('#attach-model'), true);
  await model.check();
  assert.equal(await page.isVisible('#attach-model'), true);

  // A file dropped on the zone; the zone lights up while something is dragged over it.
  const drop = async (name, content) => {
    const data = await page.evaluateHandle(([n, c]) => { const dt = new DataTransfer(); dt.items.add(new File([c], n, { type: 'application/pdf' })); return dt; }, [name, content]);
    await page.dispatchEvent('#drop', 'dragover', { dataTransfer: data });
    assert.equal(await page.$eval('#drop', el => el.classList.contains('over')), true);
    await page.dispatchEvent('#drop', 'drop', { dataTransfer: data });
    assert.equal(await page.$eval('#drop', el => el.classList.contains('over')), false);
  };
  await drop('Amp manual.pdf', '%PDF-1.4 amp');
  assert.equal(await page.textContent('#file-name'), '· Amp manual.pdf');
  await page.getByRole('textbox', { name: 'Title' }).fill('  Owner guide ');
  await page.getByRole('textbox', { name: 'Maker' }).fill('ACME');
  await page.getByRole('button', { name: 'Attach manual' }).click();
  await eventually(async () => assert.equal(await status(), 'Attached.'));
  assert.deepEqual(server.uploads.at(-1), [['scope', 'model'], ['title', '  Owner guide '], ['maker', 'ACME'], ['model', 'X1'],
    ['device', 'aa:bb:cc:00:00:07'], ['label', 'Amp (10.0.0.7)'], ['file', 'Amp manual.pdf']]);
  assert.equal(await page.getByRole('textbox', { name: 'Title' }).inputValue(), '');
  assert.equal(await page.textContent('#file-name'), '');
  await eventually(async () => assert.deepEqual(await page.$$eval('#dlg-manuals > li b', bs => bs.map(b => b.textContent)), ['Owner guide']));
  assert.equal(await page.textContent('#count-manuals'), '1');
  assert.equal(server.count('GET', '/api/library'), 2);

  // A web link for this device only; the file chooser's choice is dropped by the type.
  await only.check();
  await page.getByRole('radio', { name: 'Web link' }).check();
  assert.deepEqual([await page.isHidden('#drop'), await page.isVisible('input[name="url"]')], [true, true]);
  const link = page.getByRole('textbox', { name: 'Link to the manual' });
  assert.match(await link.getAttribute('placeholder'), /^https:\/\/.+\.pdf$/);
  await link.fill('ftp://example.com/a.pdf');
  await page.getByRole('button', { name: 'Attach manual' }).click();
  await eventually(async () => assert.equal(await status(), 'the link must start with http:// or https://'));
  assert.equal(await link.inputValue(), 'ftp://example.com/a.pdf', 'the form keeps its content');
  await link.fill('https://example.com/amp.pdf');
  await page.getByRole('button', { name: 'Attach manual' }).click();
  await eventually(async () => assert.equal(await status(), 'Attached.'));
  assert.deepEqual(server.uploads.at(-1), [['scope', 'device'], ['title', ''], ['maker', 'ACME'], ['model', 'X1'],
    ['device', 'aa:bb:cc:00:00:07'], ['label', 'Amp (10.0.0.7)'], ['url', 'https://example.com/amp.pdf']]);
  assert.equal(await link.inputValue(), '');

  // "Saving…" while the form is posted; an unnamed device is labelled by its address.
  await page.getByRole('button', { name: 'Close' }).click();
  await openRow(page, '10.0.0.8');
  await page.getByRole('radio', { name: 'Web link' }).check();
  await page.getByRole('textbox', { name: 'Link to the manual' }).fill('http://example.com/x.pdf');
  const release = server.hold('/api/manuals');
  await page.getByRole('button', { name: 'Attach manual' }).click();
  await eventually(async () => assert.equal(await status(), 'Saving…'));
  release();
  await eventually(async () => assert.equal(await status(), 'Attached.'));
  assert.deepEqual(server.uploads.at(-1).slice(4, 6), [['device', '10.0.0.8'], ['label', '10.0.0.8 (10.0.0.8)']]);
  assert.deepEqual(server.uploads.at(-1).slice(0, 1), [['scope', 'device']]);
});

test('notes: saved 600 ms after the last change under the device key, to the device that took the typing; a note under the address moves to the MAC', async t => {
  const devices = [device('10.0.0.1', { name: 'A', mac: 'aa:00:00:00:00:01' }), device('10.0.0.2', { name: 'B' }), device('10.0.0.3', { name: 'C', mac: 'aa:00:00:00:00:03' })];
  const { page, server } = await session(t, { devices });
  // The library the page loaded as it opened is drawn before another takes its place: a late
  // answer of that first load would otherwise bring back the empty one.
  await eventually(async () => assert.deepEqual(await texts(page, '#device-manuals > li'), ['None yet.']));
  server.library.library.notes = { '10.0.0.3': 'filed before the MAC was known', 'aa:00:00:00:00:01': 'by MAC', '10.0.0.1': 'older, by address' };
  await page.evaluate(() => loadLib());
  const notesPosts = () => server.calls.filter(c => c.path === '/api/notes').map(c => JSON.parse(c.body.toString()));

  await openRow(page, '10.0.0.1');
  assert.equal(await notesBox(page).inputValue(), 'by MAC');
  await notesBox(page).fill('Patch 12');
  await page.clock.runFor(300);
  await notesBox(page).fill('Patch 12, rack 3 ');
  await page.clock.runFor(599);
  assert.deepEqual(notesPosts(), []);
  await page.clock.runFor(1);
  // The older note under the address, hidden behind the MAC's, goes with the save.
  await eventually(() => assert.deepEqual(notesPosts(), [{ Key: 'aa:00:00:00:00:01', Text: 'Patch 12, rack 3 ', From: '10.0.0.1' }]));
  await eventually(async () => assert.equal(await page.textContent('#notes-status'), 'Saved'));
  assert.equal(await page.evaluate(() => ui.lib.notes['aa:00:00:00:00:01']), 'Patch 12, rack 3');
  assert.equal(await page.evaluate(() => '10.0.0.1' in ui.lib.notes), false);
  await notesBox(page).press('End');
  await notesBox(page).type('!');
  assert.equal(await page.textContent('#notes-status'), '', 'a change clears the status line');

  // A save scheduled in one dialog still goes to its device after another dialog opened.
  await page.getByRole('button', { name: 'Close' }).click();
  await openRow(page, '10.0.0.2');
  assert.equal(await notesBox(page).inputValue(), '');
  // The first dialog's save falls due 300 ms before the second's, and is in before the second
  // is sent: two posts at once may arrive in either order.
  await page.clock.runFor(300);
  await notesBox(page).fill('B note');
  await page.clock.runFor(300);
  await eventually(() => assert.deepEqual(notesPosts().slice(1), [{ Key: 'aa:00:00:00:00:01', Text: 'Patch 12, rack 3 !' }]));
  await page.clock.runFor(300);
  await eventually(() => assert.deepEqual(notesPosts().slice(1), [
    { Key: 'aa:00:00:00:00:01', Text: 'Patch 12, rack 3 !' }, { Key: '10.0.0.2', Text: 'B note' }]));
  await page.getByRole('button', { name: 'Close' }).click();
  await openRow(page, '10.0.0.1');
  assert.equal(await notesBox(page).inputValue(), 'Patch 12, rack 3 !');

  // A note filed under the address shows after the MAC became known; the save files it under the MAC.
  await page.getByRole('button', { name: 'Close' }).click();
  await openRow(page, '10.0.0.3');
  assert.equal(await notesBox(page).inputValue(), 'filed before the MAC was known');

  // A failed save shows the server's words; the text stays and goes again with the next change.
  server.fail('/api/notes', 400, 'missing device');
  await notesBox(page).fill('x');
  await page.clock.runFor(600);
  await eventually(async () => assert.equal(await page.textContent('#notes-status'), 'missing device'));
  assert.equal(await notesBox(page).inputValue(), 'x');
  server.heal('/api/notes');
  await notesBox(page).fill('xy');
  await page.clock.runFor(600);
  await eventually(async () => assert.equal(await page.textContent('#notes-status'), 'Saved'));
  assert.deepEqual(notesPosts().at(-1), { Key: 'aa:00:00:00:00:03', Text: 'xy', From: '10.0.0.3' });
  assert.deepEqual(server.library.library.notes, { 'aa:00:00:00:00:01': 'Patch 12, rack 3 !', '10.0.0.2': 'B note', 'aa:00:00:00:00:03': 'xy' });
  // Cleared, it stays cleared: the note under the address does not come back.
  await notesBox(page).fill('');
  await page.clock.runFor(600);
  await eventually(async () => assert.equal(await page.textContent('#notes-status'), 'Saved'));
  assert.deepEqual(notesPosts().at(-1), { Key: 'aa:00:00:00:00:03', Text: '' });
  await page.getByRole('button', { name: 'Close' }).click();
  await openRow(page, '10.0.0.3');
  assert.equal(await notesBox(page).inputValue(), '');

  // Loading the library fills an empty notes box that does not have the focus.
  await page.getByRole('button', { name: 'Close' }).click();
  await openRow(page, '10.0.0.2');
  await notesBox(page).fill('');
  await page.clock.runFor(600);
  await eventually(() => assert.deepEqual(notesPosts().at(-1), { Key: '10.0.0.2', Text: '' }));
  server.library.library.notes['10.0.0.2'] = 'from the library';
  await page.evaluate(() => loadLib());
  assert.equal(await notesBox(page).inputValue(), '', 'the box has the focus');
  await page.focus('#dlg-check');
  await page.evaluate(() => loadLib());
  assert.equal(await notesBox(page).inputValue(), 'from the library');
});
