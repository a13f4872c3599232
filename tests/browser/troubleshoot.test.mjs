// The connection check view, the Troubleshoot tab and its guides, and the update check, in Debian's
// chromium against the stand-in server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './chromium.mjs';
import { UNREACHABLE } from './standin.mjs';
import { eventually, texts, standInSession, nextPoll, rowIPs, dialogClosed } from './harness.mjs';
import { device } from './fixtures.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
const session = (t, options) => standInSession(browser, t, options);

// Each finding as its level class, its word, its text and its fix.
const findings = (page, area) => page.$$eval(`${area} .finding`, fs => fs.map(f =>
  [f.className.replace('finding ', ''), ...[...f.children].map(c => c.textContent)]));
const ports = (page, area) => page.$$eval(`${area} .ports li`, lis => lis.map(li => [...li.children].map(c => c.textContent).join(' | ')));
const hasClass = (page, selector, name) => page.$$eval(selector, (els, n) => els.map(el => el.classList.contains(n)), name);

const CHECK = {
  ip: '10.0.0.31', reachable: true, linkLocal: false, mac: '66:77:88:99:aa:bb',
  ports: [
    { port: 80, label: 'Web (HTTP)', state: 'open', ms: 3 },
    { port: 443, label: 'Web (HTTPS)', state: 'closed', ms: 1 },
    { port: 554, label: '<b>RTSP</b>', state: 'no answer', ms: 1500 },
    { port: 5960, label: '', state: 'filtered', ms: 7 },
  ],
  findings: [
    { level: 'ok', text: 'The device is answering at 10.0.0.31.' },
    { level: 'warn', text: 'It is on a different subnet from this computer.', fix: 'Bonjour, Dante and NDI discovery do not cross routers.' },
    { level: 'bad', text: 'A different piece of hardware now answers at this address (66:77:88:99:aa:bb, was 00:11:22:33:44:55).', fix: 'Two devices may share this IP address.' },
    { level: 'odd', text: '<i>unknown level</i>' },
  ],
};
const CAMERA = device('10.0.0.31', { name: 'Cam', kinds: ['Camera', 'NDI', 'AV'], model: 'P200', mac: '00:11:22:33:44:55' });

test('the connection check view: findings, ports with state words and times, guide links, the manual line, failures', async t => {
  const { page, server } = await session(t, {
    devices: [CAMERA, device('10.0.0.40', { name: 'Plain', kinds: ['Printer'] })],
    library: [{ id: 'm1', title: 'P200 guide', scope: 'model', model: 'P200', url: 'http://example.com/p200.pdf', added: '2026-12-01' }],
  });
  server.check = () => CHECK;
  await eventually(async () => assert.equal((await rowIPs(page)).length, 2));
  // The library too, or the line that points at the manual would be missing.
  await eventually(async () => assert.equal(await page.textContent('#count-manuals'), '1'));
  await page.click('#rows tr[data-ip="10.0.0.31"]');
  assert.equal(await page.textContent('#dlg-body h3:nth-of-type(2) + p'), 'Tests whether this computer can reach the device, and what is in the way.');
  const release = server.hold('/api/check');
  await page.getByRole('button', { name: 'Check connection' }).click();
  await eventually(async () => assert.equal(await page.textContent('#dlg-result'), 'Checking 10.0.0.31…'));
  assert.deepEqual(await hasClass(page, '#dlg-result p', 'muted'), [true]);
  release();
  await eventually(async () => assert.equal((await findings(page, '#dlg-result')).length, 4));
  assert.equal(server.count('POST', '/api/check?ip=10.0.0.31'), 1);
  assert.deepEqual(await findings(page, '#dlg-result'), [
    ['lv-ok', 'OK', 'The device is answering at 10.0.0.31.'],
    ['lv-warn', 'Check', 'It is on a different subnet from this computer.', 'Bonjour, Dante and NDI discovery do not cross routers.'],
    ['lv-bad', 'Problem', CHECK.findings[2].text, 'Two devices may share this IP address.'],
    ['lv-bad', 'Problem', '<i>unknown level</i>'],
  ]);
  const edges = await page.$$eval('#dlg-result .finding', fs => fs.map(f => getComputedStyle(f).borderLeftColor));
  assert.deepEqual([edges[0] !== edges[1], edges[1] !== edges[2], edges[2] === edges[3]], [true, true, true]);
  assert.deepEqual(await ports(page, '#dlg-result'), [
    '80 | Web (HTTP) | Open · 3 ms',
    '443 | Web (HTTPS) | Closed (device answered) · 1 ms',
    '554 | <b>RTSP</b> | No answer',
    '5960 |  | No answer',
  ]);
  assert.deepEqual(await hasClass(page, '#dlg-result .ports li > :last-child', 'muted'), [false, true, true, true]);
  assert.deepEqual(await hasClass(page, '#dlg-result .ports li > :first-child', 'mono'), [true, true, true, true]);
  assert.deepEqual(await texts(page, '#dlg-result > p'), [
    'More for this kind of device: IP cameras and ONVIF, NDI sources not showing or not playing.',
    'The attached manual above usually has the default address and reset steps.',
  ]);
  assert.deepEqual(await page.$$eval('#dlg-result a', as => as.map(a => a.dataset.arg)), ['camera', 'ndi']);

  // No guide for the kind, no manual: neither line.
  await page.getByRole('button', { name: 'Close' }).click();
  await dialogClosed(page);
  await page.click('#rows tr[data-ip="10.0.0.40"]');
  server.check = ip => ({ ...CHECK, ip, findings: CHECK.findings.slice(0, 1) });
  await page.getByRole('button', { name: 'Check connection' }).click();
  await eventually(async () => assert.equal((await ports(page, '#dlg-result')).length, 4));
  assert.deepEqual(await texts(page, '#dlg-result > p'), []);

  server.fail('/api/check', 500, 'the check <failed>');
  await page.getByRole('button', { name: 'Check connection' }).click();
  await eventually(async () => assert.equal(await page.textContent('#dlg-result'), 'the check <failed>'));
  assert.deepEqual(await hasClass(page, '#dlg-result p', 'muted'), [true]);
});

