// The rack commands from the page, through the real page host and Bridge, on a signed-in account of
// a temporary home folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { openWindowPage } from '../account/session.mjs';

let browser, program, win, page, home;

before(async () => {
    // The host program signs an account in: it runs in a home folder of its own.
    home = mkdtempSync(join(tmpdir(), 'orvek-rack-home-'));
    process.env.HOME = home;
    delete process.env.XDG_DATA_HOME;
    program = startProgram();
    win = await program.ask({ op: 'bridgeWindow' });
    ({ browser, page } = await openWindowPage(win));
});
after(async () => {
    await browser?.close();
    await program?.close();
    if (home) rmSync(home, { recursive: true, force: true });
});

function call(name, args = []) {
    return page.evaluate(async ([root, n, k, a]) => {
        const { getNativeFunction } = await import(root + 'juce/index.js');
        return getNativeFunction(n)(k, ...a);
    }, [win.root, name, win.key, args]);
}

test('rackSave stores values to six decimals, keeps a missing slot with empty values, and saves anew after a deletion elsewhere', async () => {
    const { sha, error } = await program.ask({ op: 'rackAccount' });
    assert.ok(sha, error);
    assert.equal(await call('rackAdd', ['nope']), 'no such plugin');
    assert.equal(await call('rackAdd', [sha]), '');
    // The state carries the rack and the current slot's parts.
    const state = await call('getState');
    assert.equal(state.rack.count, 2);
    assert.equal(state.rack.slots[1].sha, sha);
    assert.equal(state.rack.sel, 1);
    assert.equal(state.presets.kind, 'init');
    assert.ok('caps' in state && 'exports' in state);
    assert.deepEqual(Object.keys(state).slice(0, 6), ['plugin', 'safety', 'caps', 'presets', 'exports', 'rack']);
    // The added effect is the current slot: its cutoff (position 1) gets a value with many decimals.
    await call('setParam', [1, 0.12345678]);
    assert.equal(await call('rackSave', ['From the page', false]), '');

    const stored = JSON.parse((await program.ask({ op: 'rackFile' })).file);
    assert.equal(stored.racks.length, 1);
    const rack = stored.racks[0];
    assert.equal(rack.name, 'From the page');
    assert.equal(rack.kind, 'synth');
    assert.equal(rack.slots[1].release, sha);
    assert.equal(rack.slots[1].values['1'], 0.123457);

    // A rack whose second plug-in is not on this computer opens with that slot missing, and saves it
    // with its id, release and name and no values.
    const missing = { kind: 'synth', name: 'With a gap', slots: [rack.slots[0],
        { plugin: 'gone-plugin', release: 'e'.repeat(64), name: 'Gone', bypass: false, values: { 1: 0.5 } }] };
    const { saved } = await program.ask({ op: 'rackStore', rack: missing });
    assert.equal(await call('rackOpen', [saved]), '');
    assert.equal(await call('rackSave', ['', false]), '');
    let file = JSON.parse((await program.ask({ op: 'rackFile' })).file);
    const gap = file.racks.find((r) => r.id === saved);
    assert.deepEqual([gap.slots[1].plugin, gap.slots[1].release, gap.slots[1].name, gap.slots[1].values],
        ['gone-plugin', 'e'.repeat(64), 'Gone', {}]);

    // Deleted by another window: the next save makes a new rack without an error.
    assert.equal((await program.ask({ op: 'rackRemove', saved })).error, '');
    assert.equal(await call('rackSave', ['', false]), '');
    file = JSON.parse((await program.ask({ op: 'rackFile' })).file);
    assert.equal(file.racks.length, 2);
    assert.ok(!file.racks.some((r) => r.id === saved));

    const listed = await call('racksList');
    assert.equal(listed.max, 50);
    assert.equal(listed.racks.length, 2);
    assert.ok(listed.racks.every((r) => !('idem' in r) && r.synced === false));
});

test('an agent message to no known AI is refused; "slotUseRelease" switches a slot to another release in the library', async () => {
    const win2 = await program.ask({ op: 'bridgeWindow' });
    const page2 = await browser.newPage();
    await page2.goto(win2.url);
    const call2 = (name, args = []) => page2.evaluate(async ([root, n, k, a]) => {
        const { getNativeFunction } = await import(root + 'juce/index.js');
        return getNativeFunction(n)(k, ...a);
    }, [win2.root, name, win2.key, args]);
    if (!(await call2('getState')).account.signedIn) assert.ok((await program.ask({ op: 'rackAccount' })).sha);

    assert.deepEqual(await call2('agentSend', ['hi']), { ok: false, code: 'unknown', error: 'That AI is not one orvek can start' });

    const older = await program.ask({ op: 'libraryFile', example: 'toneFilter', manifestId: 'test.versions', version: '1.0.0', name: 'Versions' });
    const newer = await program.ask({ op: 'libraryFile', example: 'toneFilter', manifestId: 'test.versions', version: '1.1.0', name: 'Versions' });
    assert.ok(older.sha && newer.sha, older.error + newer.error);
    assert.equal(await call2('rackAdd', [older.sha]), '');
    const sel = (await call2('getState')).rack.sel;
    assert.equal(await call2('slotUseRelease', [9, newer.sha]), 'That version is not known');
    assert.equal(await call2('slotUseRelease', [sel, older.sha]), '');
    assert.equal(await call2('slotUseRelease', [sel, newer.sha]), '');
    const state = await call2('getState');
    assert.equal(state.rack.slots[sel].sha, newer.sha);
    assert.equal(state.rack.slots[sel].version, '1.1.0');
    assert.equal(await call2('slotUseRelease', [sel, 'f'.repeat(64)]), 'That version is not on this computer');
    await page2.close();
});
