// The windows follow the account: a release the service takes down goes silent in the slot and the
// page's card says so, and comes back by itself when lifted; the account core's events reach every
// window before the state they change; a sign-out with "remove" reaches the page as one state. The
// real page in headless Chromium, the real page host with its Bridge and instrument container, signed
// in to the local service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, nativeCall, until } from '../account/session.mjs';

let browser, program, win, page, home;

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-account-windows-'));
    const bin = join(home, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('XDG_')));
    program = startProgram({ env: { ...env, HOME: join(home, 'home'), PATH: `${bin}:${process.env.PATH}` } });
    await program.ask({ op: 'service' });
    await program.ask({ op: 'serviceExamples' });
    win = await program.ask({ op: 'bridgeWindow' });
    ({ browser, page } = await openWindowPage(win, { width: 1100, height: 720 }));
    await page.click('#signinGate button:has-text("sign in")');
    await page.waitForSelector('#signinGate .gatecode', { timeout: 20000 });
    assert.equal((await program.ask({ op: 'approve' })).done, true);
    await page.waitForSelector('#signinGate', { state: 'detached', timeout: 20000 });
    // Every state and core event the page hears, in order, with the time it came.
    await page.evaluate(() => {
        window.__heard = [];
        for (const name of ['state', 'draftPublished', 'model'])
            window.__JUCE__.backend.addEventListener(name, (payload) => window.__heard.push({ name, at: performance.now(), payload }));
    });
});
after(async () => {
    await browser?.close();
    await program?.close();
    if (home) rmSync(home, { recursive: true, force: true });
});

const call = (name, ...args) => nativeCall(page, win, name, ...args);
const card = (p = page) => p.evaluate(() => document.querySelector('#view-plugin .empty.missing h2')?.textContent || '');
const slotState = async () => (await call('getState'))?.rack?.slots?.[0] || {};

test('a release taken down goes silent with its card and comes back by itself when lifted', async () => {
    const slot = await slotState();
    assert.ok(/^[0-9a-f]{64}$/.test(slot.sha || ''), JSON.stringify(slot));
    assert.equal(await card(), '');

    await program.ask({ op: 'serviceTakeDown', plugin: 'analog-poly', sha: slot.sha });
    await page.evaluate(() => { window.__heard = []; window.__asked = performance.now(); });
    await call('syncNow', true);
    const cardAt = await page.waitForFunction(() => /this plugin was taken down/.test(document.querySelector('#view-plugin .empty.missing h2')?.textContent || '')
        && performance.now(), null, { timeout: 15000, polling: 'raf' });
    const times = await page.evaluate((shown) => ({
        asked: shown - window.__asked,
        state: shown - (window.__heard.find((e) => e.name === 'state' && e.payload?.missing?.code === 'taken_down')?.at ?? NaN),
    }), await cardAt.jsonValue());
    console.log(`# takedown: card shown ${Math.round(times.asked)} ms after the sync was asked for, ${Math.round(times.state)} ms after its state event`);
    assert.equal((await slotState()).state, 'removed');
    assert.equal((await call('getState')).missing?.code, 'taken_down');

    await program.ask({ op: 'serviceLift', plugin: 'analog-poly' });
    await call('syncNow', true);
    await until('the slot back', async () => (await slotState()).state !== 'removed' && (await slotState()).sha === slot.sha, 15000);
    await page.waitForFunction(() => !document.querySelector('#view-plugin .empty.missing'), null, { timeout: 5000, polling: 50 });
    assert.equal((await call('getState')).missing ?? null, null);
});

test('a core event reaches both windows before the state it changes; a closed window leaves the other hearing', async () => {
    const other = await program.ask({ op: 'bridgeWindow', root: win.root });
    const page2 = await (await browser.newContext()).newPage();
    await page2.goto(other.url);
    await page2.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 15000 });
    await page2.evaluate(() => {
        window.__heard = [];
        for (const name of ['state', 'draftPublished'])
            window.__JUCE__.backend.addEventListener(name, () => window.__heard.push({ name }));
    });
    const order = (p) => p.evaluate(() => window.__heard.filter((e) => e.name !== 'model').map((e) => e.name));
    await page.evaluate(() => { window.__heard = []; });

    await program.ask({ op: 'coreEvent', name: 'draftPublished', payload: { id: 'abc' } });
    for (const p of [page, page2]) {
        await p.waitForFunction(() => window.__heard.some((e) => e.name === 'state'), null, { timeout: 5000, polling: 20 });
        const heard = await order(p);
        assert.ok(heard.indexOf('draftPublished') >= 0 && heard.indexOf('draftPublished') < heard.indexOf('state'), heard.join(','));
    }

    assert.equal((await program.ask({ op: 'closeBridgeWindow', root: other.root })).done, true);
    await page2.context().close();
    await page.evaluate(() => { window.__heard = []; });
    await program.ask({ op: 'coreEvent', name: 'draftPublished', payload: { id: 'again' } });
    await page.waitForFunction(() => window.__heard.some((e) => e.name === 'draftPublished'), null, { timeout: 5000, polling: 20 });
});

test('a sign-out with "remove" reaches the page as one state, signed out at once', async () => {
    await page.evaluate(() => { window.__heard = []; });
    assert.ok((await call('signOut', 'remove')) == null);
    await page.waitForFunction(() => window.__heard.some((e) => e.name === 'model' && e.payload?.mode === 'signedout'), null, { timeout: 2000, polling: 20 });
    await new Promise((r) => setTimeout(r, 1000));
    const states = await page.evaluate(() => window.__heard.filter((e) => e.name === 'state').map((e) => e.payload?.account?.signedIn));
    assert.deepEqual(states, [false]);
    await page.waitForSelector('#signinGate', { timeout: 5000 });
});
