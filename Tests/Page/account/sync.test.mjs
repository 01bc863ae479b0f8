// A draft's sync seen from the page: the real page in headless Chromium, the real page host with its
// Bridge and container (the syncer runs posted jobs only, as in the standalone program), signed in to
// the local service, which holds the account's working copies. The page's "sync" events follow a
// linked draft to "synced", to a conflict with another computer and back through "mine"; a refused
// sign-in during an upload signs this computer out and the page says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, nativeCall, until } from './session.mjs';

let browser, program, win, page, home, draft, number;
const errors = [];

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-sync-'));
    const bin = join(home, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('XDG_')));
    program = startProgram({ env: { ...env, HOME: join(home, 'home'), PATH: `${bin}:${process.env.PATH}` } });
    await program.ask({ op: 'service' });
    win = await program.ask({ op: 'bridgeWindow' });
    ({ browser, page } = await openWindowPage(win, { width: 1100, height: 720 }));
    page.on('pageerror', (e) => errors.push(e.message));
    await page.click('#signinGate button:has-text("sign in")');
    await page.waitForSelector('#signinGate .gatecode', { timeout: 20000 });
    assert.equal((await program.ask({ op: 'approve' })).done, true);
    await page.waitForSelector('#signinGate', { state: 'detached', timeout: 20000 });
    // Every "sync" event the page receives, in order.
    await page.evaluate(() => {
        window.__syncs = [];
        window.__JUCE__.backend.addEventListener('sync', (payload) => window.__syncs.push(payload));
    });
});
after(async () => {
    await browser?.close();
    await program?.close();
    if (home) rmSync(home, { recursive: true, force: true });
});

const call = (name, ...args) => nativeCall(page, win, name, ...args);
const requests = async (from = 0) => (await program.ask({ op: 'serviceRequests', from })).requests;
const requestCount = async () => (await program.ask({ op: 'serviceRequests', from: 1e9 })).count;
const snapshotPuts = async (from) => (await requests(from)).filter((r) => r.method === 'PUT' && r.path === `/api/working-copies/${number}/snapshot`);
// The draft's entry in the last "sync" event that names it, and every state the events showed.
const entryOf = (session) => page.evaluate((id) => window.__syncs.map((e) => e.sessions?.[id]).filter(Boolean).pop() ?? null, session);
const statesOf = (session) => page.evaluate((id) => window.__syncs.map((e) => e.sessions?.[id]?.state).filter(Boolean), session);
const reaches = (state) => until(`"${state}" on the page`, async () => (await entryOf(draft.session))?.state === state, 20000);

test('a linked draft uploads once when the page asks and its "sync" events end in "synced"', async () => {
    ({ number } = await program.ask({ op: 'serviceWorkingCopyAdd', title: 'Page Sync' }));
    draft = await program.ask({ op: 'linkedDraft', number });
    assert.ok(draft.session, 'the draft is linked');
    const from = await requestCount();
    await call('draftSyncNow', draft.session);
    await reaches('synced');
    const puts = await snapshotPuts(from);
    assert.equal(puts.length, 1);
    assert.equal(puts[0].ifMatch, '0');
    assert.match(puts[0].authorization, /^Bearer orvek_/);
    const copy = await program.ask({ op: 'serviceWorkingCopy', number });
    assert.equal(copy.rev, 1);
    assert.match(copy.device, /^orvek on ./);
    const entry = await entryOf(draft.session);
    assert.deepEqual(Object.keys(entry).sort(), ['at', 'device', 'message', 'state']);
    assert.ok(entry.at > 0, 'the time it was stored');
    assert.equal(entry.message, '');
    // Nothing changed: asking again sends nothing.
    await call('draftSyncNow', draft.session);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await snapshotPuts(from)).length, 1);
});

test('another computer\'s newer version: "conflict" with its name on the page, and "mine" uploads over it', async () => {
    await program.ask({ op: 'serviceWorkingCopyRevise', number, device: 'orvek on Studio' });
    writeFileSync(join(draft.folder, 'dsp.cpp'), '// changed on this computer');
    await call('draftSyncNow', draft.session);
    await reaches('conflict');
    const entry = await entryOf(draft.session);
    assert.equal(entry.device, 'Studio');
    assert.ok(entry.at > 0);
    // This revision is no stored copy that can be restored: "theirs" leaves the project as it was.
    const theirs = await call('draftResolve', draft.session, 'theirs');
    assert.equal(theirs.ok, false);
    assert.equal(theirs.code, 'refused');
    assert.deepEqual(await call('draftResolve', draft.session, 'sideways'), { ok: false, error: 'unknown choice' });
    const from = await requestCount();
    assert.deepEqual(await call('draftResolve', draft.session, 'mine'), { ok: true });
    await reaches('synced');
    const puts = await snapshotPuts(from);
    assert.equal(puts.length, 1);
    assert.equal(puts[0].ifMatch, '2');
    assert.equal((await program.ask({ op: 'serviceWorkingCopy', number })).rev, 3);
    assert.ok((await statesOf(draft.session)).includes('conflict'));
    assert.deepEqual(errors, []);
});

test('a refused sign-in during an upload signs this computer out and the page says so', async () => {
    await program.ask({ op: 'serviceFailUploads', status: 401, count: 1, body: '{"error":"unauthorized"}' });
    writeFileSync(join(draft.folder, 'dsp.cpp'), '// once more');
    await call('draftSyncNow', draft.session);
    await page.waitForSelector('#signinGate', { timeout: 15000 });
    assert.equal((await page.textContent('#signinGate .gatenote')).trim(),
        'You were signed out: the password was reset, or this computer was signed out from the website or another computer. Sign in to go on.');
    const account = (await call('getState')).account;
    assert.equal(account.signedIn, false);
    assert.equal(account.outWhy, 'refused');
    await reaches('signin');
    assert.equal((await entryOf(draft.session)).message, 'sign in again to sync');
    assert.deepEqual(errors, []);
});
