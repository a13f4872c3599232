// The page against the real program. The program and chromium run inside the "pc" host of a lab
// network (page_lab.py): one where simulated devices announce themselves over mDNS, one whose
// devices' hardware addresses become known only later, and one with nothing but loopback. This
// test runs itself again in there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './chromium.mjs';
import { eventually, texts, rowIPs, dialogClosed } from './harness.mjs';
import { Program } from './program.mjs';

const INSIDE = 'QUILLMAP_PAGE_E2E_INSIDE';
const LAB = process.env.QUILLMAP_LAB && JSON.parse(process.env.QUILLMAP_LAB);
const PDF = Buffer.from('%PDF-1.4\n1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n' +
  '3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 300 144]>> endobj\ntrailer <</Root 1 0 R>>\n%%EOF\n');
const GUIDE = { name: 'P1375 user guide.pdf', title: 'P1375 user guide' };
const LINK = { url: 'https://manuals.example.com/stage-box/quick-start.pdf', title: 'Stage box quick start' };
const NOTE = 'Patch 12 on the stage rack. Login on the label underneath.';
const PATCH = { name: 'patch list.txt', text: 'Cam 1 → NDI 1\nStage box A → rack 12\n' };
const today = () => new Date().toISOString().slice(0, 10); // the program runs with TZ=UTC

const SCENARIOS = {
  devices: ['the real program among devices: table, dialog, manuals and notes across a reload and a restart, Troubleshoot, updates, scans', amongDevices],
  depth: ['the real program: a Dante console\'s channels and audio, a media server\'s serial number, folded entries and web page port, NDI sources', inDepth],
  late: ['the real program: notes typed before the MAC was known move to the MAC when edited and stay cleared when cleared, across a reload', macLearnedLater],
  alone: ['the real program without a network: the empty table leads to Troubleshoot, no tab is blank, updates through a proxy', withoutNetwork],
};

async function inside(scenario) {
  const program = new Program(LAB.programEnv);
  const browser = await launch();
  try {
    await scenario(program, browser);
  } finally {
    await browser.close();
    program.remove();
  }
}

// Two runs of the program on one home folder: what the first stores, the second finds.
async function amongDevices(program, browser) {
  const first = await program.open(browser);
  const { page } = first;
  await devicesFromTheLab(page);
  await tableControls(page);
  const guide = await attachFile(page, program, first);
  await attachLink(page, program);
  await dropAndRemove(page, program, first);
  await webPage(page, program);
  await exportCSV(page);
  await noteAcrossReload(page, program);
  await program.quit(first);

  const second = await program.open(browser);
  await afterRestart(second.page, program, guide);
  await troubleshoot(second.page);
  await updateCheck(second.page);
  await scanButtons(second.page);
  await program.quit(second);
}

async function openRow(page, ip, title) {
  await page.getByRole('tab', { name: /^Devices/ }).click();
  await page.click(`#rows tr[data-ip="${ip}"]`);
  await eventually(async () => assert.equal(await page.textContent('#dlg-title'), title));
}
// Until the dialog's "close" event has put the focus back and let go of the device.
async function closeDialog(page) {
  await page.getByRole('button', { name: 'Close' }).click();
  await dialogClosed(page);
}
// Each manual row as its title, its subject and details line, and its controls.
const manualRows = (page, list) => page.$$eval(`${list} > li`, lis => lis.map(li =>
  [...li.querySelectorAll('b, small, a, button')].map(e => e.textContent.replace(/\s+/g, ' ').trim()).join(' | ') || li.textContent));
const manualCount = (page, ip) => page.textContent(`#rows tr[data-ip="${ip}"] td:last-child`);
const notesBox = page => page.getByRole('textbox', { name: 'Notes for this device' });

