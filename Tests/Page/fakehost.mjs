// A stand-in for the native page host while the page is tested on its own: a loopback static server of
// Resources/Page that gives the page a recorded `window.__JUCE__` (initialisation data with the window
// key, native functions that answer from a table and record every call, and events a test emits).
//
// The browser tests only use the driver below (url, setConfig, emit, calls, close), so they can be
// pointed at the real page host by another driver module with the same face (ORVEK_PAGE_HOST_DRIVER).
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { join, extname, normalize } from 'node:path';

export const PAGE_DIR = new URL('../../Resources/Page/', import.meta.url).pathname;
export const KEY = 'ab'.repeat(32);

// The page command protocol as the native side declares it ({names, toCome, signedOut}), written by the
// page host test program at build time (ORVEK_COMMAND_NAMES names the file; the test build's by default).
export const COMMAND_NAMES_FILE = process.env.ORVEK_COMMAND_NAMES
    || join(homedir(), '.cache/orvek-build/build-test/Tests/command-names.json');
export const DECLARED = JSON.parse(readFileSync(COMMAND_NAMES_FILE, 'utf8'));
export const NATIVE_NAMES = DECLARED.names;

// A page file as the program embeds it: a path under Resources/Page, none of its parts hidden, never
// the build's own list (Resources/Page/resources.cmake). Anything else is a 404, as in the page host.
export function isPageFile(rel) {
    const parts = rel.split('/');
    return rel !== 'resources.cmake' && !rel.includes('..') && !rel.includes('\\') && parts.every((p) => p !== '' && p !== '..' && !p.startsWith('.'));
}

const MIME = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.txt': 'text/plain; charset=utf-8', '.woff2': 'font/woff2', '.ttf': 'font/ttf', '.png': 'image/png', '.svg': 'image/svg+xml' };

// Runs in the page before anything else: the recorded interop object.
function fakeScript(config) {
    const json = JSON.stringify(config).replace(/</g, '\\u003c');
    return `(function () {
  var config = ${json};
  var listeners = {};
  var fake = window.__fake = { calls: [], config: config, handlers: {},
    emit: function (name, payload) { (listeners[name] || []).slice().forEach(function (cb) { cb(payload); }); },
    invoke: function (name, args) {
      fake.calls.push({ name: name, args: args.slice(1), key: args[0], t: performance.now() });
      if (args[0] !== config.key) return new Promise(function () {});
      var h = fake.handlers[name];
      if (h) return Promise.resolve(h.apply(null, args.slice(1)));
      if (name === 'getState') return Promise.resolve(JSON.parse(JSON.stringify(config.state)));
      if (name === 'model') return Promise.resolve(JSON.parse(JSON.stringify(config.model || { v: 1, mode: 'sync', plugins: [] })));
      if (Object.prototype.hasOwnProperty.call(config.answers || {}, name)) return Promise.resolve(fake.pick(name, config.answers[name], args.slice(1)));
      if ((config.toCome || []).indexOf(name) >= 0) return Promise.resolve({ ok: false, error: 'not in this version', code: 'not_here' });
      return Promise.resolve(undefined);
    },
    // {$by: {"PUT /api/x": answer}, $else} answers by the arguments' start (the longest key wins);
    // {$seq: [a, b]} answers a, then b, and b from then on.
    counts: {},
    pick: function (name, a, args) {
      if (a && typeof a === 'object' && a.$by) {
        var text = args.map(String).join(' '), best = null;
        Object.keys(a.$by).forEach(function (k) { if (text.indexOf(k) === 0 && (best === null || k.length > best.length)) best = k; });
        return fake.pick(name + '|' + best, best === null ? a.$else : a.$by[best], args);
      }
      if (a && typeof a === 'object' && Array.isArray(a.$seq)) {
        var n = fake.counts[name] = (fake.counts[name] || 0) + 1;
        return JSON.parse(JSON.stringify(a.$seq[Math.min(n, a.$seq.length) - 1] === undefined ? null : a.$seq[Math.min(n, a.$seq.length) - 1]));
      }
      return a === undefined ? undefined : JSON.parse(JSON.stringify(a));
    } };
  var juce = { initialisationData: { __juce__functions: config.names, __kyt_key: config.withKey ? [config.key] : undefined },
    backend: { addEventListener: function (name, cb) { (listeners[name] = listeners[name] || []).push(cb); } } };
  if (config.storage) {
    var items = new Map(Object.entries(config.storage));
    fake.storage = items;
    juce.pageStorage = { ready: new Promise(function (r) { setTimeout(r, 20); }), getItem: function (k) { return items.has(k) ? items.get(k) : null; },
      setItem: function (k, v) { items.set(k, String(v)); }, removeItem: function (k) { items.delete(k); }, keys: function () { return Array.from(items.keys()); } };
  }
  // Like the page host's own interop module, which is what makes window.__JUCE__ when imported.
  if (config.moduleMakesJuce) fake.pendingJuce = juce; else window.__JUCE__ = juce;
})();`;
}

