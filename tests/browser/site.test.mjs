// The page's part of the site memory, against the stand-in: the line since the last visit and its
// filters, the New and Missing chips, missing devices and forgetting them, the dialog's "First seen"
// and "Was at", devices on another subnet with their commands, and the Report button; keyboard,
// axe-core and window widths in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch } from './chromium.mjs';
import { eventually, texts, standInSession, nextPoll, rowIPs, dialogClosed, SCREENSHOT_DIR, AXE, audit } from './harness.mjs';
import { device, siteProof, FINISHED } from './fixtures.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
const session = (t, options) => standInSession(browser, t, options);

const MISSING = { ip: '192.168.1.12', mac: '00:1d:c1:0a:44:12', name: 'Stage box B', kinds: ['Dante'], maker: 'Yamaha',
  model: 'Rio3224-D2', lastSeen: '2026-12-01T18:29:58.25+01:00' };
const OTHER = { iface: 'eth0', free: '192.168.0.200' };

// A known site: since the last visit two devices are new (one of them on another subnet), one moved
// and one is missing.
function knownSite() {
  const devices = [
    device('192.168.0.90', { name: 'Factory camera', kinds: ['Camera'], via: ['Bonjour'], firstSeen: '2026-12-15T05:00:01.123+01:00', change: 'new', otherSubnet: OTHER }),
    device('192.168.1.10', { name: 'FOH console', kinds: ['Dante'], mac: '00:1d:c1:0a:44:10', via: ['Bonjour'], firstSeen: '2026-11-02T09:15:00.5+01:00' }),
    device('192.168.1.31', { name: 'PTZ camera', kinds: ['Camera'], mac: 'd4:6a:91:00:31:aa', via: ['ONVIF'], firstSeen: '2026-12-15T05:00:01.123+01:00', change: 'new' }),
    device('192.168.1.40', { name: 'Projector', kinds: ['AV'], mac: '64:eb:8c:12:40:01', via: ['UPnP'], firstSeen: '2026-11-02T09:15:00+01:00', change: 'moved', was: '192.168.1.14' }),
  ];
  return { devices, scan: { finished: FINISHED }, site: { name: 'Main hall', lastVisit: '2026-12-01T18:30:00+01:00', missing: [MISSING] } };
}

async function open(t, options) {
  const s = await session(t, options);
  await eventually(async () => assert.equal((await rowIPs(s.page)).length, options.devices.length));
  return s;
}
const since = page => page.$eval('#since', p => p.hidden ? null : p.textContent.replace(/\s+/g, ' ').trim());
const missingRows = page => page.$$eval('#rows tr[data-missing]', rows => rows.map(r => r.dataset.missing));
const facts = page => page.$$eval('#dlg-body .facts', dls => dls.flatMap(dl => [...dl.children].map(e => e.textContent)));

test('a first visit looks as it does without a memory, plus "First seen" in the dialog', async t => {
  const devices = [device('192.168.1.10', { name: 'FOH console', kinds: ['Dante'], firstSeen: '2026-12-15T05:00:01.123+01:00' })];
  const { page } = await open(t, { devices, scan: { finished: FINISHED }, site: { name: '192.168.1.0/24', lastVisit: null, missing: [] } });
  assert.equal(await since(page), null);
  assert.deepEqual(await texts(page, '#chips button'), ['All 1', 'Dante 1']);
  assert.deepEqual(await texts(page, '#rows .tag.mark'), []);
  await page.click('#rows tr[data-ip="192.168.1.10"]');
  assert.deepEqual((await facts(page)).slice(-2), ['First seen', 'Dec 15, 2026, 4:00 AM']);
});

