// Prints how heavy the page is: its size as served, how long chips and table take to redraw
// and a device dialog takes to open with 1,000 devices (script and layout, in Debian's
// chromium). Figures only, no verdict.
//   node page_bench.mjs [devices]
import zlib from 'node:zlib';
import { launch } from './chromium.mjs';
import { StandIn } from './standin.mjs';
import { device } from './fixtures.mjs';

const COUNT = Number(process.argv[2] || 1000);
const RUNS = 40;
const KIND_SETS = [['NDI'], ['Dante'], ['Camera', 'NDI'], ['AV'], ['Media'], ['Printer'], ['Computer'], ['Network'], null, ['Dante', 'AV']];
const MAKERS = ['Yamaha', 'Shure', 'BirdDog', 'Panasonic', 'Epson', 'Netgear', 'Apple', undefined];

function network(count, generation) {
  return Array.from({ length: count }, (_, i) => {
    const ip = `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`;
    return device(ip, {
      name: i % 7 ? `Device ${i} gen ${generation}` : '', host: i % 3 ? `host-${i}` : undefined,
      kinds: KIND_SETS[i % KIND_SETS.length], maker: MAKERS[i % MAKERS.length], model: i % 2 ? `M${i % 40}` : undefined,
      services: i % 4 ? undefined : [{ type: '_http._tcp', name: `Web ${i}`, port: 80 }],
      ports: i % 5 ? undefined : [80, 554], mac: i % 2 ? `00:1b:2c:${(i >> 8 & 255).toString(16).padStart(2, '0')}:${(i & 255).toString(16).padStart(2, '0')}:5f` : undefined,
      vendor: i % 2 ? 'ATRON electronic GmbH' : undefined,
      via: i % 3 ? ['Bonjour', 'Port scan'] : ['UPnP'],
    });
  });
}

const stats = list => {
  const s = [...list].sort((a, b) => a - b);
  return `median ${s[s.length >> 1].toFixed(1)} ms, p95 ${s[Math.floor(s.length * 0.95)].toFixed(1)} ms, max ${s[s.length - 1].toFixed(1)} ms`;
};

// Per marked redraw: the thread time of its task and of the parsing, style and layout inside it.
function redrawCPU(events) {
  const ms = us => (us || 0) / 1000;
  return events.filter(e => e.name === 'TimeStamp' && /^redraw-/.test(e.args?.data?.message)).map(mark => {
    const task = events.find(e => e.tid === mark.tid && e.ph === 'X' && e.name === 'RunTask' && e.ts <= mark.ts && e.ts + e.dur >= mark.ts);
    const inside = events.filter(e => e.tid === mark.tid && e.ph === 'X' && e.ts >= task.ts && e.ts + e.dur <= task.ts + task.dur);
    const sum = name => inside.filter(e => e.name === name).reduce((total, e) => total + ms(e.tdur), 0);
    return { task: ms(task.tdur), parse: sum('ParseHTML'), style: sum('UpdateLayoutTree'), layout: sum('Layout') };
  });
}