// The announced devices in the table and in the dialog, and a connection check of one of them.
async function devicesFromTheLab(page) {
  const row = ip => page.locator(`#rows tr[data-ip="${ip}"]`);
  await eventually(async () => assert.deepEqual(await Promise.all([LAB.ndi, LAB.dante, LAB.camA, LAB.camB].map(ip => row(ip).count())), [1, 1, 1, 1]), 20_000);
  assert.deepEqual(await texts(page, `#rows tr[data-ip="${LAB.dante}"] td:nth-child(3) .tag`), ['Dante']);
  assert.deepEqual(await texts(page, `#rows tr[data-ip="${LAB.dante}"] td:nth-child(4) > *`), [LAB.danteVendor, 'Network card maker']);
  assert.equal(await page.textContent(`#rows tr[data-ip="${LAB.camA}"] td:nth-child(4)`), `${LAB.cameraMaker} · ${LAB.cameraModel}`);
  await row(LAB.dante).focus();
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await page.textContent('#dlg-title'), 'Stage box A'));
  const facts = await page.$$eval('#dlg-facts dt', dts => dts.map(dt => `${dt.textContent}: ${dt.nextElementSibling.textContent}`));
  assert.deepEqual(facts.slice(0, 3), [`Address: ${LAB.dante}`, `MAC address: ${LAB.danteMac}`, `Network card maker: ${LAB.danteVendor}`],
    'the ARP read gave the MAC, and the MAC its card maker');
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
  await eventually(async () => assert.equal(await page.evaluate(() => ui.openIP), null, 'the guide closed the dialog'));
}

// Chips, search and sort on what the scan found; the theme switch.
async function tableControls(page) {
  await page.getByRole('tab', { name: /^Devices/ }).click();
  const all = await rowIPs(page);
  await page.click('#chips [data-kind="Camera"]');
  assert.deepEqual(await rowIPs(page), [LAB.camA, LAB.camB]);
  await page.click('#chips [data-kind="All"]');
  const search = page.getByRole('searchbox', { name: 'Search devices' });
  await search.fill('stage BOX');
  assert.deepEqual(await rowIPs(page), [LAB.dante]);
  await search.fill('no such device');
  assert.deepEqual(await texts(page, '#rows td'), ['Nothing matches that filter.']);
  await search.fill('');

  const names = () => page.$$eval('#rows tr[data-ip]', rows => rows.map(r => r.querySelector('b').textContent));
  await page.click('th[data-key="name"] button');
  assert.equal(await page.getAttribute('th[data-key="name"]', 'aria-sort'), 'ascending');
  const ascending = await names();
  assert.deepEqual(ascending, [...ascending].sort((a, b) => a.toLowerCase() < b.toLowerCase() ? -1 : 1));
  await page.click('th[data-key="name"] button');
  assert.deepEqual(await names(), [...ascending].reverse());
  const sorted = () => page.$$eval('th[aria-sort]', ths => ths.map(th => `${th.dataset.key} ${th.getAttribute('aria-sort')}`));
  for (const [key, order] of [['kind', [LAB.camA, LAB.camB, LAB.dante, LAB.ndi, LAB.router]],
    ['maker', [LAB.router, LAB.ndi, LAB.dante, LAB.camA, LAB.camB]], ['via', [LAB.router, LAB.ndi, LAB.dante, LAB.camA, LAB.camB]]]) {
    await page.click(`th[data-key="${key}"] button`);
    assert.deepEqual([await sorted(), await rowIPs(page)], [[`${key} ascending`], order], key);
  }
  await page.click('th[data-key="ip"] button');
  assert.deepEqual([await sorted(), await rowIPs(page)], [['ip ascending'], all]);

  const theme = () => page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('tarrowin-theme')]);
  await page.getByRole('button', { name: 'Switch light or dark' }).click();
  assert.deepEqual(await theme(), ['light', 'light']);
}

