// What a keyboard or screen-reader user needs of the page: an axe-core audit of every view in both
// themes, contrast of the small tags and of control outlines, and keyboard focus across redraws.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './chromium.mjs';
import { eventually, standInSession, nextPoll, rowIPs, dialogClosed, AXE, audit } from './harness.mjs';
import { device, showNetwork, danteConsole, mediaServer, siteProof, mediaNetwork, watchedShow, FINISHED } from './fixtures.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
const session = (t, options) => standInSession(browser, t, options);
const focused = page => page.evaluate(() => {
  const el = document.activeElement;
  return el.id || (el.dataset.kind && 'chip ' + el.dataset.kind) || el.tagName;
});

const LIBRARY = [
  { id: 'm1', title: 'CL5 reference', scope: 'model', maker: 'Yamaha', model: 'CL5', file: 'm1.pdf', orig: 'cl5.pdf', size: 4_200_000, added: '2026-12-01' },
  { id: 'm2', title: 'Rack wiring', scope: 'device', device: '00:1d:c1:0a:44:10', label: 'FOH console (192.168.1.10)', url: 'https://example.com/wiring.pdf', added: '2026-12-02' },
];

test('axe-core finds nothing serious in any tab, the open dialog or the update banner, in either theme', async t => {
  const devices = showNetwork();
  devices[1].services = [{ type: '_netaudio-arc._udp', name: 'FOH console', port: 4440, txt: { model: 'CL5', mf: 'Yamaha' } }];
  for (const colorScheme of ['dark', 'light']) {
    const { page, server } = await session(t, { devices, scan: { finished: FINISHED }, library: LIBRARY, colorScheme, time: null });
    await page.evaluate(AXE);
    await eventually(async () => assert.equal((await rowIPs(page)).length, devices.length));
    server.update = { current: '1.0.0', latest: '1.1.0', newer: true, notes: 'Faster scans.', page: 'https://updates.example.test/apps/quillmap/' };
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.waitForSelector('#banner .banner');
    await audit(page, `${colorScheme}: devices`);

    await page.click('#rows tr[data-ip="192.168.1.10"]');
    await page.getByRole('button', { name: 'Check connection' }).click();
    await page.waitForSelector('#dlg-result .ports');
    await page.getByRole('textbox', { name: 'Notes for this device' }).fill('Patch 4');
    await page.waitForFunction(() => document.getElementById('notes-status').textContent === 'Saved');
    await audit(page, `${colorScheme}: dialog`);
    await page.getByRole('radio', { name: 'Web link' }).check();
    await page.getByRole('button', { name: 'Attach manual' }).click();
    await page.waitForFunction(() => document.getElementById('attach-status').textContent !== 'Saving…');
    await audit(page, `${colorScheme}: dialog with a web link and an error`);
    await page.keyboard.press('Escape');

    await page.getByRole('tab', { name: /Manuals/ }).click();
    await audit(page, `${colorScheme}: manuals`);
    await page.getByRole('tab', { name: 'Troubleshoot' }).click();
    server.set({ computer: { findings: [{ level: 'warn', text: 'tun0 looks like a VPN (10.8.0.2).', fix: 'Disconnect the VPN.' }],
      interfaces: [{ name: 'eth0', ip: '192.168.1.23', subnet: '192.168.1.23/24', linkLocal: false, vpn: false },
        { name: 'tun0', ip: '10.8.0.2', subnet: '10.8.0.2/24', linkLocal: false, vpn: true }] } });
    await page.waitForSelector('#computer .tag');
    await page.getByRole('textbox', { name: 'IP address' }).fill('192.168.1.31');
    await page.getByRole('button', { name: 'Check', exact: true }).click();
    await page.waitForSelector('#addr-result .ports');
    await page.evaluate(() => { for (const d of document.querySelectorAll('#guides details')) d.open = true; });
    await audit(page, `${colorScheme}: troubleshoot`);
    const { clocks, streams } = mediaNetwork();
    server.set({ clocks, streams });
    await page.getByRole('tab', { name: /Streams/ }).click();
    await page.waitForSelector('#streams .finding');
    await audit(page, `${colorScheme}: streams`);
  }
});

test('axe-core finds nothing serious in the Streams tab laid out for 400 pixels, in either theme', async t => {
  for (const colorScheme of ['dark', 'light']) {
    const { page } = await session(t, { ...mediaNetwork(), width: 400, colorScheme, time: null });
    await page.evaluate(AXE);
    await page.getByRole('tab', { name: /Streams/ }).click();
    await page.waitForSelector('#streams .finding');
    await audit(page, `${colorScheme}: streams at 400 pixels`);
  }
});

