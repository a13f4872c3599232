// A stand-in for the program's loopback web server: it serves the page that the build assembled
// with the page's real headers, and answers the API routes from states that a test sets.
// It listens on 127.0.0.1 only and sends no traffic of its own.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const PAGE_CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; frame-ancestors 'none'";
export const BUILD_DIR = process.env.QUILLMAP_BUILD || fileURLToPath(new URL('../../build', import.meta.url));
// The assembled page and the images beside it (cmake/page.py).
export const WEB_DIR = process.env.QUILLMAP_WEB || path.join(BUILD_DIR, 'web');
// The stand-in's own update host: the page must show whatever name the server fills in.
export const UPDATE_HOST = 'updates.example.test';
export const UNREACHABLE = `Could not reach ${UPDATE_HOST}. Check this computer's internet connection.`;

// The state answer of an idle program that has not finished a scan yet.
export function idleState() {
  return {
    computer: {
      findings: [{ level: 'ok', text: 'This computer has a normal network address.' }],
      interfaces: [{ name: 'eth0', ip: '192.168.1.23', subnet: '192.168.1.23/24', linkLocal: false, vpn: false }],
    },
    devices: [],
    scan: { done: 0, phase: '', running: false, total: 0 },
    version: '1.0.0',
    site: null,
    watch: null,
    clocks: null,
    streams: [],
  };
}

// JSON the way the program writes it: <, > and & escaped, one line feed at the end.
function jsonText(value) {
  return JSON.stringify(value).replace(/[<>&]/g, c => '\\u00' + c.charCodeAt(0).toString(16)) + '\n';
}

export class StandIn {
  constructor({ token = '0123456789abcdef0123456789abcdef', web = WEB_DIR } = {}) {
    this.token = token;
    this.page = fs.readFileSync(path.join(web, 'index.html'), 'utf8').replaceAll('{{VERSION}}', '1.0.0')
      .replaceAll('{{UPDATE_HOST}}', UPDATE_HOST);
    this.images = new Map(['logo.png', 'favicon.png'].map(f => ['/' + f, fs.readFileSync(path.join(web, f))]));
    this.state = idleState();
    this.library = { folder: '/home/user/.config/Tarrowin Quillmap/manuals', library: { manuals: null, notes: {} } };
    this.files = new Map();   // manual id -> stored bytes
    this.uploads = [];        // every upload form: its parts as [name, value or file name], in the order sent
    this.check = checkAnswer; // address -> the connection check's answer
    this.update = { error: UNREACHABLE }; // the update check's answer
    this.held = new Map();    // API path -> promise that its answers wait for
    this.failures = new Map(); // API path -> [status, body] answered instead of the route
    this.calls = [];          // every API request: { method, path, token, body }
    this.now = () => new Date('2026-12-15T12:00:00Z'); // the stand-in's clock, for mutes and events
    this.watch = null;        // while the watch is on: { paused, since, mutedUntil } of the site
    this.events = [];         // the site's event log, ascending "id"
    this.history = new Map(); // device key -> its last answers, [{ time, rtt }], oldest first
    this.streams = new Set(); // the open event streams' responses
    this.streamsOpened = 0;
    this.server = http.createServer((req, res) => this.handle(req, res).catch(e => { res.destroy(); throw e; }));
  }

