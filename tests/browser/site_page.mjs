// What the page and the handover report of a running program show, for tests/e2e/test_site.py
// and test_site_visits.py, which run this inside the lab host of the program (the page's origin is
// its loopback).
//   node site_page.mjs ORIGIN TOKEN [OTHER-SUBNET-ADDRESS] [DEVICE-ADDRESS]
// Prints one JSON object: the status line, the line since the last visit, whether it offers a
// Deep scan, the chips, the missing and unchecked rows, the tags of each row, the commands in the
// dialog of the device at OTHER-SUBNET-ADDRESS (when not empty), the heading, name source, tags
// and notes of the dialog of the device at DEVICE-ADDRESS, and for A4 and Letter whether the
// report fits the printed width and how many pages it prints on.
import assert from 'node:assert/strict';
import { launch } from './chromium.mjs';
import { openPage, eventually, texts } from './harness.mjs';

const [origin, token, other, open] = process.argv.slice(2);
// Printed widths in CSS pixels (96 to the inch): the paper less the report's 12 mm side margins.
const PAPER = { A4: (210 - 24) / 25.4 * 96, Letter: (215.9 - 24) / 25.4 * 96 };

const browser = await launch();
try {
  const { page, close } = await openPage(browser, origin, { hash: '#' + token, time: null });
  await eventually(async () => assert.match(await page.textContent('#status'), /^Found /), 20_000);
  const shown = {
    status: await page.textContent('#status'),
    since: await page.isHidden('#since') ? null : (await texts(page, '#since'))[0],
    deepScan: await page.$$eval('#since [data-act="deep"]', bs => bs.map(b => !b.disabled)),
    chips: await texts(page, '#chips button'),
    missing: await texts(page, '#rows tr[data-missing] td:first-child'),
    tags: Object.fromEntries(await page.$$eval('#rows tr[data-ip]', rows => rows.map(r =>
      [r.dataset.ip, [...r.querySelectorAll('.tag.mark')].map(t => t.textContent)]))),
  };
  if (other) {
    await page.click(`#rows tr[data-ip="${other}"]`);
    shown.commands = await texts(page, '#dlg-site code');
    await page.keyboard.press('Escape');
  }
  if (open) {
    await page.click(`#rows tr[data-ip="${open}"]`);
    shown.dialog = { title: await page.textContent('#dlg-title'), from: await page.textContent('#dlg-from'),
      tags: await texts(page, '#dlg-tags .tag'), notes: await texts(page, '#dlg-site p') };
    await page.keyboard.press('Escape');
  }
  const report = await page.context().newPage();
  await report.goto(origin + '/report?t=' + token);
  await report.emulateMedia({ media: 'print' });
  shown.report = {};
  for (const [format, width] of Object.entries(PAPER)) {
    await report.setViewportSize({ width: Math.floor(width), height: 1000 });
    const fits = await report.evaluate(() => document.documentElement.scrollWidth <= innerWidth);
    const pdf = await report.pdf({ format });
    shown.report[format] = { fits, pages: (pdf.toString('latin1').match(/\/Type\s*\/Page\b/g) || []).length };
  }
  await report.close();
  await close();
  console.log(JSON.stringify(shown));
} finally {
  await browser.close();
}