test("the Troubleshoot tab: this computer's report, redrawn only when it changes", async t => {
  const { page, server } = await session(t);
  await page.getByRole('tab', { name: 'Troubleshoot' }).click();
  assert.deepEqual(await texts(page, '#troubleshoot h2'), ['This computer', 'Check an address', 'Guides']);
  await eventually(async () => assert.deepEqual(await findings(page, '#computer'), [['lv-ok', 'OK', 'This computer has a normal network address.']]));
  assert.deepEqual(await texts(page, '#computer .ifaces li'), ['eth0192.168.1.23 (192.168.1.23/24)']);
  const computer = {
    findings: [
      { level: 'warn', text: 'Ethernet 2 has a self-assigned address (169.254.7.9).', fix: 'Nothing gave it an address.' },
      { level: 'warn', text: 'tailscale0 looks like a VPN (100.64.0.2).', fix: 'VPNs often block or reroute the discovery traffic this scan uses.' },
    ],
    interfaces: [
      { name: 'Ethernet 2', ip: '169.254.7.9', subnet: '169.254.7.9/16', linkLocal: true, vpn: false },
      { name: 'Wi-Fi', ip: '192.168.1.23', subnet: '192.168.1.23/24', linkLocal: false, vpn: false },
      { name: 'tailscale0', ip: '100.64.0.2', subnet: '100.64.0.2/32', linkLocal: false, vpn: true },
    ],
  };
  server.set({ computer });
  await nextPoll(page);
  await eventually(async () => assert.equal((await findings(page, '#computer')).length, 2));
  assert.deepEqual(await page.$$eval('#computer .ifaces li', lis => lis.map(li => [...li.children].map(c => `${c.className}:${c.textContent}`))), [
    ['mono:Ethernet 2', 'muted:(169.254.7.9/16)', 'tag:Self-assigned'],
    ['mono:Wi-Fi', 'muted:(192.168.1.23/24)'],
    ['mono:tailscale0', 'muted:(100.64.0.2/32)', 'tag:VPN?'],
  ]);
  assert.deepEqual(await texts(page, '#computer .ifaces li'), ['Ethernet 2169.254.7.9 (169.254.7.9/16) Self-assigned',
    'Wi-Fi192.168.1.23 (192.168.1.23/24)', 'tailscale0100.64.0.2 (100.64.0.2/32) VPN?']);
  await page.evaluate(() => {
    window.redraws = 0;
    new MutationObserver(() => { window.redraws++; }).observe(document.getElementById('computer'), { childList: true, subtree: true });
  });
  // Two polls whose answers differ only in the scan record, each taken in by the page before the count.
  for (const done of [3, 4]) {
    server.set({ scan: { done } });
    await nextPoll(page);
    await eventually(async () => assert.equal(await page.evaluate(() => ui.answer.scan.done), done));
  }
  await eventually(() => assert.ok(server.count('GET', '/api/state') >= 4));
  assert.equal(await page.evaluate(() => window.redraws), 0);
  server.set({ computer: { findings: [{ level: 'bad', text: 'This computer has no active network connection.', fix: 'Plug in the network cable.' }], interfaces: null } });
  await nextPoll(page);
  await eventually(async () => assert.deepEqual(await findings(page, '#computer'),
    [['lv-bad', 'Problem', 'This computer has no active network connection.', 'Plug in the network cable.']]));
  assert.deepEqual(await texts(page, '#computer .ifaces li'), []);
});

