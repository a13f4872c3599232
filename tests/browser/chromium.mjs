// Starts Debian's chromium through playwright-core: never a downloaded browser, and none
// of the browser's own background traffic. playwright gives every launch a fresh temporary
// profile folder and removes it on close; each test takes a new context of its own.
import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}