// A PDF for the cameras' model, chosen through the drop zone; it opens in a tab of its own with
// the token in the address, and every unit of the model lists it.
async function attachFile(page, program, { origin, token }) {
  await openRow(page, LAB.camA, 'Cam left');
  assert.equal(await page.getByRole('radio', { name: `Every ${LAB.cameraModel}` }).isChecked(), true);
  await page.getByRole('textbox', { name: 'Title' }).fill(' ');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#drop')]);
  await chooser.setFiles({ name: GUIDE.name, mimeType: 'application/pdf', buffer: PDF });
  assert.equal(await page.textContent('#file-name'), '· ' + GUIDE.name);
  await page.getByRole('button', { name: 'Attach manual' }).click();
  await eventually(async () => assert.equal(await page.textContent('#attach-status'), 'Attached.'));

  const [stored] = program.library().manuals;
  const mac = await page.textContent(`#rows tr[data-ip="${LAB.camA}"] td:nth-child(2) small`);
  assert.match(stored.id, /^[0-9a-f]{16}$/);
  assert.deepEqual(stored, { id: stored.id, title: GUIDE.title, scope: 'model', maker: LAB.cameraMaker, model: LAB.cameraModel,
    device: mac, label: `Cam left (${LAB.camA})`, file: stored.id + '.pdf', orig: GUIDE.name, size: PDF.length, added: today() });
  assert.deepEqual(fs.readFileSync(path.join(program.manualsDir, stored.file)), PDF);
  const row = `${GUIDE.title} | ${LAB.cameraMaker} ${LAB.cameraModel} — ${GUIDE.name} · 1 KB · added ${today()} | Open | Remove`;
  await eventually(async () => assert.deepEqual(await manualRows(page, '#dlg-manuals'), [row]));

  const open = page.locator('#dlg-manuals a', { hasText: 'Open' });
  const href = `/manual/${stored.id}?t=${token}`;
  assert.equal(await open.getAttribute('href'), href);
  const [tab, response] = await Promise.all([page.context().waitForEvent('page'),
    page.context().waitForEvent('response', r => r.url().includes('/manual/')), open.click()]);
  assert.equal(response.url(), origin + href);
  assert.equal(response.status(), 200);
  const headers = response.headers();
  assert.deepEqual([headers['content-type'], headers['content-disposition'], headers['x-content-type-options']],
    ['application/pdf', `inline; filename="${GUIDE.name}"`, 'nosniff']);
  await tab.waitForLoadState();
  assert.deepEqual([tab.url(), await tab.evaluate(() => document.contentType)], [origin + href, 'application/pdf'], 'the PDF in a tab of its own');
  assert.equal(await tab.evaluate(() => window.opener), null);
  await tab.close();

  await closeDialog(page);
  await eventually(async () => assert.deepEqual([await manualCount(page, LAB.camA), await manualCount(page, LAB.camB)], ['1 manual', '1 manual']));
  assert.equal(await manualCount(page, LAB.dante), '');
  await openRow(page, LAB.camB, 'Cam right');
  assert.deepEqual(await manualRows(page, '#dlg-manuals'), [row]);
  await closeDialog(page);
  return { ...stored, row };
}

// A web link for the Dante box alone, opened through the system's opener.
async function attachLink(page, program) {
  await openRow(page, LAB.dante, 'Stage box A');
  assert.equal(await page.getByRole('radio', { name: 'This device only' }).isChecked(), true);
  await page.getByRole('radio', { name: 'Web link' }).check();
  await page.getByRole('textbox', { name: 'Title' }).fill(LINK.title);
  const link = page.getByRole('textbox', { name: 'Link to the manual' });
  await link.fill(LINK.url.replace('https', 'ftp'));
  await page.getByRole('button', { name: 'Attach manual' }).click();
  await eventually(async () => assert.equal(await page.textContent('#attach-status'), 'the link must start with http:// or https://'));
  await link.fill(LINK.url);
  await page.getByRole('button', { name: 'Attach manual' }).click();
  await eventually(async () => assert.equal(await page.textContent('#attach-status'), 'Attached.'));
  assert.deepEqual(program.library().manuals[1], { id: program.library().manuals[1].id, title: LINK.title, scope: 'device',
    device: LAB.danteMac, label: `Stage box A (${LAB.dante})`, url: LINK.url, added: today() });
  await eventually(async () => assert.deepEqual(await manualRows(page, '#dlg-manuals'),
    [`${LINK.title} | Stage box A (${LAB.dante}) — Link · ${LINK.url.slice(8)} · added ${today()} | Open link | Remove`]));
  await page.getByRole('button', { name: 'Open link' }).click();
  await eventually(() => assert.deepEqual(program.opened(), [LINK.url]));
  await closeDialog(page);
  assert.deepEqual([await manualCount(page, LAB.dante), await manualCount(page, LAB.ndi)], ['1 manual', '']);
}

