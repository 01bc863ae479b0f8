// Sessions from the page with the real Bridge and container behind the real page host, signed in, in
// headless Chromium: the person's own plug-in opened for editing, a fine-tuned version of it played in
// the session, and leaving the session with the slot back on the plug-in and the value it held.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { nativeCall, windowInHome } from '../account/session.mjs';

let browser, program, win, page, home, close;

before(async () => {
    ({ home, program, win, browser, page, close } = await windowInHome('orvek-sessions-page-'));
});
after(async () => { await close?.(); });

const call = (name, ...args) => nativeCall(page, win, name, ...args);

test('the own plug-in opened for editing, fine-tuned in its session, and left with the slot back on what it held', async () => {
    const { sha, error } = await program.ask({ op: 'rackAccount' });
    assert.ok(sha, error);
    const own = await program.ask({ op: 'ownPlugin', root: win.root });
    assert.equal(own.error, '');
    assert.equal((await program.ask({ op: 'hostParam', root: win.root, value: 0.8 })).done, true);
    const norm = (s) => s.plugin.params[0].norm;
    const before = await call('getState');
    assert.ok(Math.abs(norm(before) - 0.8) < 1e-6);

    // Opened for editing: an edit of the own plug-in, made from the slot's own package.
    const opened = await call('sessionOpenFor', own.sha);
    assert.deepEqual(Object.keys(opened), ['id', 'title', 'seeded', 'log', 'hasSession', 'hasPlugin', 'running', 'kind', 'baseManifest', 'sitePluginId', 'baseSha', 'basePrint', 'plugin']);
    assert.equal(opened.kind, 'edit');
    assert.equal(opened.seeded, true);
    assert.equal(opened.baseSha, own.sha);
    assert.equal((await call('getState')).session, opened.id);
    assert.deepEqual(readdirSync(home, { recursive: true }).filter((n) => /\.current/.test(n)), [], 'no copy of the package is left');

    // A fine-tuned version plays in the session; the value moves with it.
    const tuned = { ...JSON.parse(own.manifest), name: 'Session Poly' };
    assert.equal(await call('savePluginEdit', JSON.stringify(tuned), false, true), '');
    assert.equal((await call('getState')).plugin.name, 'Session Poly');
    assert.equal((await program.ask({ op: 'hostParam', root: win.root, value: 0.3 })).done, true);

    // The list shows the session with its build.
    const list = await call('sessionList');
    assert.deepEqual(list.sessions.map((s) => [s.id, s.running, s.interrupted]), [[opened.id, false, false]]);

    // Left: the slot plays the plug-in it held, with its value; the session stays on disk.
    assert.equal(await call('sessionLeave', false), undefined);
    const after = await call('getState');
    assert.equal(after.session, '');
    assert.equal(after.plugin.sha, own.sha);
    assert.ok(Math.abs(norm(after) - 0.3) < 1e-6, 'a parameter the session shares keeps its session value');
    const again = await call('sessionOpen', opened.id, false);
    assert.equal(again.id, opened.id);
    assert.equal(again.kind, 'edit');
    assert.equal((await call('getState')).plugin.sha, own.sha, 'opened without load, the slot stays');
});
