// Two windows of one program on one container: a rack change made from one window's page reaches the
// other window's page without a call from it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, nativeCall } from '../account/session.mjs';

let browser, program, home;

before(async () => {
    // The host program signs an account in: it runs in a home folder of its own.
    home = mkdtempSync(join(tmpdir(), 'orvek-windows-home-'));
    process.env.HOME = home;
    delete process.env.XDG_DATA_HOME;
    program = startProgram();
});
after(async () => {
    await browser?.close();
    await program?.close();
    if (home) rmSync(home, { recursive: true, force: true });
});

// The page's own store, kept on the window so that a wait can read its state at once.
const keepStore = (page, win) => page.evaluate(async (root) => { window.__store = await import(root + 'core/store.js'); }, win.root);
// The slot's bypass as the page's own store holds it; null while the store has no such slot.
const bypassSeen = (page, slot) => page.evaluate((k) => {
    const s = window.__store.state?.rack?.slots?.[k];
    return s ? !!s.bypass : null;
}, slot);

test('a rack change from the first window reaches the second window\'s page with no call from it', async () => {
    const { sha, error } = await program.ask({ op: 'rackAccount' });
    assert.ok(sha, error);
    const first = await program.ask({ op: 'bridgeWindow' });
    const second = await program.ask({ op: 'bridgeWindow', root: first.root });
    assert.notEqual(second.root, first.root);
    let page1;
    ({ browser, page: page1 } = await openWindowPage(first));
    const page2 = await (await browser.newContext()).newPage();
    await page2.goto(second.url);
    await page2.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 15000 });

    await keepStore(page1, first);
    await keepStore(page2, second);

    // A load from the first page: the second page's store gets the rack of two.
    assert.equal(await nativeCall(page1, first, 'rackAdd', sha), '');
    await page2.waitForFunction((added) => window.__store.state?.rack?.count === 2 && window.__store.state.rack.slots[1]?.sha === added,
        sha, { timeout: 5000, polling: 50 });
    assert.equal(await bypassSeen(page2, 1), false);

    // From here the second page's state events are kept: the change reaches it as an event, not as
    // the answer to a call of its own.
    const before = await page2.evaluate(() => {
        window.__states = [];
        window.__JUCE__.backend.addEventListener('state', (s) => window.__states.push(s));
        return window.__states.length;
    });
    assert.equal(before, 0);
    assert.equal(await nativeCall(page1, first, 'rackBypass', 1, true), '');
    await page2.waitForFunction(() => window.__states.some((s) => s?.rack?.slots?.[1]?.bypass === true), null, { timeout: 5000, polling: 50 });
    await page2.waitForFunction(() => window.__store.state?.rack?.slots?.[1]?.bypass === true, null, { timeout: 5000, polling: 50 });
    assert.equal(await bypassSeen(page2, 1), true);

    // And back, the other way round.
    assert.equal(await nativeCall(page2, second, 'rackBypass', 1, false), '');
    await page1.waitForFunction(() => window.__store.state?.rack?.slots?.[1]?.bypass === false, null, { timeout: 5000, polling: 50 });
    await page2.context().close();
});