test('since the last visit: the line and its filters, the New and Missing chips, missing rows outside every count', async t => {
  const { page } = await open(t, knownSite());
  assert.equal(await since(page), 'Since your last visit on Dec 1, 2026: 2 new · 1 missing · 1 moved');
  assert.deepEqual(await texts(page, '#chips button'), ['All 4', 'Dante 1', 'Camera 2', 'AV 1', 'New 2', 'Missing 1']);
  assert.match(await page.textContent('#status'), /^Found 4 devices · last scan/);
  assert.equal(await page.textContent('#count-devices'), '4');
  assert.deepEqual(await missingRows(page), [MISSING.mac], 'listed after the live devices');
  assert.deepEqual(await texts(page, '#rows tr[data-missing] td:nth-child(1)'), ['Stage box B Missing']);
  assert.deepEqual(await texts(page, '#rows tr[data-missing] td:nth-child(3)'), ['Last seen Dec 1, 2026'], 'in place of the kind');
  assert.deepEqual(await texts(page, '#rows tr[data-missing] td:nth-child(4)'), ['Yamaha · Rio3224-D2']);
  assert.deepEqual(await texts(page, '#rows tr[data-ip="192.168.1.31"] .tag.mark'), ['New']);
  assert.deepEqual(await texts(page, '#rows tr[data-ip="192.168.1.40"] .tag.mark'), ['Moved']);

  // What a press shows, and which parts of the line and chips are then pressed.
  const cases = [
    ['#since [data-kind="New"]', ['192.168.0.90', '192.168.1.31'], [], ['line New', 'chip New']],
    ['#since [data-kind="Moved"]', ['192.168.1.40'], [], ['line Moved']],
    ['#since [data-kind="Missing"]', [], [MISSING.mac], ['line Missing', 'chip Missing']],
    ['#chips [data-kind="New"]', ['192.168.0.90', '192.168.1.31'], [], ['line New', 'chip New']],
    ['#chips [data-kind="Dante"]', ['192.168.1.10'], [], ['chip Dante']],
    ['#chips [data-kind="All"]', ['192.168.0.90', '192.168.1.10', '192.168.1.31', '192.168.1.40'], [MISSING.mac], ['chip All']],
  ];
  for (const [part, live, gone, pressed] of cases) {
    await page.click(part);
    assert.deepEqual([await rowIPs(page), await missingRows(page)], [live, gone], part);
    assert.deepEqual(await page.$$eval('[aria-pressed="true"]', bs => bs.map(b => (b.closest('#since') ? 'line ' : 'chip ') + b.dataset.kind)),
      pressed, part);
  }
  await page.fill('#search', 'stage');
  assert.deepEqual([await rowIPs(page), await missingRows(page)], [[], [MISSING.mac]], 'the search finds missing devices too');
});

test('a missing device opens from the keyboard, tells when it was last seen, and can be forgotten', async t => {
  const { page, server } = await open(t, knownSite());
  await page.focus(`#rows tr[data-missing="${MISSING.mac}"]`);
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#dlg-title'), 'Stage box B');
  assert.deepEqual(await texts(page, '#dlg-tags .tag'), ['Missing', 'Dante']);
  assert.deepEqual(await facts(page), ['Address', '192.168.1.12', 'MAC address', MISSING.mac, 'Maker', 'Yamaha', 'Model', 'Rio3224-D2',
    'Last seen', 'Dec 1, 2026, 5:29 PM']);
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.dataset.missing), MISSING.mac, 'back on its row'));

  await page.keyboard.press('Space');
  await page.getByRole('button', { name: 'Forget this device' }).click();
  await eventually(async () => assert.deepEqual(await missingRows(page), []));
  assert.equal(server.count('POST', '/api/site/forget?key=00%3A1d%3Ac1%3A0a%3A44%3A12'), 1);
  assert.equal(await page.evaluate(() => document.getElementById('dlg').open), false);
  assert.equal(await since(page), 'Since your last visit on Dec 1, 2026: 2 new · 0 missing · 1 moved');
  assert.deepEqual(await texts(page, '#chips button'), ['All 4', 'Dante 1', 'Camera 2', 'AV 1', 'New 2']);
  await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'devices', 'no missing row left: the table'));
});