test('axe-core finds nothing serious in the dialog of a Dante console or of a UPnP media server, folded or open, in either theme', async t => {
  const devices = [danteConsole([2, 1, 10]), mediaServer()];
  for (const colorScheme of ['dark', 'light']) {
    const { page } = await session(t, { devices, colorScheme, time: null });
    await page.evaluate(AXE);
    await eventually(async () => assert.equal((await rowIPs(page)).length, 2));
    await page.click('#rows tr[data-ip="10.0.0.16"]');
    await page.waitForSelector('#dlg-facts');
    await audit(page, `${colorScheme}: the console's dialog`);
    await page.keyboard.press('Escape');
    await dialogClosed(page);
    await page.click('#rows tr[data-ip="10.0.0.30"]');
    const summary = page.getByText('UPnP: 2 entries');
    await summary.focus();
    await audit(page, `${colorScheme}: the media server's dialog, folded`);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dlg-services details[open]');
    await audit(page, `${colorScheme}: the media server's dialog, open`);
  }
});

test('axe-core finds nothing serious in rows not confirmed, not announced or not checked, the line\'s new parts and their dialogs, at 400 to 1280 pixels in either theme', async t => {
  const state = siteProof(), node = state.site.unchecked[0].mac;
  for (const width of [1280, 800, 400]) {
    for (const colorScheme of ['dark', 'light']) {
      const { page } = await session(t, { ...state, width, height: 900, colorScheme, time: null });
      await page.evaluate(AXE);
      await eventually(async () => assert.equal((await rowIPs(page)).length, state.devices.length));
      const what = `${colorScheme} ${width}`;
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), `${what}: no sideways scrolling`);
      await audit(page, `${what}: table`);
      for (const row of ['tr[data-ip="192.168.1.12"]', 'tr[data-ip="192.168.1.15"]', `tr[data-missing="${node}"]`]) {
        await page.click('#rows ' + row);
        await page.waitForSelector('#dlg[open]');
        await audit(page, `${what}: the dialog of ${row}`);
        await page.keyboard.press('Escape');
      }
      await page.click('#since [data-kind="Not checked"]');
      await page.focus('#since [data-act="deep"]');
      await audit(page, `${what}: the unchecked filtered, the Deep scan button focused`);
    }
  }
});

// Contrast as WCAG computes it, of colours the browser resolved (translucent layers flattened on a canvas).
const luminance = ([r, g, b]) => [r, g, b].map(c => { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; })
  .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
const contrast = (a, b) => { const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };
function flatten(page, selector, fore, back) {
  return page.$$eval(selector, (els, [fore, back]) => {
    const ctx = Object.assign(document.createElement('canvas'), { width: 1, height: 1 }).getContext('2d', { willReadFrequently: true });
    const pixel = (...layers) => { for (const colour of layers) { ctx.fillStyle = colour; ctx.fillRect(0, 0, 1, 1); } return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)]; };
    const behind = el => { for (let p = el.parentElement; p; p = p.parentElement) { const c = getComputedStyle(p).backgroundColor; if (c !== 'rgba(0, 0, 0, 0)') return c; } return 'white'; };
    return els.map(el => {
      const s = getComputedStyle(el), under = behind(el), own = pixel(under, s.backgroundColor);
      const rgb = c => `rgb(${c.join(',')})`;
      return { text: el.textContent.trim() || el.id || el.tagName, fore: pixel(rgb(own), s[fore]), back: back === 'own' ? own : pixel(under) };
    });
  }, [fore, back]);
}

test('the light palette: small tags reach 4.5:1, control outlines 3:1; dark as well', async t => {
  const devices = [device('192.168.1.23', { name: 'Laptop', kinds: ['NDI', 'Dante', 'Camera', 'AV', 'Computer'] }),
    device('192.168.1.24', { heard: null }), device('192.168.1.25', { remembered: { announced: FINISHED, by: ['Bonjour'] } })];
  for (const colorScheme of ['light', 'dark']) {
    const { page } = await session(t, { devices, colorScheme, scan: { finished: FINISHED } });
    await eventually(async () => assert.equal((await rowIPs(page)).length, 3));
    for (const { text, fore, back } of await flatten(page, '#rows .tag', 'color', 'own')) {
      assert.ok(contrast(fore, back) >= 4.5, `${colorScheme} tag ${text}: ${contrast(fore, back).toFixed(2)}`);
    }
    const controls = 'header button, .scanbar button:not([hidden]), #search, #export, #chips button';
    for (const { text, fore, back } of await flatten(page, controls, 'borderTopColor', 'behind')) {
      assert.ok(contrast(fore, back) >= 3, `${colorScheme} outline of ${text}: ${contrast(fore, back).toFixed(2)}`);
    }
  }
});