// A text file dropped on the drop zone of the NDI source's dialog: it opens as text, and its
// removal from the dialog takes it off the disk.
async function dropAndRemove(page, program, { origin, token }) {
  await openRow(page, LAB.ndi, 'STUDIO-PC');
  const files = await page.evaluateHandle(({ name, text }) => {
    const data = new DataTransfer();
    data.items.add(new File([text], name, { type: 'text/plain' }));
    return data;
  }, PATCH);
  await page.dispatchEvent('#drop', 'dragover', { dataTransfer: files });
  assert.equal(await page.$eval('#drop', zone => zone.classList.contains('over')), true, 'the zone lights up');
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: files });
  assert.deepEqual([await page.$eval('#drop', zone => zone.classList.contains('over')), await page.textContent('#file-name')], [false, '· ' + PATCH.name]);
  await page.getByRole('button', { name: 'Attach manual' }).click();
  await eventually(async () => assert.equal(await page.textContent('#attach-status'), 'Attached.'));
  const stored = program.library().manuals.at(-1);
  assert.deepEqual([stored.title, stored.scope, stored.orig, fs.readFileSync(path.join(program.manualsDir, stored.file), 'utf8')],
    ['patch list', 'device', PATCH.name, PATCH.text]);
  // "Attached." shows before the page has fetched the library again.
  await eventually(async () => assert.equal(await manualCount(page, LAB.ndi), '1 manual'));

  const [tab] = await Promise.all([page.context().waitForEvent('page'), page.locator('#dlg-manuals a', { hasText: 'Open' }).click()]);
  await tab.waitForLoadState();
  assert.equal(tab.url(), `${origin}/manual/${stored.id}?t=${token}`);
  assert.deepEqual([await tab.evaluate(() => document.contentType), await tab.evaluate(() => document.body.textContent)], ["text/plain", PATCH.text]);
  await tab.close();

  page.once('dialog', d => d.accept());
  await page.getByRole('button', { name: 'Remove patch list' }).click();
  await eventually(async () => assert.deepEqual(await texts(page, '#dlg-manuals > li'), ['None attached yet.']));
  assert.ok(!fs.existsSync(path.join(program.manualsDir, stored.file)), 'the file left the manuals folder');
  assert.deepEqual(program.library().manuals.map(m => m.title), [GUIDE.title, LINK.title]);
  await closeDialog(page);
  assert.equal(await manualCount(page, LAB.ndi), '');
}

// Space on a focused row opens its dialog, whose web page button has the system's opener open it.
async function webPage(page, program) {
  await page.locator(`#rows tr[data-ip="${LAB.camB}"]`).focus();
  await page.keyboard.press('Space');
  await eventually(async () => assert.equal(await page.textContent('#dlg-title'), 'Cam right'));
  await page.getByRole('button', { name: 'Open web page' }).click();
  await eventually(() => assert.equal(program.opened().at(-1), `http://${LAB.camB}/`));
  await closeDialog(page);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.ip), LAB.camB, 'the focus is back on the row');
}

// The export holds what the table shows, with the manuals that each device lists.
async function exportCSV(page) {
  const mac = ip => page.textContent(`#rows tr[data-ip="${ip}"] td:nth-child(2) small`);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
  assert.equal(download.suggestedFilename(), `devices-${today()}.csv`);
  const lines = fs.readFileSync(await download.path(), 'utf8').split('\r\n');
  assert.equal(lines[0], '\ufeffName,IP,MAC,Host,Type,Maker,Model,Found by,Open ports,Web page,Manuals,Network card maker');
  assert.deepEqual(lines.slice(1).map(l => l.split(',')[1]), await rowIPs(page));
  // The cameras' and the router's hardware addresses are locally administered: no card maker.
  const camera = async (name, ip, host) => `${name},${ip},${await mac(ip)},${host},Camera,${LAB.cameraMaker},${LAB.cameraModel},Bonjour,,http://${ip}/,${GUIDE.title},`;
  assert.equal(lines[1], `,${LAB.router},${LAB.routerMac},,Other,,,,,,,`, 'the router, from the neighbour table');
  assert.deepEqual(lines.slice(3), [`Stage box A,${LAB.dante},${LAB.danteMac},stage-box-a,Dante,,,Bonjour,,,${LINK.title},${LAB.danteVendor}`,
    await camera('Cam left', LAB.camA, 'cam-left'), await camera('Cam right', LAB.camB, 'cam-right')]);
}