const server = await new StandIn().start();
const browser = await launch();
try {
  const served = await fetch(server.url + '/');
  const body = Buffer.from(await served.arrayBuffer());
  console.log(`page as served: ${body.length} bytes (${(body.length / 1024).toFixed(1)} KiB), ${zlib.gzipSync(body).length} bytes gzipped`);

  server.set({ devices: network(COUNT, 0), scan: { finished: '2026-12-15T05:00:07+01:00' } });
  // A well-used library: a manual for each of the 40 models and for 160 single devices.
  server.library.library.manuals = Array.from({ length: 200 }, (_, i) => i < 40
    ? { id: `m${i}`, title: `Guide ${i}`, scope: 'model', maker: MAKERS[i % MAKERS.length], model: `M${i}`, url: `https://example.com/m${i}.pdf`, added: '2026-12-01' }
    : { id: `m${i}`, title: `Notes ${i}`, scope: 'device', device: `10.0.${(i >> 8) & 255}.${i & 255}`, file: `m${i}.pdf`, orig: `n${i}.pdf`, size: 1000 * i, added: '2026-12-01' });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${server.url}/#${server.token}`);
  await page.waitForFunction(n => document.querySelectorAll('#rows tr').length === n, COUNT);

  const lists = [network(COUNT, 1), network(COUNT, 2)];
  // The lists move into the page once; the measured calls only pick one.
  await page.evaluate(lists => { window.benchLists = lists; for (let i = 0; i < 6; i++) { ui.answer.devices = lists[i % 2]; drawDevices(); } }, lists);
  const timings = await page.evaluate(runs => {
    const lists = window.benchLists;
    const layout = () => document.body.getBoundingClientRect();
    const time = fn => { const t = performance.now(); fn(); layout(); return performance.now() - t; };
    const out = { redraw: [], table: [], search: [] };
    const box = document.getElementById('search');
    for (let i = 0; i < runs; i++) {
      ui.answer.devices = lists[i % 2];
      out.redraw.push(time(drawDevices));
      out.table.push(time(() => sortBy(i % 2 ? 'name' : 'maker')));
      out.search.push(time(() => { box.value = i % 2 ? 'dev' : ''; drawTable(); }));
    }
    box.value = '';
    drawTable();
    return out;
  }, RUNS);
  console.log(`${COUNT} devices, ${RUNS} runs, wall time of script, style and layout:`);
  console.log(`  chips and table redraw (new device list): ${stats(timings.redraw)}`);
  console.log(`  sort change (table only):                 ${stats(timings.table)}`);
  console.log(`  search keystroke (table only):            ${stats(timings.search)}`);

  // Wall time counts whatever else the machine runs; the renderer thread's own CPU time, read
  // from a trace, does not. Each redraw runs as one task, marked so that it can be found.
  await browser.startTracing(page, { categories: ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  for (let i = 0; i < 15; i++) {
    await page.evaluate(i => {
      console.timeStamp('redraw-' + i);
      ui.answer.devices = window.benchLists[i % 2];
      drawDevices();
      document.body.getBoundingClientRect();
    }, i);
  }
  const cpu = redrawCPU(JSON.parse(await browser.stopTracing()).traceEvents);
  console.log(`  chips and table redraw, renderer CPU time: ${stats(cpu.map(c => c.task))}`);
  console.log(`    of which HTML parsing ${stats(cpu.map(c => c.parse))}; style ${stats(cpu.map(c => c.style))}; layout ${stats(cpu.map(c => c.layout))}`);

  // One whole poll with a changed list: request, JSON of 1,000 devices, change key, redraw.
  const polls = [];
  for (let i = 0; i < 10; i++) {
    server.set({ devices: lists[i % 2] });
    polls.push(await page.evaluate(async () => { const t = performance.now(); await poll(); document.body.getBoundingClientRect(); return performance.now() - t; }));
  }
  console.log(`  whole poll with a changed list:           ${stats(polls)}`);
  const unchanged = [];
  for (let i = 0; i < 10; i++) {
    unchanged.push(await page.evaluate(async () => { const t = performance.now(); await poll(); return performance.now() - t; }));
  }
  console.log(`  whole poll, list unchanged (no redraw):   ${stats(unchanged)}`);

  // Opening a device dialog: the whole body built, facts, services and manuals drawn, shown as a modal.
  const opens = await page.evaluate(runs => {
    const out = [];
    for (let i = 0; i < runs; i++) {
      const ip = ui.answer.devices[(i * 37) % ui.answer.devices.length].ip;
      const t = performance.now();
      openDevice(ip);
      document.body.getBoundingClientRect();
      out.push(performance.now() - t);
      document.getElementById('dlg').close();
    }
    return out;
  }, RUNS);
  console.log(`  opening a device dialog:                  ${stats(opens)}`);
} finally {
  await browser.close();
  await server.stop();
}
