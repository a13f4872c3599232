// A stand-in for the program's loopback web server: it serves the page from the web folder
// with the page's real headers, and answers the API routes from states that a test sets.
// It listens on 127.0.0.1 only and sends no traffic of its own.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const PAGE_CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; frame-ancestors 'none'";
export const WEB_DIR = process.env.QUILLMAP_WEB || fileURLToPath(new URL('../../web', import.meta.url));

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
  };
}

// JSON the way the program writes it: <, > and & escaped, one line feed at the end.
function jsonText(value) {
  return JSON.stringify(value).replace(/[<>&]/g, c => '\\u00' + c.charCodeAt(0).toString(16)) + '\n';
}

export class StandIn {
  constructor({ token = '0123456789abcdef0123456789abcdef', web = WEB_DIR } = {}) {
    this.token = token;
    this.page = fs.readFileSync(path.join(web, 'index.html'), 'utf8').replaceAll('{{VERSION}}', '1.0.0');
    this.images = new Map(['logo.png', 'favicon.png'].map(f => ['/' + f, fs.readFileSync(path.join(web, f))]));
    this.state = idleState();
    this.library = { folder: '/home/user/.config/Tarrowin Quillmap/manuals', library: { manuals: null, notes: {} } };
    this.failures = new Map(); // API path -> [status, body] answered instead of the route
    this.calls = [];          // every API request: { method, path, token }
    this.server = http.createServer((req, res) => this.handle(req, res));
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

  // Merges the given parts into the state answer ("scan" member by member).
  set({ devices, scan, computer } = {}) {
    if (devices) this.state.devices = devices;
    if (scan) this.state.scan = { ...this.state.scan, ...scan };
    if (computer) this.state.computer = computer;
  }

  // Makes an API route answer `status` with `body` (as text) until heal() is called.
  fail(p, status = 500, body = 'boom') { this.failures.set(p, [status, body]); }
  heal(p) { this.failures.delete(p); }

  count(method, p) { return this.calls.filter(c => c.method === method && c.path === p).length; }

  handle(req, res) {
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
    const route = API.get(url.pathname);
    if (!route) return text(404, '404 page not found');
    if (req.method !== route.method) return text(405, 'method not allowed');
    this.calls.push({ method: req.method, path: url.pathname + url.search, token: req.headers['x-token'] });
    if (!this.allowed(req)) return text(403, 'forbidden');
    if (this.failures.has(url.pathname)) return text(...this.failures.get(url.pathname));
    return route.answer.call(this, url, json, text);
  }

  // The program's guard: loopback host name with a port, and exactly the token.
  allowed(req) {
    const host = /^(127\.0\.0\.1|localhost):\d+$/.test(req.headers.host || '');
    return host && req.headers['x-token'] === this.token;
  }
}

const ok = (url, json) => json({ ok: true });
const API = new Map([
  ['/api/state', { method: 'GET', answer(url, json) { json(this.state); } }],
  ['/api/library', { method: 'GET', answer(url, json) { json(this.library); } }],
  ['/api/ping', { method: 'POST', answer: ok }],
  ['/api/quit', { method: 'POST', answer: ok }],
  ['/api/scan', { method: 'POST', answer: ok }],
  ['/api/stop', { method: 'POST', answer: ok }],
  ['/api/open', {
    method: 'POST',
    answer(url, json, text) {
      const u = url.searchParams.get('u') || '';
      return u.startsWith('http://') || u.startsWith('https://') ? json({ ok: true }) : text(400, 'bad link');
    },
  }],
]);