// A note typed for the Dante box goes to it even when another dialog opens before the save; the
// note, and the theme chosen earlier, are there after the page is loaded again.
async function noteAcrossReload(page, program) {
  await openRow(page, LAB.dante, 'Stage box A');
  await notesBox(page).fill(NOTE);
  await page.keyboard.press('Escape');
  await dialogClosed(page);
  await openRow(page, LAB.camA, 'Cam left');
  await eventually(() => assert.deepEqual(program.library().notes, { [LAB.danteMac]: NOTE }));
  assert.deepEqual([await notesBox(page).inputValue(), await page.textContent('#notes-status')], ['', '']);
  await closeDialog(page);
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await eventually(async () => assert.equal(await page.locator(`#rows tr[data-ip="${LAB.dante}"]`).count(), 1));
  await openRow(page, LAB.dante, 'Stage box A');
  // The library, fetched beside the state, fills the box when it comes in after the dialog opened.
  await eventually(async () => assert.equal(await notesBox(page).inputValue(), NOTE));
  await closeDialog(page);
}

// What the first run stored: the note, both manuals in the Manuals tab, the folder; then the
// file's removal takes it off the disk.
async function afterRestart(page, program, guide) {
  await eventually(async () => assert.equal(await page.textContent(`#rows tr[data-ip="${LAB.dante}"] td:nth-child(2) small`), LAB.danteMac), 20_000);
  await openRow(page, LAB.dante, 'Stage box A');
  await eventually(async () => assert.equal(await notesBox(page).inputValue(), NOTE));
  await closeDialog(page);
  assert.equal(await manualCount(page, LAB.camB), '1 manual');

  await page.getByRole('tab', { name: /^Manuals/ }).click();
  assert.equal(await page.textContent('#count-manuals'), '2');
  assert.deepEqual(await manualRows(page, '#model-manuals'), [guide.row]);
  assert.deepEqual(await manualRows(page, '#device-manuals'),
    [`${LINK.title} | Stage box A (${LAB.dante}) — Link · ${LINK.url.slice(8)} · added ${today()} | Open link | Remove`]);
  await page.getByRole('button', { name: 'Open manuals folder' }).click();
  await eventually(async () => assert.ok((await texts(page, '#toasts div')).includes('Opened ' + program.manualsDir)));
  await eventually(() => assert.equal(program.opened().at(-1), program.manualsDir));

  page.once('dialog', d => d.accept());
  await page.getByRole('button', { name: `Remove ${GUIDE.title}` }).click();
  await eventually(async () => assert.deepEqual(await texts(page, '#model-manuals > li'), ['None yet. Open a device and attach its manual.']));
  assert.equal(await page.textContent('#count-manuals'), '1');
  assert.ok(!fs.existsSync(path.join(program.manualsDir, guide.file)), 'the file left the manuals folder');
  assert.deepEqual(fs.readdirSync(program.manualsDir), []);
  assert.deepEqual(program.library().manuals.map(m => m.title), [LINK.title]);
  await page.getByRole('tab', { name: /^Devices/ }).click();
  assert.deepEqual([await manualCount(page, LAB.camA), await manualCount(page, LAB.camB)], ['', '']);
}

// This computer's report, and the check of an address where nobody answers.
async function troubleshoot(page) {
  await page.getByRole('tab', { name: 'Troubleshoot' }).click();
  assert.deepEqual(await texts(page, '#computer .ifaces li'), [`eth0${LAB.pc} (${LAB.pc}/24)`]);
  assert.deepEqual(await texts(page, '#computer .finding b'), ['This computer has a normal network address.']);
  await page.getByRole('textbox', { name: 'IP address' }).fill(LAB.silent);
  await page.getByRole('button', { name: 'Check', exact: true }).click();
  await eventually(async () => assert.equal(await page.locator('#addr-result .ports li').count(), 4), 10_000);
  assert.equal(await page.textContent('#addr-result .finding b'), `The device did not answer at ${LAB.silent}.`);
  assert.deepEqual(await page.$$eval('#addr-result .ports li > :last-child', els => els.map(e => e.textContent)), Array(4).fill('No answer'));
}