test('the address form: its own validation, the check with or without a known device; no line points at manuals it does not show', async t => {
  // The camera has a manual, which the Troubleshoot tab does not list.
  const { page, server } = await session(t, { devices: [CAMERA],
    library: [{ id: 'm1', title: 'P200 guide', scope: 'model', model: 'P200', url: 'http://example.com/p200.pdf', added: '2026-12-01' }] });
  await eventually(async () => assert.equal(await page.textContent('#count-manuals'), '1'));
  await page.getByRole('tab', { name: 'Troubleshoot' }).click();
  assert.equal(await page.textContent('#troubleshoot .pad:nth-child(2) p.muted'), 'For a device the scan did not find, or one that stopped responding.');
  const field = page.getByRole('textbox', { name: 'IP address' });
  assert.deepEqual([await field.getAttribute('placeholder'), await field.getAttribute('inputmode')], ['192.168.1.50', 'decimal']);
  const check = page.getByRole('button', { name: 'Check', exact: true });
  assert.match(await check.getAttribute('class'), /primary/);
  for (const typed of ['192.168.1', '', '1.2.3.4.5', '1.2.3.a', '1234.1.1.1', '１.２.３.４', '10.0.0.1/24']) {
    await field.fill(typed);
    await check.click();
    assert.equal(await page.textContent('#addr-result'), 'Type an address like 192.168.1.50.', `"${typed}"`);
  }
  assert.equal(server.calls.filter(c => c.path.startsWith('/api/check')).length, 0);
  await field.fill(' 300.1.1.1 ');
  await field.press('Enter');
  await eventually(async () => assert.equal(await page.textContent('#addr-result'), 'bad address'));
  assert.equal(server.count('POST', '/api/check?ip=300.1.1.1'), 1);
  await field.fill('10.0.0.99');
  await check.click();
  await eventually(async () => assert.equal((await ports(page, '#addr-result')).length, 4));
  assert.deepEqual(await texts(page, '#addr-result > p'), []);
  await field.fill('10.0.0.31');
  await check.click();
  await eventually(async () => assert.deepEqual(await texts(page, '#addr-result > p'),
    ['More for this kind of device: IP cameras and ONVIF, NDI sources not showing or not playing.']));
});

test('guides: six in order, the first open; a guide link closes the dialog and opens its guide at the top', async t => {
  const { page, server } = await session(t, { devices: [CAMERA], height: 400 });
  await page.getByRole('tab', { name: 'Troubleshoot' }).click();
  const guides = await page.$$eval('#guides details', ds => ds.map(d => [d.id, d.querySelector('summary').textContent, d.querySelectorAll('ol > li').length, d.open]));
  assert.deepEqual(guides, [
    ['guide-none', 'Nothing found, or devices are missing', 6, true],
    ['guide-ndi', 'NDI sources not showing or not playing', 5, false],
    ['guide-dante', 'Dante devices not showing in Dante Controller', 6, false],
    ['guide-camera', 'IP cameras and ONVIF', 5, false],
    ['guide-lighting', 'Lighting: no Art-Net or sACN device found', 4, false],
    ['guide-general', 'A device stopped responding', 5, false],
  ]);
  // Steps are markup: a few words in bold, character references shown as characters.
  assert.equal(await page.$$eval('#guides li b', bs => bs.length >= 27), true);
  assert.equal(await page.$$eval('#guides li', lis => lis.some(li => /&\w+;/.test(li.textContent))), false);

  await page.getByRole('tab', { name: 'Devices' }).click();
  await page.click('#rows tr[data-ip="10.0.0.31"]');
  server.check = () => CHECK;
  await page.getByRole('button', { name: 'Check connection' }).click();
  await page.getByRole('link', { name: 'NDI sources not showing or not playing' }).click();
  await eventually(async () => assert.equal(await page.evaluate(() => ui.openIP), null));
  assert.equal(await page.getByRole('dialog').count(), 0);
  assert.equal(await page.getAttribute('#tab-troubleshoot', 'aria-selected'), 'true');
  assert.equal(await page.$eval('#guide-ndi', d => d.open), true);
  assert.equal(await page.evaluate(() => Math.abs(document.getElementById('guide-ndi').getBoundingClientRect().top) <= 13), true, 'scrolled to the top');
  assert.equal(await page.evaluate(() => document.activeElement.parentElement.id), 'guide-ndi');
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => document.activeElement.parentElement.id), 'guide-ndi', 'the focus stays on the guide');
  assert.equal(page.url(), server.url + '/');
});

