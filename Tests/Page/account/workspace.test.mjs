// The build workspace on a real Bridge, signed in at the local service, in headless Chromium: "new
// plugin" makes a session (read from account.sqlite) and leaving it untouched deletes it; a rename
// reaches the service as PATCH with the account's token; and every recorded answer of
// fixtures/workspace.json is the real Bridge's in keys and types.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { signedInWindow, nativeCall, until, toastsOf } from './session.mjs';

const FIX = JSON.parse(readFileSync(new URL('../fixtures/workspace.json', import.meta.url), 'utf8'));
let browser, program, win, page, home, base, madePlugin = 'p_none';
const errors = [];

let hostRun;
before(async () => {
    hostRun = await signedInWindow('orvek-workspace-', { errors });
    ({ home, program, win, browser, page, base } = hostRun);
});
after(() => hostRun?.close());

const call = (name, ...args) => nativeCall(page, win, name, ...args);
const accountDb = () => readdirSync(home, { recursive: true }).map((n) => join(home, n)).find((p) => p.endsWith('account.sqlite'));
const sessionRows = () => {
    const db = accountDb();
    return db ? execFileSync('sqlite3', [db, 'SELECT id, kind FROM sessions ORDER BY id'], { encoding: 'utf8' }).trim().split('\n').filter(Boolean) : [];
};
const requests = async () => (await program.ask({ op: 'serviceRequests', from: 0 })).requests;

test('"new plugin" makes a session on disk; leaving it untouched deletes it here only', async () => {
    const before = sessionRows();
    await page.locator('#brandBtn').click();
    await page.locator('button', { hasText: /^new plugin$/ }).first().click();
    await page.waitForSelector('#wsHead', { timeout: 10000 });
    const id = (await call('getState')).session;
    assert.match(id, /^[a-z0-9]{12}$/);
    await until('the session in account.sqlite', async () => sessionRows().some((r) => r.startsWith(id + '|')));
    assert.match(await page.locator('#view-wsempty').innerText(), /your plugin appears here/);
    await page.locator('#brandBtn').click();
    await until('the session gone from account.sqlite', async () => !sessionRows().some((r) => r.startsWith(id + '|')));
    assert.deepEqual(sessionRows(), before);
    assert.equal((await call('getState')).session, '');
    assert.equal((await requests()).filter((r) => r.method === 'DELETE').length, 0, 'nothing is deleted on the account');
    assert.deepEqual(errors, []);
});

test('a rename reaches the local service as PATCH with the account\'s token, then the manifest is saved', async () => {
    const auth = (await requests()).map((r) => r.authorization).find((a) => /^Bearer /.test(a || ''));
    assert.ok(auth, 'the account called the service');
    const made = await (await fetch(base.replace(/\/$/, '') + '/api/plugins', { method: 'POST', headers: { authorization: auth, 'content-type': 'application/json' }, body: JSON.stringify({ title: 'Warm Pad' }) })).json();
    const plugin = made.plugin.publicId;
    madePlugin = plugin;
    await page.locator('#brandBtn').click();
    await page.locator('button', { hasText: /^new plugin$/ }).first().click();
    await page.waitForSelector('#wsHead', { timeout: 10000 });
    // The draft is on the account under that id, and something was built, so it can be named.
    await page.evaluate(async (p) => {
        const ws = await import('./features/workspace/view.js');
        Object.assign(ws.active(), { plugin: p, hasPlugin: true, title: 'Warm Pad' });
        ws.setFresh?.(false);
        ws.ws.fresh = false;
        ws.renderWorkspace();
    }, plugin);
    const from = (await requests()).length;
    await page.locator('.wsname').click();
    await page.locator('.wsrename').fill('Warm Filter');
    await page.locator('.wsrename').press('Enter');
    await until('the rename notice', async () => (await toastsOf(page)).includes('renamed to Warm Filter'));
    const patches = (await requests()).slice(from).filter((r) => r.method === 'PATCH');
    assert.deepEqual(patches.map((r) => [r.path, r.body, r.authorization]), [[`/api/plugins/${plugin}`, JSON.stringify({ title: 'Warm Filter' }), auth]]);
    assert.equal(await page.locator('.wsname').innerText(), 'Warm Filter');
    await page.locator('#brandBtn').click();
});

