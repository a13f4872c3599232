// The page as the build assembles it from web/page/ (cmake/page.py): one document with one inline
// style and one inline classic script, nothing loaded from outside, every source file in it in the
// order that page.html names, and every file but main.js one that only defines.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './chromium.mjs';
import { WEB_DIR } from './standin.mjs';

const SOURCE_DIR = fileURLToPath(new URL('../../web/page', import.meta.url));
const source = name => fs.readFileSync(path.join(SOURCE_DIR, name), 'utf8');
const MARKUP = source('page.html');
const ASSEMBLED = fs.readFileSync(path.join(WEB_DIR, 'index.html'), 'utf8');
// The files that a marker of page.html names, in its order.
const named = kind => new RegExp(`^<!-- ${kind}: (.+) -->$`, 'm').exec(MARKUP)[1].split(' ');
const SCRIPTS = named('script');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function blankPage(t) {
  const page = await browser.newPage();
  t.after(() => page.close());
  return page;
}

test('one document with one inline style and one inline classic script, every address on its own origin', async t => {
  assert.match(ASSEMBLED, /^<!doctype html>\n/);
  assert.equal(ASSEMBLED.match(/<!doctype/gi).length, 1);
  assert.ok(ASSEMBLED.endsWith('</html>\n'));
  assert.doesNotMatch(ASSEMBLED, /<!-- (style|script):/, 'no marker left');
  const page = await blankPage(t);
  const facts = await page.evaluate(html => {
    const doc = new DOMParser().parseFromString(html, 'text/html');
    const all = [...doc.querySelectorAll('*')];
    const attributes = el => [...el.attributes].map(a => a.name);
    return {
      styles: [...doc.querySelectorAll('style')].map(s => [s.parentElement.localName, attributes(s)]),
      scripts: [...doc.querySelectorAll('script')].map(s => [s.parentElement.localName, attributes(s)]),
      style: doc.querySelector('style').textContent,
      outside: [...doc.querySelectorAll('link[rel~="stylesheet"], base, iframe, object, embed, meta[http-equiv]')].map(el => el.outerHTML),
      handlers: all.flatMap(el => attributes(el).filter(a => a.startsWith('on')).map(a => `${el.localName} ${a}`)),
      addresses: all.flatMap(el => ['src', 'href', 'srcset', 'action', 'formaction', 'poster', 'data'].filter(a => el.hasAttribute(a))
        .map(a => el.getAttribute(a))),
    };
  }, ASSEMBLED);
  // A classic script: no src, no type.
  assert.deepEqual(facts.styles, [['head', []]]);
  assert.deepEqual(facts.scripts, [['head', []]]);
  assert.deepEqual(facts.outside, []);
  // Every handler is added by the script.
  assert.deepEqual(facts.handlers, []);
  const foreign = facts.addresses.filter(a => !/^(\/(?!\/)|#)/.test(a));
  assert.deepEqual(foreign, [], 'addresses that leave the origin');
  for (const address of ['/favicon.png', '/logo.png', '/report']) assert.ok(facts.addresses.includes(address), address);
  assert.doesNotMatch(facts.style, /@import|url\((?!\s*["']?data:)/i, 'the style loads nothing');
});

test('the style is page.css; the script holds every web/page/*.js file once, in the order page.html names, main.js last', async t => {
  const folder = fs.readdirSync(SOURCE_DIR).filter(name => name.endsWith('.js')).sort();
  assert.deepEqual([...SCRIPTS].sort(), folder, 'named against the folder');
  assert.equal(SCRIPTS.at(-1), 'main.js');
  assert.deepEqual(named('style'), ['page.css']);
  const page = await blankPage(t);
  const [style, script] = await page.evaluate(html => {
    const doc = new DOMParser().parseFromString(html, 'text/html');
    return [doc.querySelector('style').textContent, doc.querySelector('script').textContent];
  }, ASSEMBLED);
  assert.equal(style, '\n' + source('page.css'));
  assert.equal(script, '\n"use strict";\n' + SCRIPTS.map(source).join(''));
});

test('every file but main.js only defines: run on the markup, they change nothing, add no listener, start no timer and call nothing', async t => {
  const page = await blankPage(t);
  const problems = [];
  page.on('pageerror', e => problems.push(e.message));
  await page.setContent(MARKUP);
  await page.evaluate(() => {
    const watch = (owner, name) => {
      const real = owner[name];
      owner[name] = function (...args) { window.calls.push(name); return real.apply(this, args); };
    };
    watch(EventTarget.prototype, 'addEventListener');
    for (const name of ['setTimeout', 'setInterval', 'fetch', 'requestAnimationFrame', 'queueMicrotask']) watch(window, name);
  });
  // Runs a classic script in the page; returns what it called and whether the document is as it was.
  const run = code => page.evaluate(code => {
    window.calls = [];
    const before = document.documentElement.outerHTML, script = document.createElement('script');
    script.textContent = code;
    document.head.append(script);
    script.remove();
    return { calls: window.calls, unchanged: document.documentElement.outerHTML === before };
  }, code);
  assert.deepEqual(await run('"use strict";\n' + SCRIPTS.slice(0, -1).map(source).join('')), { calls: [], unchanged: true });
  assert.equal(await page.evaluate(() => typeof ui), 'object');
  assert.ok((await run(source('main.js'))).calls.includes('addEventListener'), 'main.js starts the page');
  assert.deepEqual(problems, []);
});