test('keyboard focus survives redraws: chips, scan buttons, the Troubleshoot link, the update button', async t => {
  const { page, server } = await session(t, { devices: [device('10.0.0.1', { kinds: ['NDI'] }), device('10.0.0.2', { kinds: ['Dante'] })] });
  await eventually(async () => assert.equal((await rowIPs(page)).length, 2));
  await page.focus('#chips [data-kind="Dante"]');
  await page.keyboard.press('Enter');
  assert.deepEqual(await rowIPs(page), ['10.0.0.2']);
  assert.equal(await focused(page), 'chip Dante');
  server.set({ devices: [...server.state.devices, device('10.0.0.3', { kinds: ['Camera'] })] });
  await nextPoll(page);
  await eventually(async () => assert.equal(await page.$$eval('#chips button', bs => bs.length), 4));
  assert.equal(await focused(page), 'chip Dante');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), 'chip NDI');

  // A pressed scan button is disabled by the poll that follows; the focus moves to Stop, and back when it hides.
  for (const button of ['scan', 'deep']) {
    server.set({ scan: { running: true, phase: 'Listening for devices' } });
    await page.focus('#' + button);
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal(await page.isDisabled('#' + button), true));
    assert.equal(await focused(page), 'stop');
    server.set({ scan: { running: false, finished: FINISHED } });
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal(await page.isHidden('#stop'), true));
    assert.equal(await focused(page), 'scan');
  }

  await page.focus('#update');
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await page.textContent('#update'), 'Check for updates'));
  assert.equal(await focused(page), 'update');

  server.set({ devices: [] });
  await nextPoll(page);
  await page.getByRole('link', { name: 'Troubleshoot' }).focus();
  await page.keyboard.press('Enter');
  assert.equal(await focused(page), 'troubleshoot');
  assert.equal(await page.getAttribute('#tab-troubleshoot', 'aria-selected'), 'true');
});

test('a skip link, first in the tab order and shown while focused, leads to the first device; Up and Down move between rows', async t => {
  const devices = [device('10.0.0.1', { name: 'A' }), device('10.0.0.2', { name: 'B' }), device('10.0.0.3', { name: 'C' })];
  for (const colorScheme of ['dark', 'light']) {
    const { page, server } = await session(t, { devices, colorScheme, time: null });
    await page.evaluate(AXE);
    await eventually(async () => assert.equal((await rowIPs(page)).length, 3));
    const skip = page.getByRole('link', { name: 'Skip to devices' });
    const shown = () => skip.evaluate(a => { const r = a.getBoundingClientRect(); return r.width > 20 && r.height > 20 && r.top >= 0; });
    assert.equal(await shown(), false, 'hidden until focused');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to devices');
    assert.equal(await shown(), true, 'shown while focused');
    await audit(page, `${colorScheme}: the skip link focused`);

    // From another tab as well: the Devices tab comes back with the focus on its first row.
    await page.getByRole('tab', { name: 'Troubleshoot' }).click();
    await skip.focus();
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('#tab-devices', 'aria-selected'), 'true');
    assert.equal(await focused(page), 'TR');
    const row = () => page.evaluate(() => document.activeElement.dataset.ip);
    assert.equal(await row(), '10.0.0.1');
    assert.equal(page.url(), server.url + '/', 'the address keeps no fragment');
    const moves = [];
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowUp']) {
      await page.keyboard.press(key);
      moves.push(await row());
    }
    assert.deepEqual(moves, ['10.0.0.2', '10.0.0.3', '10.0.0.3', '10.0.0.2', '10.0.0.1', '10.0.0.1']);
    assert.equal(await page.evaluate(() => scrollY), 0, 'the arrows do not scroll the page');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal(await page.evaluate(() => ui.openIP), '10.0.0.2'));
    await page.keyboard.press('Escape');

    // Without devices the skip link leads to the table itself.
    server.set({ devices: [] });
    await eventually(async () => assert.equal((await rowIPs(page)).length, 0));
    await skip.focus();
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'devices');
  }
});

test('axe-core finds nothing serious while watching: the line, the rows, the Events list, the dialog\'s watch part and its mute, paused, at 400 to 1280 pixels in either theme', async t => {
  const { events, history, ...show } = watchedShow();
  const wide = page => page.evaluate(() => [document.documentElement.scrollWidth <= innerWidth, document.getElementById('dlg').scrollWidth <= document.getElementById('dlg').clientWidth]);
  for (const width of [1280, 800, 400]) {
    for (const colorScheme of ['dark', 'light']) {
      const { page, server } = await session(t, { ...show, width, height: 900, colorScheme, time: null });
      server.emit(...events);
      server.history = history;
      await page.evaluate(AXE);
      await eventually(async () => assert.equal(await page.locator('#event-list li').count(), events.length));
      const what = `${colorScheme} ${width}`;
      await page.getByRole('button', { name: 'Enable alerts' }).click();
      // The pressed button's colours, once they have changed.
      await page.evaluate(() => Promise.all(document.getAnimations().map(a => a.finished)));
      assert.deepEqual(await wide(page), [true, true], `${what}: no sideways scrolling`);
      await audit(page, `${what}: watching`);
      await page.click('#rows tr[data-ip="192.168.1.11"]');
      await page.waitForSelector('#rtt figure');
      assert.deepEqual(await wide(page), [true, true], `${what}: no sideways scrolling in the dialog`);
      await audit(page, `${what}: the dialog's watch part`);
      await page.getByRole('button', { name: '1 hour' }).click();
      await page.waitForSelector('[data-mute="0"]');
      await audit(page, `${what}: the dialog of a muted device`);
      await page.keyboard.press('Escape');
      await page.mouse.move(0, 0); // off the rows: the audits here are of rows at rest
      server.set({ watch: { paused: true } });
      await eventually(async () => assert.equal(await page.textContent('#status'), 'Watching paused: this computer lost the network'));
      await audit(page, `${what}: paused`);
    }
  }
});
