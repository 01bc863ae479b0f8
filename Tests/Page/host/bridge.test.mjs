// The real page host with the real Bridge behind it, in headless Chromium and from another process.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { chromium } from 'playwright-core';
import { startProgram } from '../realhost.mjs';

const CHROMIUM = process.env.ORVEK_CHROMIUM || '/usr/bin/chromium';
let browser, program, win, page;

before(async () => {
    program = startProgram();
    win = await program.ask({ op: 'bridgeWindow' });
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'] });
    page = await (await browser.newContext()).newPage();
    await page.goto(win.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 15000 });
});
after(async () => { await browser?.close(); await program?.close(); });

// Calls a native function from the page with the given key; 'pending' when it has not settled in `wait` ms.
function call(name, key, args = [], wait = 3000) {
    return page.evaluate(async ([root, n, k, a, w]) => {
        const { getNativeFunction } = await import(root + 'juce/index.js');
        const answer = getNativeFunction(n)(k, ...a).then((v) => ({ v }));
        return Promise.race([answer, new Promise((r) => setTimeout(() => r('pending'), w))]);
    }, [win.root, name, key, args, wait]);
}

test('the key opens the page address only through its fragment, which the page removes', async () => {
    assert.equal(new URL(page.url()).hash, '');
    assert.equal(await page.evaluate(() => location.href.includes('#')), false);
    assert.equal(await page.isVisible('#signinGate'), true, 'signed out, the page shows the sign-in gate');
});

test('a call with the key answers; without it, with it in upper case or as a number it never settles', async () => {
    const state = (await call('getState', win.key)).v;
    assert.equal(state.account.signedIn, false);
    assert.equal(state.plugin, null);
    assert.deepEqual(state.library, []);
    assert.equal(state.fresh, true);
    assert.deepEqual(Object.keys(state.settings).sort(), ['errors', 'look', 'marketplace', 'usage']);
    assert.equal(state.bridge, 31);
    for (const key of ['', win.key.toUpperCase(), 12, win.key.slice(0, 63)]) assert.equal(await call('getState', key, [], 700), 'pending', String(key));
});

test('signed out, loadLibrary is refused with the sign-in answer; a throwing command answers the failure', async () => {
    assert.deepEqual((await call('loadLibrary', win.key, ['a'.repeat(64)])).v, { ok: false, error: 'sign in first', signedOut: true });
    assert.deepEqual((await call('copyText', win.key, ['x'])).v, { ok: false, error: 'something went wrong in the app' });
    assert.deepEqual((await call('audioState', win.key)).v, { error: 'not here' });
    assert.equal('v' in (await call('setSetting', win.key, ['look', 'dark'])), true);
});

test('answers and events keep their order on the one stream', async () => {
    const order = await page.evaluate(async ([root, key]) => {
        const { getNativeFunction } = await import(root + 'juce/index.js');
        const seen = [];
        window.__JUCE__.backend.addEventListener('state', () => seen.push('state'));
        // pluginRestart answers, then pushes the state.
        await getNativeFunction('pluginRestart')(key).then(() => seen.push('answer'));
        // Wait for a push after the answer (a loaded machine may take a while), at most 10 s.
        for (let i = 0; i < 200 && !seen.slice(seen.indexOf('answer') + 1).includes('state'); i++)
            await new Promise((r) => setTimeout(r, 50));
        return seen;
    }, [win.root, win.key]);
    // Other pushes may come at any time; the one pluginRestart makes after answering follows its answer.
    const at = order.indexOf('answer');
    assert.ok(at >= 0 && order.slice(at + 1).includes('state'), JSON.stringify(order));
});

test('meters arrive at about 30 Hz; a host-side parameter change gives a param event', async () => {
    const count = await page.evaluate(async () => {
        let n = 0;
        window.__JUCE__.backend.addEventListener('meters', (m) => { if (Array.isArray(m.scopeOut) && m.scopeOut.length === 256) n++; });
        await new Promise((r) => setTimeout(r, 2000));
        return n;
    });
    // 30 Hz gives 60; a loaded machine's timer slips, so only a rate far off counts as a fault.
    assert.ok(count >= 15 && count <= 80, `${count} meters events in 2 s`);
    await page.evaluate(() => { window.__params = []; window.__JUCE__.backend.addEventListener('param', (p) => window.__params.push(p)); });
    assert.equal((await program.ask({ op: 'hostParam', root: win.root, value: 0.25 })).done, true);
    await page.waitForFunction(() => window.__params.some((p) => p.slot === 0), null, { timeout: 5000 });
    const p = await page.evaluate(() => window.__params.find((p) => p.slot === 0));
    assert.ok(Math.abs(p.norm - 0.25) < 0.05, JSON.stringify(p));
    assert.equal(typeof p.text, 'string');
});

// From this process (not the page): raw HTTP to the page server.
function raw(method, path, headers = {}, body = '') {
    const { port } = new URL(win.url);
    return new Promise((resolve, reject) => {
        const req = request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
            let text = '';
            res.on('data', (c) => { text += c; });
            res.on('end', () => resolve({ status: res.statusCode, text }));
        });
        req.on('error', reject);
        req.setTimeout(3000, () => { req.destroy(); resolve({ status: 'timeout', text: '' }); });
        req.end(body);
    });
}

test('another process gets nothing native without the key, and nothing at all with a foreign Host', async () => {
    const r = win.root;
    assert.equal((await raw('GET', r + 'native/events')).status, 403);
    assert.equal((await raw('GET', r + 'native/storage')).status, 403);
    assert.equal((await raw('GET', r + 'native/events', { 'X-Orvek-Key': win.key.toUpperCase() })).status, 403);
    assert.equal((await raw('GET', r + 'capasset/' + win.key + '/' + 'a'.repeat(64) + '/1')).status, 404);
    assert.equal((await raw('GET', r, { Host: 'evil.example' })).status, 403);
    assert.equal((await raw('GET', r + 'native/storage', { Host: 'localhost:1', 'X-Orvek-Key': win.key })).status, 403);
    const page1 = await raw('GET', r);
    assert.equal(page1.status, 200);
    assert.equal(page1.text.includes(win.key), false);
    assert.equal((await raw('GET', r + 'juce/index.js')).text.includes(win.key), false);
    // A call with a wrong key is only acknowledged.
    const ack = await raw('POST', r + 'native/call', { 'Content-Type': 'application/json' }, JSON.stringify({ s: 1, i: 1, n: 'getState', a: ['x'] }));
    assert.deepEqual([ack.status, ack.text], [204, '']);
});
