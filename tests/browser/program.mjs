// The real program for the page's end-to-end test, run in the network namespace this process
// is in. It gets a home folder of its own, kept across restarts, and a stand-in `xdg-open` that
// records what the program asked it to open instead of opening it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { openPage, eventually } from './harness.mjs';

const PROGRAM = process.env.QUILLMAP_BIN || fileURLToPath(new URL('../../build/quillmap', import.meta.url));
// The start-up line's form, which the test labs' kit reads too (tests/labkit/program.py): its groups
// are the version, the page address, its port and the token.
const FORM = JSON.parse(fs.readFileSync(new URL('../labkit/startup_line.json', import.meta.url), 'utf8'));
const STARTUP = new RegExp(`^${FORM.before}(${FORM.page})$`);

export class Program {
  // `env`: more of the program's environment, such as proxy settings.
  constructor(env = {}) {
    this.env = env;
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmap-page-home-'));
    this.dataDir = path.join(this.home, '.config', 'Tarrowin Quillmap');
    this.manualsDir = path.join(this.dataDir, 'manuals');
    this.openedLog = path.join(this.home, 'opened.txt');
    fs.mkdirSync(path.join(this.home, 'bin'));
    fs.writeFileSync(path.join(this.home, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> "${this.openedLog}"\n`, { mode: 0o755 });
  }

  // Starts the program and opens its page in a context of its own, on the real clock; resolves
  // once the first scan has ended. Returns { page, origin, token, close } (close as openPage's).
  async open(browser) {
    this.process = spawn('timeout', ['150', PROGRAM, '-no-browser', '-port', '0'], {
      env: { ...this.env, HOME: this.home, XDG_CONFIG_HOME: path.join(this.home, '.config'), TZ: 'UTC', PATH: `${this.home}/bin:/usr/sbin:/usr/bin:/sbin:/bin` },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    this.exited = once(this.process, 'exit');
    const [origin, token] = await startupLine(this.process);
    const session = await openPage(browser, origin, { hash: '#' + token, time: null });
    const { page } = session;
    assert.equal(page.url(), origin + '/', 'the address bar shows "/"');
    assert.equal(await page.textContent('.ver'), 'v1.0.0');
    assert.equal(await page.$eval('img[alt="Tarrowin"]', img => img.naturalWidth), 392);
    await eventually(async () => assert.match(await page.textContent('#status'), /^Found \d+ devices?( · \d+ not confirmed)? · last scan \d/), 40_000);
    console.log('status line after the first scan:', await page.textContent('#status'));
    return { ...session, origin, token };
  }

  // Quits through the page: the closing message, status 0 within 5 s, the instance file gone.
  async quit({ page, close }) {
    await page.getByRole('button', { name: 'Quit' }).click();
    await eventually(async () => assert.equal(await page.textContent('h1'), 'Quillmap closed'));
    const late = new Promise((_, fail) => setTimeout(() => fail(new Error('program still running 5 s after quit')), 5000));
    const [code] = await Promise.race([this.exited, late]);
    assert.equal(code, 0);
    assert.ok(!fs.existsSync(path.join(this.dataDir, 'instance.json')), 'instance file removed');
    await close();
  }

  // What the program asked the system to open, one request a line.
  opened() { return fs.existsSync(this.openedLog) ? fs.readFileSync(this.openedLog, 'utf8').split('\n').filter(Boolean) : []; }

  library() { return JSON.parse(fs.readFileSync(path.join(this.dataDir, 'library.json'), 'utf8')); }

  remove() {
    if (this.process && this.process.exitCode === null) this.process.kill('SIGKILL');
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

async function startupLine(program) {
  const lines = readline.createInterface({ input: program.stdout });
  const timer = setTimeout(() => lines.close(), 10_000);
  for await (const line of lines) {
    clearTimeout(timer);
    const m = STARTUP.exec(line);
    assert.ok(m, `unexpected start-up line: ${line}`);
    assert.equal(m[1], '1.0.0', 'the version in the start-up line');
    return [new URL(m[2]).origin, m[4]];
  }
  throw new Error('no start-up line within 10 s');
}