test('a moved device shows where it was; a device on another subnet gets the tag and the commands to reach it', async t => {
  const { page, context, server } = await open(t, knownSite());
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  await page.click('#rows tr[data-ip="192.168.1.40"]');
  assert.deepEqual(await texts(page, '#dlg-tags .tag'), ['AV', 'Moved']);
  assert.deepEqual((await facts(page)).slice(-4), ['First seen', 'Nov 2, 2026, 8:15 AM', 'Was at', '192.168.1.14']);
  assert.equal(await page.$eval('#dlg-site', d => d.textContent), '', 'on a subnet of this computer');
  await page.keyboard.press('Escape');
  await dialogClosed(page);

  assert.deepEqual(await texts(page, '#rows tr[data-ip="192.168.0.90"] .tag.mark'), ['New', 'Other subnet']);
  await page.click('#rows tr[data-ip="192.168.0.90"]');
  assert.equal(await page.textContent('#dlg-site h3'), 'Other subnet');
  assert.match(await page.textContent('#dlg-site'), /cannot reach 192\.168\.0\.90: the address is in none of this computer's subnets\. .*on eth0\./);
  const commands = ['sudo ip addr add 192.168.0.200/24 dev eth0', 'sudo ip addr del 192.168.0.200/24 dev eth0',
    'netsh interface ipv4 add address "eth0" 192.168.0.200 255.255.255.0', 'netsh interface ipv4 delete address "eth0" 192.168.0.200'];
  assert.deepEqual(await texts(page, '#dlg-site code'), commands);
  const copies = page.locator('#dlg-site .cmd button');
  assert.deepEqual(await copies.allTextContents(), ['Copy', 'Copy', 'Copy', 'Copy']);
  for (const [i, command] of commands.entries()) {
    await copies.nth(i).focus();
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command));
  }

  // Names that a shell would split are quoted; without the interface or a free address, no command.
  const cases = [
    [{ iface: 'Ethernet 2', free: '192.168.0.200' }, ["sudo ip addr add 192.168.0.200/24 dev 'Ethernet 2'", 'sudo ip addr del 192.168.0.200/24 dev \'Ethernet 2\'',
      'netsh interface ipv4 add address "Ethernet 2" 192.168.0.200 255.255.255.0', 'netsh interface ipv4 delete address "Ethernet 2" 192.168.0.200'], /on Ethernet 2/],
    [{ free: '192.168.0.200' }, [], /cannot tell which one heard it/],
    [{ iface: 'eth0' }, [], /no free address to suggest/],
  ];
  for (const [otherSubnet, want, why] of cases) {
    const site = knownSite();
    site.devices[0].otherSubnet = otherSubnet;
    server.set({ devices: site.devices });
    await nextPoll(page);
    // Two cases in a row show no command, so the wait is for the text too.
    await eventually(async () => {
      assert.deepEqual(await texts(page, '#dlg-site code'), want);
      assert.match(await page.textContent('#dlg-site'), why);
    });
  }
});

const tagsOf = page => page.$$eval('#rows tr[data-ip]', rows => Object.fromEntries(rows.map(r =>
  [r.dataset.ip, [...r.querySelectorAll('.tag.mark')].map(t => t.textContent)])));
const note = page => page.$$eval('#dlg-site p', ps => ps.map(p => p.textContent));
const fact = async (page, label) => { const f = await facts(page); return f.includes(label) ? f[f.indexOf(label) + 1] : undefined; };