// The lab has no internet and its name server never answers: the check gives up after its 6 s and
// says so, naming the host of the footer.
async function updateCheck(page) {
  const host = /contacts (\S+), and only when you ask\.$/.exec(await page.textContent('footer'))[1];
  const message = `Could not reach ${host}. Check this computer's internet connection.`;
  const started = Date.now();
  await page.getByRole('button', { name: 'Check for updates' }).click();
  await eventually(async () => assert.ok((await texts(page, '#toasts div')).includes(message)), 10_000);
  const took = Date.now() - started;
  console.log(`update check answered in ${took} ms`);
  assert.ok(took < 6500, `the update check took ${took} ms`);
  assert.equal(await page.textContent('#update'), 'Check for updates');
  assert.equal(await page.isDisabled('#update'), false);
}

// Scan again runs a scan to its end; Stop ends a deep scan while it checks every address. All
// from the keyboard: the focus goes to Stop while the scan buttons are disabled, and back after.
async function scanButtons(page) {
  await page.getByRole('tab', { name: /^Devices/ }).click();
  const status = () => page.textContent('#status');
  const buttons = async () => [await page.isDisabled('#scan'), await page.isDisabled('#deep'), await page.isVisible('#stop')];
  const focused = () => page.evaluate(() => document.activeElement.id);
  await page.getByRole('button', { name: 'Scan again' }).focus();
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await status(), 'Listening for devices…'));
  assert.deepEqual([...await buttons(), await focused()], [true, true, true, 'stop']);
  // The router only ever shows in the neighbour table.
  await eventually(async () => assert.match(await status(), /^Found 4 devices · 1 not confirmed · last scan /), 20_000);
  assert.deepEqual([...await buttons(), await focused()], [false, false, false, 'scan']);

  await page.getByRole('button', { name: 'Deep scan' }).focus();
  await page.keyboard.press('Enter');
  await eventually(async () => assert.match(await status(), /^Checking every address… \d+%$/), 20_000);
  assert.deepEqual([await page.isVisible('#progress'), await focused()], [true, 'stop']);
  await page.keyboard.press('Enter');
  await eventually(async () => assert.match(await status(), /^Stopped · found \d+ devices · \d+ not confirmed · last scan /), 10_000);
  assert.deepEqual([...await buttons(), await focused()], [false, false, false, 'scan']);
  assert.equal(await page.isHidden('#progress'), true);
}

// Notes typed for two devices while the neighbour table did not know them are filed under their
// addresses. Once their MACs are known, an edit moves a note to the MAC and clearing removes it:
// the library keeps what the box shows, and a reload shows the same.
async function macLearnedLater(program, browser) {
  const session = await program.open(browser);
  const { page } = session;
  const [edited, cleared] = LAB.late;
  const shownMac = ip => page.locator(`#rows tr[data-ip="${ip}"] td:nth-child(2) small`);
  const saved = () => eventually(async () => assert.equal(await page.textContent('#notes-status'), 'Saved'));
  await eventually(async () => assert.deepEqual(await Promise.all(LAB.late.map(d => page.locator(`#rows tr[data-ip="${d.ip}"]`).count())), [1, 1]), 20_000);
  for (const d of LAB.late) {
    assert.equal(await shownMac(d.ip).count(), 0, `${d.name} has no MAC yet`);
    await openRow(page, d.ip, d.name);
    await notesBox(page).fill(`${d.name}: rack 2`);
    await saved();
    await closeDialog(page);
  }
  assert.deepEqual(program.library().notes, { [edited.ip]: `${edited.name}: rack 2`, [cleared.ip]: `${cleared.name}: rack 2` });

  for (const { ip, mac } of LAB.late) {
    const pinned = spawnSync('/usr/sbin/ip', ['neigh', 'replace', ip, 'lladdr', mac, 'dev', 'eth0', 'nud', 'permanent'], { encoding: 'utf8' });
    assert.equal(pinned.status, 0, pinned.stderr);
  }
  await page.getByRole('button', { name: 'Scan again' }).click();
  await eventually(async () => assert.deepEqual(await Promise.all(LAB.late.map(d => shownMac(d.ip).textContent())), LAB.late.map(d => d.mac)), 30_000);

  const note = `${edited.name}: rack 3, left of the stage box`;
  await openRow(page, edited.ip, edited.name);
  assert.equal(await notesBox(page).inputValue(), `${edited.name}: rack 2`, 'the note filed under the address');
  await notesBox(page).fill(note);
  await saved();
  await closeDialog(page);
  await openRow(page, cleared.ip, cleared.name);
  assert.equal(await notesBox(page).inputValue(), `${cleared.name}: rack 2`);
  await notesBox(page).fill('');
  await saved();
  await closeDialog(page);
  assert.deepEqual(program.library().notes, { [edited.mac]: note });

  // The edited note shows once the library has loaded; the cleared one is then checked against it.
  await page.reload();
  for (const [d, shown] of [[edited, note], [cleared, '']]) {
    await eventually(async () => assert.equal(await shownMac(d.ip).textContent(), d.mac));
    await openRow(page, d.ip, d.name);
    await eventually(async () => assert.equal(await notesBox(page).inputValue(), shown, d.name));
    await closeDialog(page);
  }
  await program.quit(session);
}