  async start() {
    await new Promise(resolve => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise(resolve => this.server.close(resolve));
  }

  // Merges the given parts into the state answer ("scan" member by member). A site that the user
  // has not named goes by its gateway's name, which it takes again when its name is taken away.
  // "clocks" and "streams" are what the media network's listeners heard; "watch" merges into the
  // watch's record while it is on.
  set({ devices, scan, computer, site, clocks, streams, watch } = {}) {
    if (devices) this.state.devices = devices;
    if (watch) this.watch = { ...this.watchRecord(), ...watch };
    if (scan) this.state.scan = { ...this.state.scan, ...scan };
    if (computer) this.state.computer = computer;
    if (site !== undefined) this.state.site = site;
    if (site && !site.given) this.gatewayName = site.name;
    if (clocks !== undefined) this.state.clocks = clocks;
    if (streams) this.state.streams = streams;
  }

  // Makes an API route answer `status` with `body` (as text) until heal() is called.
  fail(p, status = 500, body = 'boom') { this.failures.set(p, [status, body]); }
  heal(p) { this.failures.delete(p); }

  count(method, p) { return this.calls.filter(c => c.method === method && c.path === p).length; }

  // Makes the answers of an API route wait until the returned function is called.
  hold(p) {
    let release;
    this.held.set(p, new Promise(r => { release = r; }));
    return () => { this.held.delete(p); release(); };
  }

  // The watch's record as turning it on makes it.
  watchRecord() { return this.watch || { paused: false, since: this.now().toISOString().replace(/\.\d+Z$/, 'Z'), mutedUntil: null }; }

  // The state answer: while the watch is on, every device has a "presence" (online unless it was
  // given another) and "watch" counts them; while it is off neither is there.
  answer() {
    const w = this.watch;
    if (!w) return { ...this.state, devices: this.state.devices.map(({ presence, ...d }) => d), watch: null };
    const devices = this.state.devices.map(d => ({ ...d, presence: this.presenceOf(d) }));
    const count = s => devices.filter(d => d.presence.state === s).length;
    const watch = { on: true, paused: w.paused, since: w.since, online: count('online'), late: count('late'),
      offline: count('offline'), asleep: count('asleep'), mutedUntil: w.mutedUntil };
    return { ...this.state, devices, watch };
  }
  presenceOf(d) { return d.presence || { state: 'online', since: this.watch.since, watched: false, sleeps: false }; }
  // A device's new presence, in a new record: the test's own records stay as they were.
  setPresence(d, presence) { this.state.devices = this.state.devices.map(x => x === d ? { ...d, presence } : x); }
  deviceOf(key) { return this.state.devices.find(d => (d.mac || d.ip) === key || d.ip === key); }

  // Adds events to the log, each with the next id and the clock's time unless it has them, and sends
  // them to every open stream in one burst, as the program sends the events of one round.
  emit(...events) {
    let id = this.events.length ? this.events[this.events.length - 1].id : 0;
    const added = events.map(e => ({ id: ++id, time: this.now().toISOString(), muted: false, ...e }));
    this.events.push(...added);
    const burst = added.map(e => `data: ${JSON.stringify(e)}\n\n`).join('');
    for (const res of this.streams) res.write(burst);
    return added;
  }
  // Ends every open stream, as a network fault or a restart of the program would.
  dropStreams() {
    for (const res of this.streams) res.destroy();
    this.streams.clear();
  }

  get manuals() { return this.library.library.manuals || []; }
  set manuals(list) { this.library.library.manuals = list.length ? list : null; }

  async handle(req, res) {
    const url = new URL(req.url, 'http://stand-in');
    const send = (status, type, body, headers = {}) => {
      res.writeHead(status, { 'Content-Type': type, ...headers });
      res.end(body);
    };
    const text = (status, message) => send(status, 'text/plain; charset=utf-8', message + '\n', { 'X-Content-Type-Options': 'nosniff' });
    const json = value => send(200, 'application/json', jsonText(value), { 'Cache-Control': 'no-store' });

    if (req.method === 'GET' && url.pathname === '/') {
      return send(200, 'text/html; charset=utf-8', this.page, { 'Cache-Control': 'no-store', 'Content-Security-Policy': PAGE_CSP });
    }
    if (req.method === 'GET' && this.images.has(url.pathname)) {
      return send(200, 'image/png', this.images.get(url.pathname), { 'Cache-Control': 'max-age=86400' });
    }
    if (req.method === 'GET' && /^\/manual\/[^/]+$/.test(url.pathname)) return this.manualFile(req, url, send, text);
    if (req.method === 'GET' && url.pathname === '/report') return this.report(req, url, send, text);
    if (req.method === 'GET' && url.pathname === '/api/events/stream') return this.eventStream(req, res, url, text);
    if (req.method === 'GET' && url.pathname === '/api/events.csv') return this.eventsCsv(req, url, send, text);
    const route = API.get(url.pathname);
    if (!route) return text(404, '404 page not found');
    if (req.method !== route.method) return text(405, 'method not allowed');
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    this.calls.push({ method: req.method, path: url.pathname + url.search, token: req.headers['x-token'], body });
    if (!this.allowed(req)) return text(403, 'forbidden');
    await this.held.get(url.pathname);
    if (this.failures.has(url.pathname)) return text(...this.failures.get(url.pathname));
    return route.answer.call(this, url, json, text, { body, type: req.headers['content-type'] || '' });
  }

  // GET /manual/{id}: the host check and the token in "t" instead of the header.
  manualFile(req, url, send, text) {
    if (!this.linkAllowed(req, url)) return text(403, 'forbidden');
    const m = this.manuals.find(x => x.id === decodeURIComponent(url.pathname.slice(8)));
    if (!m) return text(404, '404 page not found');
    if (m.url) return send(302, 'text/html; charset=utf-8', '', { Location: m.url });
    return send(200, 'text/plain; charset=utf-8', this.files.get(m.id) || '', { 'Content-Disposition': `inline; filename="${m.orig.replaceAll('"', '')}"` });
  }

  // GET /report: the manual route's check; a page that names the site.
  report(req, url, send, text) {
    if (!this.linkAllowed(req, url)) return text(403, 'forbidden');
    const name = (this.state.site && this.state.site.name) || '';
    return send(200, 'text/html; charset=utf-8', `<!doctype html><title>Handover report</title><h1>Handover report</h1><p>${name.replace(/[&<>"']/g, '')}</p>`);
  }

  // The check of what the page opens from a link: the loopback host name with a port, and the token in "t".
  linkAllowed(req, url) { return /^(127\.0\.0\.1|localhost):\d+$/.test(req.headers.host || '') && url.searchParams.get('t') === this.token; }

  // GET /api/events/stream: Server-Sent Events, each event as its own "data:" line, open until the
  // page or the stand-in ends it. A failure set for its path is answered instead.
  eventStream(req, res, url, text) {
    if (!this.linkAllowed(req, url)) return text(403, 'forbidden');
    if (this.failures.has(url.pathname)) return text(...this.failures.get(url.pathname));
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
    res.write(': stream\n\n');
    this.streamsOpened++;
    this.streams.add(res);
    res.on('close', () => this.streams.delete(res));
  }

  // GET /api/events.csv: the log as the program writes it, as an attachment.
  eventsCsv(req, url, send, text) {
    if (!this.linkAllowed(req, url)) return text(403, 'forbidden');
    const cell = v => { let c = String(v ?? ''); if (/^[=+\-@\t\r]/.test(c)) c = "'" + c; return /[",\n\r]/.test(c) ? `"${c.replaceAll('"', '""')}"` : c; };
    const rows = [['Time', 'Event', 'Name', 'IP', 'MAC or address', 'Muted'],
      ...this.events.map(e => [e.time, e.kind, e.name, e.ip, e.key, e.muted ? 'yes' : ''])];
    send(200, 'text/csv; charset=utf-8', '\ufeff' + rows.map(r => r.map(cell).join(',')).join('\r\n'),
      { 'Content-Disposition': 'attachment; filename="events-site-2026-12-15.csv"' });
  }

  // The program's guard: loopback host name with a port, and exactly the token.
  allowed(req) {
    const host = /^(127\.0\.0\.1|localhost):\d+$/.test(req.headers.host || '');
    return host && req.headers['x-token'] === this.token;
  }
}

// A check that every probe of the four base ports was refused.
export function checkAnswer(ip) {
  const ports = [[80, 'Web (HTTP)'], [443, 'Web (HTTPS)'], [554, 'RTSP video'], [5960, 'NDI messaging']]
    .map(([port, label]) => ({ port, label, state: 'closed', ms: 1 }));
  return { ip, reachable: true, linkLocal: false, ports, findings: [{ level: 'ok', text: `The device is answering at ${ip}.` }] };
}

const DOTTED = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
let nextId = 1;

// The program's Add: the form's parts in the order they came, up to the file.
async function addManual({ body, type }) {
  const form = await new Response(body, { headers: { 'Content-Type': type } }).formData().catch(() => null);
  if (!form) return [400, 'bad upload'];
  const m = {}, sent = [];
  let file = null;
  for (const [name, value] of form) {
    sent.push([name, typeof value === 'string' ? value : value.name]);
    if (name === 'file' && typeof value !== 'string' && value.name) { file = value; break; }
    if (['scope', 'title', 'label', 'maker', 'model', 'device', 'url'].includes(name) && typeof value === 'string') m[name] = value.trim();
  }
  this.uploads.push(sent);
  if (m.scope !== 'model' && m.scope !== 'device') return [400, 'choose whether this is for the model or this one device'];
  if (m.scope === 'model' && !`${m.maker || ''}${m.model || ''}`.trim()) {
    return [400, 'this device has no maker or model to attach to; attach it to this device instead'];
  }
  if (m.scope === 'device' && !m.device) return [400, 'missing device'];
  const id = (nextId++).toString(16).padStart(16, '0');
  const manual = { id, title: m.title || '', scope: m.scope, maker: m.maker, model: m.model, device: m.device, label: m.label };
  if (file) {
    const ext = (/\.[a-z0-9]{1,5}$/.exec(file.name.toLowerCase()) || ['.bin'])[0];
    Object.assign(manual, { file: id + ext, orig: file.name, size: file.size });
    manual.title ||= file.name.replace(/\.[^.]*$/, '');
    this.files.set(id, Buffer.from(await file.arrayBuffer()));
  } else {
    let u;
    try { u = new URL(m.url || ''); } catch { u = null; }
    if (!u || !/^https?:$/.test(u.protocol) || !u.host) return [400, 'the link must start with http:// or https://'];
    manual.url = u.href;
    manual.title ||= u.host;
  }
  manual.added = '2026-12-15';
  for (const k of Object.keys(manual)) if (manual[k] === undefined || manual[k] === '' && k !== 'title') delete manual[k];
  this.manuals = [...this.manuals, manual];
  return [200, manual];
}

function setNote(body) {
  let note;
  try { note = JSON.parse(body.toString('utf8')); } catch { return [400, 'bad note']; }
  if (!note || typeof note !== 'object') return [400, 'bad note'];
  const member = name => Object.entries(note).find(([k]) => k.toLowerCase() === name)?.[1] ?? '';
  const [key, text, from] = [member('key'), member('text'), member('from')];
  if ([key, text, from].some(v => typeof v !== 'string')) return [400, 'bad note'];
  if (!key) return [400, 'missing device'];
  const notes = this.library.library.notes;
  if (from !== key) delete notes[from];
  if (text.trim()) notes[key] = text.trim(); else delete notes[key];
  return [200, { ok: true }];
}

// The device that the query's "key" names (its MAC or address), else the error answered.
function watchedDevice(url, text) {
  const key = url.searchParams.get('key') || '';
  if (!key) return text(400, 'missing device');
  return this.deviceOf(key) || text(404, 'not found');
}

const reply = ([status, value], json, text) => status === 200 ? json(value) : text(status, value);
const ok = (url, json) => json({ ok: true });
const API = new Map([
  ['/api/state', { method: 'GET', answer(url, json) { json(this.answer()); } }],
  ['/api/library', { method: 'GET', answer(url, json) { json(this.library); } }],
  ['/api/manuals', { method: 'POST', async answer(url, json, text, req) { reply(await addManual.call(this, req), json, text); } }],
  ['/api/manuals/delete', {
    method: 'POST',
    answer(url, json, text) {
      const id = url.searchParams.get('id') || '';
      if (!this.manuals.some(m => m.id === id)) return text(404, 'not found');
      this.manuals = this.manuals.filter(m => m.id !== id);
      json({ ok: true });
    },
  }],
  ['/api/notes', { method: 'POST', answer(url, json, text, req) { reply(setNote.call(this, req.body), json, text); } }],
  ['/api/open-folder', { method: 'POST', answer: ok }],
  ['/api/check', {
    method: 'POST',
    answer(url, json, text) {
      const ip = url.searchParams.get('ip') || '';
      return DOTTED.test(ip) ? json(this.check(ip)) : text(400, 'bad address');
    },
  }],
  ['/api/update', { method: 'GET', answer(url, json) { json(this.update); } }],
  ['/api/site/forget', {
    method: 'POST',
    answer(url, json, text) {
      const key = url.searchParams.get('key') || '', site = this.state.site;
      if (url.searchParams.get('all') === '1') {
        if (site) this.state.site = { ...site, lastVisit: null, missing: [], unchecked: [] };
        return json({ ok: true });
      }
      if (!key) return text(400, 'missing device');
      const lists = ['missing', 'unchecked'], other = m => (m.mac || m.ip) !== key;
      if (lists.every(list => ((site && site[list]) || []).every(other))) return text(404, 'not found');
      this.state.site = { ...site, ...Object.fromEntries(lists.map(list => [list, (site[list] || []).filter(other)])) };
      json({ ok: true });
    },
  }],
  // The program's site name: white space folded, at most 100 characters, empty for none.
  ['/api/site/name', {
    method: 'POST',
    answer(url, json, text) {
      const name = (url.searchParams.get('name') || '').replace(/\s+/g, ' ').trim();
      if ([...name].length > 100) return text(400, 'name too long');
      if (!this.state.site) return text(404, 'no site yet');
      const site = { ...this.state.site, name: name || this.gatewayName, given: name };
      if (!name) delete site.given;
      this.state.site = site;
      json({ ok: true });
    },
  }],
  ['/api/watch', {
    method: 'POST',
    answer(url, json, text) {
      const on = url.searchParams.get('on');
      if (on !== '1' && on !== '0') return text(400, 'bad request');
      this.watch = on === '1' ? this.watchRecord() : null;
      json({ ok: true });
    },
  }],
  ['/api/watch/device', {
    method: 'POST',
    answer(url, json, text) {
      const d = watchedDevice.call(this, url, text);
      if (!d) return;
      const flags = Object.fromEntries(['watched', 'sleeps'].filter(f => url.searchParams.has(f)).map(f => [f, url.searchParams.get(f) === '1']));
      this.setPresence(d, { ...this.presenceOf(d), ...flags });
      json({ ok: true });
    },
  }],
  // A mute of one device or of the site, to the second; 0 ends it.
  ['/api/watch/mute', {
    method: 'POST',
    answer(url, json, text) {
      const minutes = url.searchParams.get('minutes');
      if (!['0', '15', '60', '240'].includes(minutes)) return text(400, 'bad minutes');
      const until = minutes === '0' ? null : new Date(this.now().getTime() + minutes * 60000).toISOString().replace(/\.\d+Z$/, 'Z');
      if (!url.searchParams.has('key')) {
        if (this.watch) this.watch.mutedUntil = until;
        return json({ ok: true });
      }
      const d = watchedDevice.call(this, url, text);
      if (!d) return;
      const { mutedUntil, ...presence } = this.presenceOf(d);
      this.setPresence(d, until ? { ...presence, mutedUntil: until } : presence);
      json({ ok: true });
    },
  }],
  ['/api/watch/history', {
    method: 'GET',
    answer(url, json, text) {
      const d = watchedDevice.call(this, url, text);
      if (d) json({ answers: this.history.get(d.mac || d.ip) || [] });
    },
  }],
  ['/api/events', {
    method: 'GET',
    answer(url, json) {
      const after = Number(url.searchParams.get('after') || 0);
      json({ events: this.events.filter(e => e.id > after).slice(0, 500) });
    },
  }],
  ['/api/ping', { method: 'POST', answer: ok }],
  ['/api/quit', { method: 'POST', answer: ok }],
  // The program's scan record: Stop marks a running scan stopped, until the next scan begins.
  ['/api/scan', { method: 'POST', answer(url, json) { delete this.state.scan.stopped; json({ ok: true }); } }],
  ['/api/stop', {
    method: 'POST',
    answer(url, json) {
      if (this.state.scan.running) this.state.scan = { ...this.state.scan, stopped: true };
      json({ ok: true });
    },
  }],
  ['/api/open', {
    method: 'POST',
    answer(url, json, text) {
      const u = url.searchParams.get('u') || '';
      return u.startsWith('http://') || u.startsWith('https://') ? json({ ok: true }) : text(400, 'bad link');
    },
  }],
]);