test('only what was heard is found: rows that the neighbour table alone lists are not confirmed, and tell when they were last heard', async t => {
  const { page } = await open(t, siteProof());
  assert.match(await page.textContent('#status'), /^Found 3 devices · 2 not confirmed · last scan /);
  assert.deepEqual(await tagsOf(page), { '192.168.1.10': [], '192.168.1.12': ['Not announced'], '192.168.1.14': ['Not confirmed'],
    '192.168.1.15': ['Not confirmed'], '192.168.1.40': ['Moved'] });
  const lingering = 'Only this computer\'s neighbour table lists this address; no device answered there on this visit.';
  // The amp's entry: last heard on the last visit. The projector's old address: nothing heard there since it moved.
  for (const [ip, last] of [['192.168.1.15', 'Dec 1, 2026, 5:29 PM'], ['192.168.1.14', undefined]]) {
    await page.click(`#rows tr[data-ip="${ip}"]`);
    assert.equal(await page.textContent('#dlg-title'), ip);
    assert.deepEqual(await texts(page, '#dlg-tags .tag.mark'), ['Not confirmed']);
    assert.equal(await fact(page, 'Last seen'), last, ip);
    assert.deepEqual(await note(page), [lingering]);
    await page.keyboard.press('Escape');
  }
});

test('a device that no longer announces itself keeps its remembered name, with a note, a tag and a part of the line of its own', async t => {
  const { page } = await open(t, siteProof());
  await page.click('#rows tr[data-ip="192.168.1.12"]');
  assert.equal(await page.textContent('#dlg-title'), 'Stage box B');
  assert.equal(await page.textContent('#dlg-from'), 'Name from the site memory');
  assert.deepEqual(await texts(page, '#dlg-tags .tag'), ['Dante', 'Not announced']);
  assert.deepEqual(await note(page), ['Not announced on this visit (it was announced by Bonjour on Dec 1, 2026)']);
  assert.equal(await fact(page, 'Last seen'), '4:00 AM', 'a knock heard it');
  await page.keyboard.press('Escape');
  await page.click('#since [data-kind="No longer announcing"]');
  assert.deepEqual([await rowIPs(page), await missingRows(page)], [['192.168.1.12'], []]);
});

test('devices that only a deep scan ever found are not checked yet: a part of the line with the Deep scan button, greyed rows, a dialog', async t => {
  const state = siteProof(), { page, server } = await open(t, state);
  const nodes = state.site.unchecked.map(u => u.mac);
  assert.equal(await since(page), 'Since your last visit on Dec 1, 2026: 0 new · 1 missing · 1 moved · 1 no longer announcing · 4 not checked Deep scan');
  assert.deepEqual(await missingRows(page), ['00:1d:c1:0a:44:15', ...nodes], 'after the live rows, the missing first');
  assert.deepEqual(await texts(page, '#rows tr[data-missing] td:nth-child(1)'), ['Amp rack Missing', 'Lighting node 1 Not checked yet',
    'Lighting node 2 Not checked yet', 'Lighting node 3 Not checked yet', '192.168.1.63 Not checked yet']);
  const grey = await page.$eval(`#rows tr[data-missing="${nodes[0]}"]`, r => getComputedStyle(r).color);
  assert.equal(grey, await page.$eval('#rows tr[data-missing="00:1d:c1:0a:44:15"]', r => getComputedStyle(r).color));
  for (const [part, gone] of [['Not checked', nodes], ['Missing', ['00:1d:c1:0a:44:15']]]) {
    await page.click(`#since [data-kind="${part}"]`);
    assert.deepEqual([await rowIPs(page), await missingRows(page)], [[], gone], part);
  }

  await page.click('#chips [data-kind="All"]');
  await page.focus(`#rows tr[data-missing="${nodes[0]}"]`);
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#dlg-title'), 'Lighting node 1');
  assert.deepEqual(await texts(page, '#dlg-tags .tag'), ['Not checked yet', 'Other']);
  assert.match(await page.textContent('#dlg-body'), /Only a deep scan has found it so far, and none has run on this visit yet\./);
  await page.getByRole('button', { name: 'Forget this device' }).click();
  await eventually(async () => assert.deepEqual(await missingRows(page), ['00:1d:c1:0a:44:15', ...nodes.slice(1)]));
  assert.equal(server.count('POST', `/api/site/forget?key=${encodeURIComponent(nodes[0])}`), 1);
  assert.match(await since(page), /· 3 not checked Deep scan$/);

  // The button is the scan bar's Deep scan; while the scan runs it waits, and the keyboard goes to Stop.
  await page.click('#since [data-kind="Not checked"]');
  await page.focus('#since [data-act="deep"]');
  server.set({ scan: { running: true, phase: 'Listening for devices' } });
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await page.isDisabled('#since [data-act="deep"]'), true));
  assert.equal(server.count('POST', '/api/scan?deep=1'), 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'stop');
});