// What the page makes of what real peers announce: a Dante console of 16 channels (avahi), a UPnP
// media server (minidlna) and an NDI sender of two sources.
async function inDepth(program, browser) {
  const session = await program.open(browser);
  const { page } = session;
  const row = ip => page.locator(`#rows tr[data-ip="${ip}"]`);
  await eventually(async () => assert.deepEqual(await Promise.all([LAB.console, LAB.media, LAB.ndi].map(ip => row(ip).count())), [1, 1, 1]), 20_000);
  assert.equal(await row(LAB.ndi).locator('td:nth-child(4)').innerHTML(), '<span class="muted">NDI: Cam 1, Cam 2</span>');

  const facts = () => page.$$eval('#dlg-facts dt', dts => dts.map(dt => `${dt.textContent}: ${dt.nextElementSibling.textContent}`));
  await openRow(page, LAB.console, 'FOH-Console');
  // The site memory's "First seen" follows the device's own facts.
  const consoleFacts = await facts();
  assert.deepEqual(consoleFacts.slice(-3, -1), ['Audio: 16 channels · 48 kHz · 24-bit', 'Last seen: just now']);
  assert.match(consoleFacts.at(-1), /^First seen: /);
  const channels = Array.from({ length: 16 }, (_, i) => `${i + 1}@FOH-Console`);
  assert.deepEqual(await texts(page, '#dlg-services .svc > b'), ['FOH-Console', ...channels, 'FOH-Console', 'FOH-Console']);
  await closeDialog(page);

  // Each search target minidlna answered with; its uuid and root-device entries folded into one line.
  await openRow(page, LAB.media, 'Lab Media');
  assert.ok((await facts()).includes(`Serial number: ${LAB.mediaSerial}`));
  const lines = await page.$$eval('#dlg-services > *', els => els.map(e => e.querySelector('summary, b').textContent));
  assert.ok(lines.includes('urn:schemas-upnp-org:device:MediaServer:1'), lines.join('\n'));
  assert.deepEqual(lines.slice(0, -1), [...lines.slice(0, -1)].sort(), 'in order');
  assert.equal(lines.at(-1), 'UPnP: 2 entries');
  await page.getByText('UPnP: 2 entries').click();
  assert.deepEqual((await texts(page, '#dlg-services details .svc > b')).map(n => n.replace(/^uuid:.+/, 'uuid:…')), ['upnp:rootdevice', 'uuid:…']);
  await page.getByRole('button', { name: 'Check connection' }).click();
  await eventually(async () => assert.equal(await page.locator('#dlg-result .ports li').count(), 5), 10_000);
  const ports = await texts(page, '#dlg-result .ports li');
  assert.deepEqual(ports.map(p => p.replace(/ · \d+ ms$/, '')), ['80Web (HTTP)Closed (device answered)', '443Web (HTTPS)Closed (device answered)',
    '554RTSP videoClosed (device answered)', '5960NDI messagingClosed (device answered)', '8200Web pageOpen']);
  await closeDialog(page);
  await program.quit(session);
}