const INTEROP = 'if (!window.__JUCE__ && window.__fake.pendingJuce) window.__JUCE__ = window.__fake.pendingJuce;\n'
    + 'export function getNativeFunction(name) { return function () { return window.__fake.invoke(name, Array.prototype.slice.call(arguments)); }; }\n';

// A page file as it was read when first asked for, under a host that lives no longer than its files:
// the browser may keep it. The documents the page host rewrites as it serves them (index.html,
// frame.html) and the interop module are never kept.
export const LASTING = 'max-age=31536000, immutable';

// pageDir: the page's folder to serve (another copy of the page, for a comparison).
export async function startHost({ pageDir = PAGE_DIR } = {}) {
    let config = null;
    const files = new Map(); // served from memory, as the program serves its embedded files
    const server = createServer(async (req, res) => {
        const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
        const send = (status, type, body, lasting = false) => { res.writeHead(status, { 'Content-Type': type, 'Cache-Control': lasting ? LASTING : 'no-store' }); res.end(body); };
        if (path === '/__fake_juce.js') return send(200, MIME['.js'], fakeScript(config));
        if (path === '/juce/index.js') return send(200, MIME['.js'], INTEROP);
        const rel = path === '/' ? 'index.html' : path.slice(1);
        const file = normalize(join(pageDir, rel));
        if (!file.startsWith(pageDir) || !isPageFile(rel)) return send(404, 'text/plain', '');
        try {
            if (!files.has(file)) files.set(file, await readFile(file));
            let body = files.get(file);
            if (rel === 'index.html') body = body.toString('utf8').replace(' http://127.0.0.1:8787', '').replace('<head>', '<head>\n<script src="__fake_juce.js"></script>');
            send(200, MIME[extname(file)] || 'application/octet-stream', body, rel !== 'index.html' && rel !== 'frame.html');
        } catch { send(404, 'text/plain', ''); }
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const url = `http://127.0.0.1:${server.address().port}/`;
    return {
        url,
        // What the next page load starts with: the state getState answers, the model, other answers
        // (a fixed answer, {$seq: [...]} answers in turn, {$by: {"<first arguments>": answer}, $else}).
        // moduleMakesJuce: window.__JUCE__ comes from juce/index.js; storage: a native page storage's items.
        setConfig({ state, model = null, answers = {}, withKey = true, names = NATIVE_NAMES, moduleMakesJuce = false, storage = null } = {}) {
            config = { state, model, answers, withKey, key: KEY, names, toCome: DECLARED.toCome, moduleMakesJuce, storage };
        },
        emit: (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]),
        calls: (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name),
        storage: (page) => page.evaluate(() => Object.fromEntries(window.__fake.storage || [])),
        close: () => new Promise((r) => server.close(r)),
    };
}