test('a name of 100 characters wraps in the site line at 400 to 1280 pixels in both themes', async t => {
  const name = 'Grosser Saal des Kongresszentrums am Hauptbahnhof, Buehne links und rechts, Ebene zwei bis vier, Ost';
  assert.equal(name.length, 100);
  for (const width of [1280, 800, 400]) {
    for (const colorScheme of ['dark', 'light']) {
      const state = knownSite();
      const { page } = await open(t, { ...state, site: { ...state.site, name, given: name }, width, colorScheme, time: null });
      await page.evaluate(AXE);
      assert.equal(await siteName(page), name);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), `${width}: no sideways scrolling`);
      const [nameBox, button] = await Promise.all(['#site-name', '#site-edit'].map(s => page.$eval(s, e => e.getBoundingClientRect().toJSON())));
      assert.ok(button.left >= nameBox.right && button.right <= width, `${width}: the button follows the name`);
      await audit(page, `${colorScheme} ${width}: a long name`);
    }
  }
});

test('the Report button opens the report of this site in a tab of its own, with the token in its address', async t => {
  const { page, server } = await open(t, knownSite());
  const report = page.getByRole('link', { name: 'Report' });
  assert.equal(await report.getAttribute('href'), '/report?t=' + server.token);
  assert.equal(await report.getAttribute('target'), '_blank');
  const [tab] = await Promise.all([page.context().waitForEvent('page'), report.click()]);
  await tab.waitForLoadState();
  assert.equal(await tab.textContent('h1'), 'Handover report');
  assert.equal(await tab.textContent('p'), 'Main hall');
  await tab.close();
});

const siteName = page => page.textContent('#site-name');
const focusedId = page => page.evaluate(() => document.activeElement.id);
const nameCalls = server => server.calls.filter(c => c.path.startsWith('/api/site/name')).map(c => c.path);

test('the site line names the site once one is known: the name, an edit button and a box that saves on Enter or on leaving it', async t => {
  const first = { devices: [device('192.168.1.10', { name: 'FOH console' })], scan: { finished: FINISHED },
    site: { name: '192.168.1.0/24', lastVisit: null, missing: [], unchecked: [] } };
  const { page, server } = await open(t, { ...first, site: null });
  assert.equal(await page.isHidden('#siteline'), true, 'no site before a scan has ended');
  server.set({ site: first.site });
  await nextPoll(page);
  await eventually(async () => assert.equal(await siteName(page), '192.168.1.0/24'));
  assert.equal(await since(page), null, 'a first visit: the name on a line of its own');
  const edit = page.getByRole('button', { name: 'Site name', exact: true });
  const box = page.getByRole('textbox', { name: 'Site name', exact: true });
  assert.equal(await box.isHidden(), true);

  // The keyboard opens the box on the name, selected, so that typing replaces it; Enter saves.
  await edit.focus();
  await page.keyboard.press('Enter');
  assert.equal(await focusedId(page), 'site-input');
  assert.deepEqual(await box.evaluate(b => [b.value, b.selectionStart, b.selectionEnd, b.maxLength]), ['192.168.1.0/24', 0, 14, 100]);
  assert.equal(await edit.isHidden(), true);
  await page.keyboard.type('Main hall');
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await siteName(page), 'Main hall'));
  assert.deepEqual(nameCalls(server), ['/api/site/name?name=Main%20hall']);
  assert.equal(await focusedId(page), 'site-edit', 'back on the button');
  assert.equal(server.state.site.given, 'Main hall');

  // Escape leaves the name as it was, and an unchanged name sends nothing.
  await page.keyboard.press('Enter');
  await page.keyboard.type('Hall B');
  await page.keyboard.press('Escape');
  assert.equal(await siteName(page), 'Main hall');
  assert.equal(await focusedId(page), 'site-edit');
  await page.keyboard.press('Space');
  await page.keyboard.press('Enter');
  assert.equal(nameCalls(server).length, 1);

  // Leaving the box saves it; the focus goes where the user took it.
  await edit.click();
  await page.keyboard.type('Hall B & C');
  await page.keyboard.press('Tab');
  await eventually(async () => assert.equal(await siteName(page), 'Hall B & C'));
  assert.equal(nameCalls(server).at(-1), '/api/site/name?name=Hall%20B%20%26%20C');
  assert.notEqual(await focusedId(page), 'site-edit');

  // A failure keeps the name as it was and tells why; an empty name goes back to the gateway's.
  server.fail('/api/site/name', 400, 'name too long');
  await edit.click();
  await page.keyboard.type('x');
  await page.keyboard.press('Enter');
  await eventually(async () => assert.deepEqual(await texts(page, '#toasts div'), ['name too long']));
  assert.equal(await siteName(page), 'Hall B & C');
  server.heal('/api/site/name');
  await edit.click();
  await page.keyboard.press('Delete');
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await siteName(page), '192.168.1.0/24'));
  assert.equal(nameCalls(server).at(-1), '/api/site/name?name=');
  assert.equal(server.state.site.given, undefined);
});