// A computer without a network: the first scan finds nothing, and the empty table's link leads
// to the Troubleshoot tab, which says why. Every tab shows something.
async function withoutNetwork(program, browser) {
  const session = await program.open(browser);
  const { page } = session;
  assert.equal(await page.textContent('#status'), 'Found 0 devices · last scan ' + (await page.evaluate(() => new Date(ui.answer.scan.finished).toLocaleTimeString())));
  assert.deepEqual(await texts(page, '#rows td'), ['No devices found yet. Try Deep scan, or see Troubleshoot for why devices can be hidden.']);
  await page.getByRole('link', { name: 'Troubleshoot' }).click();
  assert.equal(await page.getAttribute('#tab-troubleshoot', 'aria-selected'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'troubleshoot');
  assert.deepEqual(await texts(page, '#computer .finding b'), ['This computer has no active network connection.']);
  assert.deepEqual(await texts(page, '#computer .ifaces li'), []);
  assert.deepEqual(await page.$$eval('#guides details', ds => ds.map(d => [d.querySelector('summary').textContent, d.open, d.querySelectorAll('li').length])), [
    ['Nothing found, or devices are missing', true, 6], ['NDI sources not showing or not playing', false, 5],
    ['Dante devices not showing in Dante Controller', false, 6], ['IP cameras and ONVIF', false, 5],
    ['Lighting: no Art-Net or sACN device found', false, 4], ['A device stopped responding', false, 5]]);
  for (const tab of ['Devices', 'Manuals', 'Troubleshoot']) {
    await page.getByRole('tab', { name: new RegExp('^' + tab) }).click();
    const shown = await page.$$eval('[role="tabpanel"]', ps => ps.filter(p => !p.hidden).map(p => [p.id, p.innerText.trim().length > 0]));
    assert.deepEqual(shown, [[tab.toLowerCase(), true]], tab);
  }
  await page.getByRole('tab', { name: /^Manuals/ }).click();
  assert.deepEqual(await texts(page, '#manuals .list > li'), ['None yet. Open a device and attach its manual.', 'None yet.']);
  await updateThroughProxy(page, program);
  await program.quit(session);
}

// The update host behind the lab's proxy: the same version gives a message; a newer one the banner
// with its notes as text, whose Download button has the system's opener open the download page.
async function updateThroughProxy(page, program) {
  const serve = feed => fs.writeFileSync(LAB.feedAnswers, JSON.stringify({ '/apps/quillmap/latest.json': { body: JSON.stringify(feed) } }));
  const check = async () => {
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await eventually(async () => assert.equal(await page.textContent('#update'), 'Check for updates'), 10_000);
  };
  serve({ Version: '1.0.0' });
  await check();
  assert.deepEqual(await texts(page, '#toasts div'), ['You have the latest version (v1.0.0).']);
  assert.equal(await page.textContent('#banner'), '');
  serve({ Version: '1.2.0', Notes: 'Faster <b>scans</b> & fixes', Windows: 'https://example.com/setup.exe' });
  await check();
  assert.deepEqual(await texts(page, '#banner .banner > *'), ['Version 1.2.0 is available.', 'Faster <b>scans</b> & fixes', 'Download']);
  await page.getByRole('button', { name: 'Download' }).click();
  const host = /contacts (\S+), and only when you ask\.$/.exec(await page.textContent('footer'))[1];
  await eventually(() => assert.deepEqual(program.opened(), [`https://${host}/apps/quillmap/`]));
  serve({ Version: '1.0.0' });
  await check();
  assert.equal(await page.textContent('#banner b'), 'Version 1.2.0 is available.', 'the banner stays');
}

// Last, so that every declaration above is in place when a run inside a lab starts.
if (process.env[INSIDE]) {
  await inside(SCENARIOS[process.env[INSIDE]][1]);
} else {
  for (const [lab, [name]] of Object.entries(SCENARIOS)) {
    test(name, t => {
      // QM_UNPRIVILEGED: root only inside a user namespace, which cannot make a lab's named namespaces.
      if (process.getuid() !== 0 || process.env.QM_UNPRIVILEGED) {
        console.log('SKIPPED: needs root to make network namespaces');
        t.skip('SKIPPED: needs root');
        return;
      }
      const run = spawnSync('/usr/bin/python3', [fileURLToPath(new URL('page_lab.py', import.meta.url)), lab, process.execPath, fileURLToPath(import.meta.url)], {
        env: { ...process.env, [INSIDE]: lab }, encoding: 'utf8', timeout: 420_000, killSignal: 'SIGKILL',
      });
      console.log(run.stdout + run.stderr);
      assert.equal(run.status, 0, 'the run inside the namespace failed');
    });
  }
}
