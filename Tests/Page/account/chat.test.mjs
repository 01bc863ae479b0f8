// The build chat end to end: the real page in headless Chromium on the real Bridge, signed in to the
// local service and its AI. A message typed into the box goes to the service's AI, its steps, words,
// build and ending come back as the chat's lines, the plug-in plays, and the chat is there again after
// a reload; a fake Claude Code program on this computer builds a new plug-in from the chat; and with
// the service down the turn fails in the chat and the words go back into the box; a turn of another
// window waits the message, and stop cancels that turn at the service with the body "{}".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, chmodSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { signedInWindow, nativeCall, until } from './session.mjs';

let browser, program, win, page, home, draft;
const errors = [];

let hostRun;
before(async () => {
    hostRun = await signedInWindow('orvek-chat-', { errors, window: { effect: true } });
    ({ home, program, win, browser, page } = hostRun);
    ({ session: draft } = await program.ask({ op: 'editDraft', roots: [win.root] }));
    assert.ok(draft);
});
after(() => hostRun?.close());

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

test('a fake Claude Code on this computer: the chat picks it, its run shows each step once and its build plays', async () => {
    // In a place where programs are looked for, so that the picker's quick look finds it.
    mkdirSync(join(home, 'home', '.local', 'bin'), { recursive: true });
    const fake = join(home, 'home', '.local', 'bin', 'claude');
    copyFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../Agents/fixtures/fake-agent.js'), fake);
    chmodSync(fake, 0o755);
    writeFileSync(fake + '.json', JSON.stringify({ version: '2.1.300', signedIn: true, run: { name: 'Chat Agent' } }));
    await page.evaluate(async (root) => (await import(root + 'core/registry.js')).invoke('newWorkspace'), win.root);
    await page.waitForSelector('#chatBox', { timeout: 15000 });
    const registry = async (fn, ...args) => page.evaluate(async ([root, f, a]) => (await import(root + 'core/registry.js')).invoke(f, ...a), [win.root, fn, args]);
    await until('Claude Code offered', async () => {
        await page.locator('#chatWho').dispatchEvent('pointerdown');
        await registry('pickWho', 'claude');
        return (await registry('aiName')) === 'Claude Code';
    }, 20000);
    await page.locator('#chatBox').fill('a drive for the chat');
    await page.locator('#chatBox').press('Enter');
    await until('the run ends with its build', async () => {
        const r = await record();
        return r && r.log.some((l) => l.type === 'loaded') && !r.running && !(await nativeCall(page, win, 'getState'))?.agentRunning;
    }, 90000);
    const { log } = await record();
    const types = log.map((l) => l.type);
    assert.deepEqual(types.slice(0, 2), ['who', 'you']);
    assert.ok(types.includes('tool'), types.join(' '));
    for (let i = 1; i < log.length; i++) assert.ok(!(log[i].type === 'tool' && log[i - 1].type === 'tool' && log[i].text === log[i - 1].text), 'a step twice: ' + log[i].text);
    assert.equal(log.find((l) => l.type === 'loaded').text, 'Chat Agent');
    await until('the slot plays the build', async () => (await nativeCall(page, win, 'getState'))?.plugin?.name === 'Chat Agent', 30000);
    assert.deepEqual(errors, []);
});

test('the service down at send: the turn fails with its line in the chat and the words are back in the box', async () => {
    await openChat();
    await program.ask({ op: 'serviceAnswer', method: 'POST', path: '/api/ai/messages', status: 503, body: '{"error":"down for a moment"}' });
    await page.locator('#chatBox').fill('a brighter top');
    await page.locator('#chatBox').press('Enter');
    await until('the failed line', async () => ((await record())?.log || []).at(-1)?.type === 'failed', 20000);
    const last = (await record()).log.slice(-2).map((l) => [l.type, l.text]);
    assert.deepEqual(last, [['you', 'a brighter top'], ['failed', 'down for a moment']]);
    await until('the words back in the box', async () => (await page.locator('#chatBox').inputValue()) === 'a brighter top', 5000);
    assert.match(await page.locator('#chatFeed').innerText(), /Something went wrong on our side\. Nothing was charged\. Try again\./);
    assert.equal((await record()).running, false);
    assert.deepEqual(errors, []);
});

test('a turn of orvek AI from another window: the hint, the message waits, and stop cancels it at the service with the body "{}"', async () => {
    await openChat();
    const plugin = await page.evaluate(async (root) => (await import(root + 'core/registry.js')).invoke('chatRecord').plugin, win.root);
    assert.ok(plugin);
    const turn = { seq: 90, ver: 90, kind: 'turn', who: 'orvek-ai', text: '', at: Math.floor(Date.now() / 1000), turn: { id: 'job4242', you: 'a darker tone', running: true } };
    await program.ask({ op: 'serviceAnswer', method: 'GET', path: '/api/plugins/' + plugin + '/conversation', status: 200, body: JSON.stringify({ entries: [turn], conversation: { count: 1, last: 90, epoch: 0 } }) });
    await program.ask({ op: 'serviceAnswer', method: 'POST', path: '/api/ai/jobs/job4242/cancel', status: 200, body: '{"ok":true}' });
    await page.evaluate(async ([root, p]) => (await import(root + 'core/registry.js')).invoke('convRead', p, 'newest', ''), [win.root, plugin]);
    const elsewhere = 'orvek AI is working on this plugin in another window. What you type is kept.';
    await until('the hint', async () => (await page.locator('#chatBox').getAttribute('placeholder')) === elsewhere, 10000);
    await page.locator('#chatBox').fill('');
    await page.locator('#chatBox').fill('brighter');
    await page.locator('#chatBox').press('Enter');
    assert.deepEqual(await page.evaluate(async (root) => (await import(root + 'core/registry.js')).invoke('chatRecord').queue, win.root), ['brighter']);
    await page.locator('#chatStop').click();
    const cancels = async () => (await program.ask({ op: 'serviceRequests', from: 0 })).requests.filter((r) => r.method === 'POST' && r.path === '/api/ai/jobs/job4242/cancel');
    await until('the cancel at the service', async () => (await cancels()).length > 0, 10000);
    assert.deepEqual((await cancels()).map((r) => r.body), ['{}']);
    assert.equal(await page.locator('#chatBox').inputValue(), 'brighter');
    assert.deepEqual(errors, []);
});