test('on a later visit the site line holds the name and what changed since the last visit', async t => {
  const state = knownSite();
  // On the real clock: a press that leaves the box ends the edit a moment after it.
  const { page } = await open(t, { ...state, site: { ...state.site, name: 'Main hall', given: 'Main hall' }, time: null });
  assert.equal(await page.$eval('#siteline', l => l.textContent.replace(/\s+/g, ' ').trim()),
    'Site Main hall Since your last visit on Dec 1, 2026: 2 new · 1 missing · 1 moved');
  await page.getByRole('button', { name: 'Site name', exact: true }).click();
  await page.keyboard.type('Hall B');
  await page.click('#since [data-kind="New"]');
  await eventually(async () => assert.equal(await siteName(page), 'Hall B'));
  assert.deepEqual(await rowIPs(page), ['192.168.0.90', '192.168.1.31'], 'the press that left the box counted too');
});

test('axe-core finds nothing serious in the site line, the missing rows and both dialogs, at 400 to 1280 pixels in both themes', async t => {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  for (const width of [1280, 800, 400]) {
    for (const colorScheme of ['dark', 'light']) {
      const { page } = await open(t, { ...knownSite(), width, height: 900, colorScheme, time: null });
      await page.evaluate(AXE);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), `${width}: no sideways scrolling`);
      await audit(page, `${colorScheme} ${width}: table`);
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `site-${colorScheme}-${width}.png`), fullPage: true });
      await page.getByRole('button', { name: 'Site name', exact: true }).click();
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), `${width}: the name's box fits`);
      await audit(page, `${colorScheme} ${width}: the site's name in its box`);
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `site-name-${colorScheme}-${width}.png`) });
      await page.keyboard.press('Escape');
      await page.click(`#rows tr[data-missing="${MISSING.mac}"]`);
      await audit(page, `${colorScheme} ${width}: missing device`);
      await page.keyboard.press('Escape');
      await dialogClosed(page);
      await page.click('#rows tr[data-ip="192.168.0.90"]');
      await page.waitForSelector('#dlg-site code');
      assert.ok(await page.$eval('#dlg', d => d.scrollWidth <= d.clientWidth), `${width}: the commands fit the dialog`);
      await audit(page, `${colorScheme} ${width}: other subnet`);
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `site-dialog-${colorScheme}-${width}.png`) });
      await page.keyboard.press('Escape');
    }
  }
});