test('a real conflict asks on the open draft; the refused "use that one" lets it ask again, and "keep mine" settles it', async () => {
    const { number } = await program.ask({ op: 'serviceWorkingCopyAdd', title: 'Page Conflict' });
    const draft = await program.ask({ op: 'linkedDraft', number });
    assert.ok(draft.session, 'the draft is linked');
    // A build of its own, so that leaving it keeps it.
    copyFileSync(join(dirname(process.env.ORVEK_PAGE_HOST_PROGRAM), '..', 'examples', 'AnalogPoly.orvek'), join(draft.folder, 'build.orvek'));
    await page.evaluate(() => { window.__syncs = []; window.__JUCE__.backend.addEventListener('sync', (e) => window.__syncs.push(e)); });
    const syncState = () => page.evaluate((id) => window.__syncs.map((e) => e.sessions?.[id]?.state).filter(Boolean).pop() ?? null, draft.session);
    await call('draftSyncNow', draft.session);
    await until('the draft synced', async () => (await syncState()) === 'synced', 20000);
    const open = () => page.evaluate(async (id) => (await import('./core/registry.js')).invoke('resumeSession', id), draft.session);
    await page.locator('#brandBtn').click();
    await open();
    await page.waitForSelector('#wsHead', { timeout: 10000 });

    await program.ask({ op: 'serviceWorkingCopyRevise', number, device: 'orvek on Studio' });
    writeFileSync(join(draft.folder, 'dsp.cpp'), '// changed on this computer');
    await call('draftSyncNow', draft.session);
    await page.waitForSelector('#modal:not([hidden]) .conflict', { timeout: 20000 });
    assert.match(await page.locator('#modal .conflict').innerText(), /changed on Studio, /);
    const said = (await toastsOf(page)).length;
    await page.locator('[data-choice=theirs]').click();
    await until('the refusal said', async () => (await toastsOf(page)).length > said);
    assert.equal((await toastsOf(page)).at(-1), 'the stored copy is not a valid snapshot');
    assert.equal(await syncState(), 'conflict', 'a refused choice leaves the draft as it was');
    // Opened again, the same conflict asks again because the choice was refused.
    await page.locator('#brandBtn').click();
    await open();
    await page.waitForSelector('#modal:not([hidden]) .conflict', { timeout: 10000 });
    await page.locator('[data-choice=mine]').click();
    await until('the draft synced again', async () => (await syncState()) === 'synced', 20000);
    assert.equal((await program.ask({ op: 'serviceWorkingCopy', number })).rev, 3);
    await page.locator('#brandBtn').click();
    assert.deepEqual(errors, []);
});

// Keys and types of an answer, nested one level into objects: a recording may not drift from the Bridge.
const OPTIONAL = new Set(['copyOf', 'copyRefused']);
function shape(v) {
    if (v === null || v === undefined) return 'null';
    if (Array.isArray(v)) return 'array';
    if (typeof v !== 'object') return typeof v;
    return Object.fromEntries(Object.keys(v).filter((k) => !OPTIONAL.has(k)).sort().map((k) => [k, v[k] !== null && typeof v[k] === 'object' && !Array.isArray(v[k]) ? 'object' : shape(v[k])]));
}
const sameType = (fixture, real) => fixture === real || (fixture === 'null' && real === 'object') || (fixture === 'object' && real === 'null');

test('every recorded call answers on the real Bridge with the recording\'s keys and types', async () => {
    const lib = await program.ask({ op: 'ownPlugin', root: win.root });
    assert.equal(lib.error, '');
    const manifest = JSON.stringify({ ...JSON.parse(lib.manifest), name: 'Replay' });
    const made = await call('sessionNew');
    const fill = (a) => (a === '$session' ? made.id : a === '$own' || a === '$sha' ? lib.sha : a === '$manifest' ? manifest : typeof a === 'string' ? a.replace('$plugin', madePlugin) : a);
    const drift = [];
    for (const [label, rec] of Object.entries(FIX.calls)) {
        const real = await call(rec.name, ...rec.args.map(fill));
        const want = shape(rec.answer);
        const got = shape(real);
        if (typeof want !== 'object' || typeof got !== 'object') {
            if (!sameType(want, got)) drift.push(`${label}: ${JSON.stringify(want)} recorded, ${JSON.stringify(got)} real`);
            continue;
        }
        const keys = new Set([...Object.keys(want), ...Object.keys(got)]);
        for (const k of keys) if (!sameType(want[k], got[k])) drift.push(`${label}.${k}: ${want[k]} recorded, ${got[k]} real`);
    }
    assert.deepEqual(drift, []);
    await call('sessionLeave', false);
});