test('the update check: busy button, toasts, the banner with escaped notes and its download button', async t => {
  const { page, server } = await session(t);
  const button = page.getByRole('button', { name: /^(Check for updates|Checking…)$/ });
  const toasts = () => page.textContent('#toasts');
  const clearToasts = () => page.clock.runFor(3200);
  const press = async answer => {
    server.update = answer;
    const release = server.hold('/api/update');
    const before = server.count('GET', '/api/update');
    await button.click();
    assert.deepEqual([await button.textContent(), await button.isDisabled()], ['Checking…', true]);
    await button.click({ force: true }); // a second press starts nothing
    release();
    await eventually(async () => assert.deepEqual([await button.textContent(), await button.isDisabled()], ['Check for updates', false]));
    assert.equal(server.count('GET', '/api/update'), before + 1);
  };

  await press({ error: UNREACHABLE });
  assert.equal(await toasts(), UNREACHABLE);
  await clearToasts();
  await press({ current: '1.0.0', latest: '1.0.0', newer: false, notes: '', page: 'https://updates.example.test/apps/quillmap/' });
  assert.equal(await toasts(), 'You have the latest version (v1.0.0).');
  assert.equal(await page.textContent('#banner'), '');
  await clearToasts();

  const notes = '<img src=x onerror="window.hacked=1"> Faster & <b>safer</b>';
  await press({ current: '1.0.0', latest: '1.1.0', newer: true, notes, page: 'https://updates.example.test/apps/quillmap/' });
  assert.equal(await toasts(), '');
  assert.deepEqual([await page.getAttribute('#banner', 'role'), await page.getAttribute('#banner', 'aria-live')], ['status', 'polite']);
  assert.deepEqual(await page.$$eval('#banner .banner > *', els => els.map(e => `${e.tagName}:${e.textContent}`)),
    ['B:Version 1.1.0 is available.', `SPAN:${notes}`, 'BUTTON:Download']);
  assert.equal(await page.$$eval('#banner img', imgs => imgs.length), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  const download = page.getByRole('button', { name: 'Download' });
  assert.match(await download.getAttribute('class'), /primary/);
  await download.click();
  await eventually(() => assert.equal(server.count('POST', '/api/open?u=' + encodeURIComponent('https://updates.example.test/apps/quillmap/')), 1));

  // A later answer that is not newer, or a failure, leaves the banner; a newer one replaces it.
  await press({ current: '1.0.0', latest: '1.0.0', newer: false, notes: '', page: '' });
  await clearToasts();
  server.fail('/api/update', 403, 'forbidden');
  await press({});
  assert.equal(await toasts(), 'forbidden');
  await clearToasts();
  server.heal('/api/update');
  assert.equal(await page.$eval('#banner b', b => b.textContent), 'Version 1.1.0 is available.');
  await press({ current: '1.0.0', latest: 'v2', newer: true, notes: '', page: 'https://updates.example.test/apps/quillmap/' });
  assert.deepEqual(await page.$$eval('#banner .banner > *', els => els.map(e => e.textContent)), ['Version v2 is available.', 'Download']);

  server.fail('/api/open', 400, 'bad link');
  await page.getByRole('button', { name: 'Download' }).click();
  await eventually(async () => assert.equal(await toasts(), 'bad link'));
});
