// The page against the real program. The program and chromium run inside a fresh network
// namespace that has nothing but loopback: this test runs itself again under `unshare -n`.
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
import { openPage, eventually } from './harness.mjs';

const INSIDE = 'QUILLMAP_PAGE_E2E_INSIDE';
const PROGRAM = process.env.QUILLMAP_BIN || fileURLToPath(new URL('../../build/quillmap', import.meta.url));
const STARTUP = /^Tarrowin Quillmap 1\.0\.0 running at (http:\/\/127\.0\.0\.1:\d+)\/#([0-9a-f]{32})$/;

if (process.env[INSIDE]) {
  await insideNamespace();
} else {
  test('the page loads from the real program, scans, shows "/" and quits', t => {
    if (process.getuid() !== 0 || spawnSync('unshare', ['-n', 'true']).status !== 0) {
      console.log('SKIPPED: needs root to make a network namespace');
      t.skip('SKIPPED: needs root');
      return;
    }
    const run = spawnSync('unshare', ['-n', '--', process.execPath, fileURLToPath(import.meta.url)], {
      env: { ...process.env, [INSIDE]: '1' }, encoding: 'utf8', timeout: 180_000, killSignal: 'SIGKILL',
    });
    console.log(run.stdout + run.stderr);
    assert.equal(run.status, 0, 'the run inside the namespace failed');
  });
}

// Starts the program with a home folder of its own and a stand-in opener, reads its start-up
// line, drives the page in chromium, and quits through the page.
async function insideNamespace() {
  assert.equal(spawnSync('ip', ['link', 'set', 'lo', 'up']).status, 0, 'could not bring loopback up');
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
