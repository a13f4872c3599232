// Prints the handover report of a running program to PDF in chromium, as a user's "Save as PDF"
// does, for tests/e2e/test_report.py, which runs this inside the lab host of the program (the
// report's origin is its loopback) and reads the files with pdftotext.
//   node report_pdf.mjs ORIGIN TOKEN FOLDER
// Writes A4.pdf and Letter.pdf, portrait, into FOLDER and prints one JSON object: each format's
// file.
import assert from 'node:assert/strict';
import path from 'node:path';
import { launch } from './chromium.mjs';

const [origin, token, folder] = process.argv.slice(2);
const browser = await launch();
try {
  const page = await (await browser.newContext()).newPage();
  const problems = [];
  page.on('request', r => { if (!r.url().startsWith(origin + '/report')) problems.push(r.url()); });
  const answer = await page.goto(origin + '/report?t=' + token);
  assert.equal(answer.status(), 200);
  const files = {};
  for (const format of ['A4', 'Letter']) {
    files[format] = path.join(folder, format + '.pdf');
    await page.pdf({ path: files[format], format, landscape: false });
  }
  assert.deepEqual(problems, [], 'the report loads nothing');
  console.log(JSON.stringify(files));
} finally {
  await browser.close();
}
