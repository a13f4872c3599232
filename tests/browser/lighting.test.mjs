// The lighting network in the page: the Lighting chip, a node's dialog with its universes and node
// report, search by name and by universe, and the lighting guide; by keyboard, in both themes, at
// 400 to 1280 pixels, audited with axe-core. In Debian's chromium against the stand-in server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './chromium.mjs';
import { eventually, texts, standInSession, rowIPs, dialogClosed, AXE, audit } from './harness.mjs';
import { device, lightingRig } from './fixtures.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
const session = (t, options) => standInSession(browser, t, options);
const chips = page => page.$$eval('#chips button', bs => bs.map(b => `${b.dataset.kind} ${b.querySelector('small').textContent}`));
const facts = page => page.$$eval('#dlg-facts dt', dts => dts.map(dt => `${dt.textContent}: ${dt.nextElementSibling.textContent}`.replace(/\s/g, ' ')));
const GUIDE = 'Lighting: no Art-Net or sACN device found';

test('the Lighting chip comes after Network and before Other, and filters by keyboard', async t => {
  const { page } = await session(t, { devices: [...lightingRig(), device('10.0.0.9'), device('10.0.0.5', { kinds: ['Camera'] })] });
  await eventually(async () => assert.deepEqual(await chips(page), ['All 6', 'Camera 1', 'Network 1', 'Lighting 3', 'Other 1']));
  await page.focus('#chips [data-kind="Lighting"]');
  await page.keyboard.press('Enter');
  assert.deepEqual(await rowIPs(page), ['10.0.0.30', '10.0.0.31', '10.0.0.40']);
  assert.deepEqual(await texts(page, '#rows tr td:nth-child(3)'), ['Lighting', 'Lighting', 'Lighting']);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.kind), 'Lighting');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Space');
  assert.deepEqual(await rowIPs(page), ['10.0.0.1'], 'Network, the chip before');
});

test('search finds a lighting device by its long or short name, its source name, and exactly by a universe', async t => {
  const { page } = await session(t, { devices: lightingRig() });
  await eventually(async () => assert.equal((await rowIPs(page)).length, 4));
  const search = page.getByRole('searchbox', { name: 'Search devices' });
  for (const [query, ips] of [
    ['big gateway', ['10.0.0.31']], ['LAB-OLA', ['10.0.0.30']], ['big-gw', ['10.0.0.31']], ['vm-ola server', ['10.0.0.30']],
    ['lighting', ['10.0.0.30', '10.0.0.31', '10.0.0.40']],
    // sACN's universes, and Art-Net's port-addresses as numbers (0:1:4 is 20), never a longer number.
    ['universe 2', ['10.0.0.30']], ['Universe 5', ['10.0.0.30']], ['universe 3', ['10.0.0.40']],
    ['universe 20', ['10.0.0.31', '10.0.0.40']], ['universe 27', ['10.0.0.31']], ['universe 99', []],
    // The node report's own words are searched as they stand.
    ['0:1:10', ['10.0.0.31']], ['power on', ['10.0.0.31']], ['universes 0:0', ['10.0.0.30']],
  ]) {
    await search.fill(query);
    assert.deepEqual(await rowIPs(page), ips, `search "${query}"`);
  }
});

test('a node\'s dialog shows its universes and node report; its connection check links the lighting guide, by keyboard', async t => {
  const { page, server } = await session(t, { devices: lightingRig() });
  await eventually(async () => assert.equal((await rowIPs(page)).length, 4));
  await page.focus('#rows tr[data-ip="10.0.0.30"]');
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await page.evaluate(() => ui.openIP), '10.0.0.30'));
  assert.equal(await page.textContent('#dlg-title'), 'Lab OLA node');
  assert.equal(await page.textContent('#dlg-from'), 'Name from Art-Net');
  assert.deepEqual(await texts(page, '#dlg-tags .tag'), ['Lighting']);
  assert.deepEqual(await facts(page), ['Address: 10.0.0.30', 'MAC address: 02:00:5e:10:77:30', 'Maker: Open Lighting',
    'Found by: Art-Net, sACN', 'Firmware: 0.0', 'Art-Net: 4 ports · universes 0:0:1, 0:0:2 · #0001 [2] OLA',
    'Short name: lab-ola', 'sACN universes: 1, 2, 5', 'Last seen: 4:00 AM']);
  assert.deepEqual(await page.$$eval('#dlg-services .svc', svcs => svcs.map(s => [...s.children].map(c => c.textContent))),
    [['vm-OLA Server', 'sacn']]);

  server.check = () => ({ ip: '10.0.0.30', reachable: true, linkLocal: false, mac: '02:00:5e:10:77:30',
    ports: [{ port: 80, label: 'Web (HTTP)', state: 'closed', ms: 1 }], findings: [{ level: 'ok', text: 'The device is answering at 10.0.0.30.' }] });
  await page.getByRole('button', { name: 'Check connection' }).focus();
  await page.keyboard.press('Enter');
  const link = page.getByRole('link', { name: GUIDE });
  await eventually(async () => assert.deepEqual(await texts(page, '#dlg-result > p'), [`More for this kind of device: ${GUIDE}.`]));
  await link.focus();
  await page.keyboard.press('Enter');
  await dialogClosed(page);
  assert.equal(await page.getAttribute('#tab-troubleshoot', 'aria-selected'), 'true');
  assert.equal(await page.$eval('#guide-lighting', d => d.open), true);
  assert.equal(await page.evaluate(() => document.activeElement.parentElement.id), 'guide-lighting');
  assert.deepEqual(await texts(page, '#guide-lighting li b'), [
    'Art-Net nodes often keep the default networks 2.x.x.x or 10.x.x.x',
    'Nodes answer the scan\'s ArtPoll by broadcast, some to this computer alone',
    'A lighting console or visualiser on this computer may hold port 6454.',
    'sACN sources announce their universes every 10 seconds']);
});

test('axe-core finds nothing serious in the rig\'s table, a node\'s dialog and the lighting guide, at 400 to 1280 pixels in either theme', async t => {
  const devices = lightingRig();
  for (const width of [1280, 800, 400]) {
    for (const colorScheme of ['dark', 'light']) {
      const { page } = await session(t, { devices, width, height: 900, colorScheme, time: null });
      await page.evaluate(AXE);
      await eventually(async () => assert.equal((await rowIPs(page)).length, devices.length));
      const what = `${colorScheme} ${width}`;
      await page.click('#chips [data-kind="Lighting"]');
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), `${what}: no sideways scrolling`);
      await audit(page, `${what}: the Lighting chip pressed`);
      for (const ip of ['10.0.0.30', '10.0.0.31']) {
        await page.click(`#rows tr[data-ip="${ip}"]`);
        await page.waitForSelector('#dlg[open]');
        assert.ok(await page.$eval('#dlg', d => d.scrollWidth <= d.clientWidth), `${what}: the dialog of ${ip} fits`);
        await audit(page, `${what}: the dialog of ${ip}`);
        await page.keyboard.press('Escape');
        await dialogClosed(page);
      }
      await page.getByRole('tab', { name: 'Troubleshoot' }).click();
      await page.$eval('#guide-lighting', d => { d.open = true; });
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), `${what}: the guide fits`);
      await audit(page, `${what}: the lighting guide`);
    }
  }
});
