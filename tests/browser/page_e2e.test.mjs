// The page against the real program. The program and chromium run inside the "pc" host of a
// lab network (page_lab.py) where simulated devices announce themselves over mDNS: this test
// runs itself again in there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launch } from './chromium.mjs';
import { openPage, eventually, texts } from './harness.mjs';

const INSIDE = 'QUILLMAP_PAGE_E2E_INSIDE';
const LAB = process.env.QUILLMAP_LAB && JSON.parse(process.env.QUILLMAP_LAB);
const PROGRAM = process.env.QUILLMAP_BIN || fileURLToPath(new URL('../../build/quillmap', import.meta.url));
const STARTUP = /^Tarrowin Quillmap 1\.0\.0 running at (http:\/\/127\.0\.0\.1:\d+)\/#([0-9a-f]{32})$/;

if (process.env[INSIDE]) {
  await insideNamespace();
} else {
  test('the real program: devices from the lab, the dialog, the connection check, Troubleshoot, updates, quit', t => {
    // QM_UNPRIVILEGED: root only inside a user namespace, which cannot make a lab's named namespaces.
    if (process.getuid() !== 0 || process.env.QM_UNPRIVILEGED) {
      console.log('SKIPPED: needs root to make network namespaces');
      t.skip('SKIPPED: needs root');
      return;
    }
    const lab = fileURLToPath(new URL('page_lab.py', import.meta.url));
    const run = spawnSync('/usr/bin/python3', [lab, process.execPath, fileURLToPath(import.meta.url)], {
      env: { ...process.env, [INSIDE]: '1' }, encoding: 'utf8', timeout: 240_000, killSignal: 'SIGKILL',
    });
    console.log(run.stdout + run.stderr);
    assert.equal(run.status, 0, 'the run inside the namespace failed');
  });
}

// Starts the program with a home folder of its own and a stand-in opener, reads its start-up
// line, drives the page in chromium, and quits through the page.
async function insideNamespace() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmap-page-home-'));
  fs.mkdirSync(path.join(home, 'bin'));
  fs.writeFileSync(path.join(home, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> "${home}/opened.txt"\n`, { mode: 0o755 });
  const program = spawn('timeout', ['120', PROGRAM, '-no-browser', '-port', '0'], {
    env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), TZ: 'UTC', PATH: `${home}/bin:/usr/sbin:/usr/bin:/sbin:/bin` },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = once(program, 'exit');
  let browser;
  try {
    const [origin, token] = await startupLine(program);
    browser = await launch();
    const { page, close } = await openPage(browser, origin, { hash: '#' + token, time: null });
    assert.equal(page.url(), origin + '/', 'the address bar shows "/"');
    assert.equal(await page.textContent('.ver'), 'v1.0.0');
    assert.equal(await page.$eval('img[alt="Tarrowin"]', img => img.naturalWidth), 392);
    await eventually(async () => assert.match(await page.textContent('#status'), /^Found \d+ devices? · last scan \d/), 40_000);
    console.log('status line after the first scan:', await page.textContent('#status'));
    await devicesFromTheLab(page);
    await troubleshoot(page);
    await updateCheck(page);

    await page.getByRole('button', { name: 'Quit' }).click();
    await eventually(async () => assert.equal(await page.textContent('h1'), 'Quillmap closed'));
    const [code] = await Promise.race([exited, new Promise((_, fail) => setTimeout(() => fail(new Error('program still running 5 s after quit')), 5000))]);
    assert.equal(code, 0);
    assert.ok(!fs.existsSync(path.join(home, '.config', 'Tarrowin Quillmap', 'instance.json')), 'instance file removed');
    await close();
  } finally {
    if (browser) await browser.close();
    if (program.exitCode === null) program.kill('SIGKILL');
    fs.rmSync(home, { recursive: true, force: true });
  }
}

// The announced devices in the table and in the dialog, and a connection check of one of them.
async function devicesFromTheLab(page) {
  const row = ip => page.locator(`#rows tr[data-ip="${ip}"]`);
  await eventually(async () => assert.deepEqual([await row(LAB.ndi).count(), await row(LAB.dante).count()], [1, 1]), 20_000);
  assert.deepEqual(await texts(page, `#rows tr[data-ip="${LAB.dante}"] td:nth-child(3) .tag`), ['Dante']);
  await row(LAB.dante).focus();
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await page.textContent('#dlg-title'), 'Stage box A'));
  const facts = await page.$$eval('#dlg-facts dt', dts => dts.map(dt => dt.textContent));
  assert.deepEqual(facts.slice(0, 2), ['Address', 'MAC address'], 'the ARP read gave the MAC');
  assert.equal(await page.textContent('#dlg-services .txt'), LAB.danteTxt.join('  '));
  await page.getByRole('button', { name: 'Check connection' }).click();
  await eventually(async () => assert.equal(await page.locator('#dlg-result .ports li').count(), 4), 10_000);
  assert.deepEqual((await texts(page, '#dlg-result .finding b')).slice(0, 2),
    [`The device is answering at ${LAB.dante}.`, 'It is on the same subnet as this computer (eth0).']);
  // The lab host listens on no port: every probe is refused.
  const ports = await texts(page, '#dlg-result .ports li');
  assert.deepEqual(ports.map(p => p.replace(/ · \d+ ms$/, '')), ['80Web (HTTP)Closed (device answered)',
    '443Web (HTTPS)Closed (device answered)', '554RTSP videoClosed (device answered)', '5960NDI messagingClosed (device answered)']);
  await page.getByRole('link', { name: 'Dante devices not showing in Dante Controller' }).click();
  assert.equal(await page.$eval('#guide-dante', d => d.open), true);
  assert.equal(await page.evaluate(() => openIP), null);
}

// This computer's report, and the check of an address where nobody answers.
async function troubleshoot(page) {
  assert.equal(await page.getAttribute('#tab-troubleshoot', 'aria-selected'), 'true');
  assert.deepEqual(await texts(page, '#computer .ifaces li'), [`eth0${LAB.pc} (${LAB.pc}/24)`]);
  assert.deepEqual(await texts(page, '#computer .finding b'), ['This computer has a normal network address.']);
  await page.getByRole('textbox', { name: 'IP address' }).fill(LAB.silent);
  await page.getByRole('button', { name: 'Check', exact: true }).click();
  await eventually(async () => assert.equal(await page.locator('#addr-result .ports li').count(), 4), 10_000);
  assert.equal(await page.textContent('#addr-result .finding b'), `The device did not answer at ${LAB.silent}.`);
  assert.deepEqual(await page.$$eval('#addr-result .ports li > :last-child', els => els.map(e => e.textContent)), Array(4).fill('No answer'));
}

// No update host is reachable from the lab: the check says so, naming the host of the footer.
async function updateCheck(page) {
  const host = /contacts (\S+), and only when you ask\.$/.exec(await page.textContent('footer'))[1];
  await page.getByRole('button', { name: 'Check for updates' }).click();
  await eventually(async () => assert.equal(await page.textContent('#toasts'),
    `Could not reach ${host}. Check this computer's internet connection.`), 10_000);
  assert.equal(await page.textContent('#update'), 'Check for updates');
}

async function startupLine(program) {
  const lines = readline.createInterface({ input: program.stdout });
  const timer = setTimeout(() => lines.close(), 10_000);
  for await (const line of lines) {
    clearTimeout(timer);
    const m = STARTUP.exec(line);
    assert.ok(m, `unexpected start-up line: ${line}`);
    return [m[1], m[2]];
  }
  throw new Error('no start-up line within 10 s');
}
