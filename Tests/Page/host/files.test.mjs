// The page's files are served by their path under Resources/Page, byte for byte the same by the page
// host program and by the fake host the page's own tests use, with the same 404s.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { startHost, PAGE_DIR, isPageFile, LASTING } from '../fakehost.mjs';

let program, win, fake;
before(async () => {
    program = startProgram();
    win = await program.ask({ op: 'window' });
    fake = await startHost();
    fake.setConfig({ state: {} });
});
after(async () => { await fake?.close(); await program?.close(); });

function get(url, headers = {}) {
    return new Promise((resolve, reject) => {
        const req = request(url, { headers }, (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks), cache: res.headers['cache-control'], encoding: res.headers['content-encoding'] }));
        });
        req.on('error', reject);
        req.end();
    });
}
// The documents each host rewrites as it serves them (the interop script, the frame guard).
const REWRITTEN = new Set(['index.html', 'frame.html']);
const realUrl = (rel) => new URL(win.root + rel, win.url).href;
const fakeUrl = (rel) => fake.url + rel;

function pageFiles(dir = PAGE_DIR) {
    return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
        const full = join(dir, e.name);
        return e.isDirectory() ? pageFiles(full) : [relative(PAGE_DIR, full)];
    }).filter(isPageFile);
}

test('every page file is served at its path, the same bytes from both hosts', async () => {
    const files = pageFiles();
    assert.ok(files.some((f) => f.includes('/')), 'the page has files in folders');
    for (const rel of files) {
        const [real, faked] = await Promise.all([get(realUrl(rel)), get(fakeUrl(rel))]);
        assert.deepEqual([real.status, faked.status], [200, 200], rel);
        if (!REWRITTEN.has(rel)) assert.ok(real.body.equals(readFileSync(join(PAGE_DIR, rel))) && faked.body.equals(real.body), rel);
    }
});

test('what is not a page file at that path is a 404 from both hosts', async () => {
    const nested = pageFiles().filter((f) => f.includes('/'));
    const paths = [
        ...nested.map((f) => f.split('/').pop()), // a nested file by its name alone
        ...nested.map((f) => 'x/' + f), // under a folder that does not hold it
        'resources.cmake', 'nothing.js', 'mock.js', 'fonts/', 'fonts/nothing.woff2', 'a..b.js',
    ];
    for (const rel of paths) {
        const [real, faked] = await Promise.all([get(realUrl(rel)), get(fakeUrl(rel))]);
        assert.deepEqual([real.status, faked.status], [404, 404], rel);
    }
});

test('the browser may keep a page file for the root\'s life, never a rewritten document, the interop module or a 404', async () => {
    const files = pageFiles();
    for (const rel of [...files, '', 'juce/index.js', 'nothing.js', 'x/kit/dom.js']) {
        const [real, faked] = await Promise.all([get(realUrl(rel)), get(fakeUrl(rel))]);
        const want = files.includes(rel) && !REWRITTEN.has(rel) ? LASTING : 'no-store';
        assert.deepEqual([real.cache, faked.cache], [want, want], rel || '(the root)');
    }
    const calls = await get(realUrl('native/events'));
    assert.equal(calls.cache, 'no-store', 'a refused stream');
});

test('an answer is never compressed, whatever the browser accepts', async () => {
    const big = pageFiles().filter((f) => /\.(js|css|json)$/.test(f)).sort((a, b) => readFileSync(join(PAGE_DIR, b)).length - readFileSync(join(PAGE_DIR, a)).length).slice(0, 3);
    for (const rel of big) {
        for (const accept of ['br', 'gzip', 'gzip, deflate, br, zstd']) {
            const [real, faked] = await Promise.all([get(realUrl(rel), { 'Accept-Encoding': accept }), get(fakeUrl(rel), { 'Accept-Encoding': accept })]);
            assert.deepEqual([real.status, real.encoding, faked.encoding], [200, undefined, undefined], rel + ' ' + accept);
            assert.ok(real.body.equals(readFileSync(join(PAGE_DIR, rel))), rel + ' ' + accept);
        }
    }
});
