// The build chat end to end: the real page in headless Chromium on the real Bridge, signed in to the
// local service and its AI. A message typed into the box goes to the service's AI, its steps, words,
// build and ending come back as the chat's lines, the plug-in plays, and the chat is there again after
// a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { openWindowPage, startProgramAtHome, signInFromGate, nativeCall, until } from './session.mjs';

let browser, program, win, page, home, draft;
const errors = [];

before(async () => {
    ({ home, program } = startProgramAtHome('orvek-chat-'));
    await program.ask({ op: 'service' });
    win = await program.ask({ op: 'bridgeWindow', effect: true });
    ({ browser, page } = await openWindowPage(win, { width: 1100, height: 720 }));
    page.on('pageerror', (e) => errors.push(e.message));
    await signInFromGate(program, page);
    ({ session: draft } = await program.ask({ op: 'editDraft', roots: [win.root] }));
    assert.ok(draft);
});
after(async () => {
    await browser?.close();
    await program?.close();
    if (home) rmSync(home, { recursive: true, force: true });
});

const openChat = async () => {
    await page.evaluate(async ([root, id]) => (await import(root + 'core/registry.js')).invoke('resumeSession', id), [win.root, draft]);
    await page.waitForSelector('#chatBox', { timeout: 15000 });
};
const record = () => page.evaluate(async (root) => {
    const r = (await import(root + 'core/registry.js')).invoke('chatRecord');
    return r && { log: r.log.map((l) => ({ type: l.type, text: l.text, cid: l.cid })), running: r.running };
}, win.root);

test('a message to the service\'s AI: its steps, words and build as chat lines, the plug-in plays, and the chat comes back after a reload', async () => {
    const before = (await nativeCall(page, win, 'getState'))?.rack?.slots?.[0]?.sha;
    await openChat();
    await page.locator('#chatBox').fill('a warm tape-style saturator');
    await page.locator('#chatBox').press('Enter');
    await until('the turn ends in the chat', async () => { const r = await record(); return r && r.log.some((l) => l.type === 'done') && r.log.some((l) => l.type === 'loaded') && !r.running; }, 40000);
    const { log } = await record();
    const types = log.map((l) => l.type);
    assert.equal(types[0], 'you');
    assert.equal(log[0].text, 'a warm tape-style saturator');
    for (const type of ['tool', 'text', 'loaded']) assert.ok(types.includes(type), types.join(' '));
    assert.equal(types.filter((t) => t === 'loaded').length, 1);
    assert.ok(types.indexOf('loaded') > types.indexOf('tool'));
    assert.equal(new Set(log.map((l) => l.cid)).size, log.length, 'no line twice');
    await until('the feed shows the build and its cost', async () => {
        const shown = await page.locator('#chatFeed').innerText();
        return /is ready: try it on the left/.test(shown) && /Used 1\. 98 left\./.test(shown);
    }, 10000);
    assert.notEqual((await nativeCall(page, win, 'getState'))?.rack?.slots?.[0]?.sha, before, 'the new build plays');

    // The log was saved with the session: the page loaded again shows the same lines.
    await page.waitForTimeout(600);
    await page.goto(win.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 15000 });
    await openChat();
    await until('the chat back', async () => ((await record())?.log || []).some((l) => l.type === 'done'), 10000);
    assert.deepEqual((await record()).log.map((l) => l.cid), log.map((l) => l.cid));
    assert.deepEqual(errors, []);
});
