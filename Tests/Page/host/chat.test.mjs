// The build chat in Chromium against the real page host, its native answers and its "build" and
// "agent" streams the recorded ones (fixtures/chat.json): a turn of orvek AI, up next and stop,
// refusals and a message the server holds, a turn of another window, a program's run, and the words
// kept over a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { baseState, account } from '../states.mjs';

process.env.ORVEK_PAGE_HOST_DRIVER ||= new URL('../realhost.mjs', import.meta.url).pathname;
const { useBrowser, open, calls, settled, env, storedItem } = await import('../browser/harness.mjs');
const FIX = JSON.parse(readFileSync(new URL('../fixtures/chat.json', import.meta.url), 'utf8'));
const ans = (name) => structuredClone(FIX.calls[name]);
const stream = (name) => structuredClone(FIX.streams[name]);

useBrowser();

const ID = ans('sessionOpen').id;
const SHOT = process.env.ORVEK_CHAT_SHOTS || '';
// Both looks of what shows, when asked for.
async function shot(page, name) {
    if (!SHOT) return;
    for (const look of ['light', 'dark']) {
        await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
        await page.waitForTimeout(400);
        await page.screenshot({ path: `${SHOT}/chat-${name}-${look}.png` });
    }
}
const RUNNING = 'A message is still running. Wait for it, or stop it.';
const kept = (key) => 'kyt.@' + account.tag + '.' + key + ':' + ID;
const model = (over = {}) => ({ v: 1, mode: 'sync', plugins: [], local: { sessions: [{ id: ID, title: 'Warm Pad', kind: 'new', plugin: '', changes: false, onAccount: false, everPublished: false, convLast: '' }], running: 0, max: 2 }, ...over });
const answers = (over = {}) => ({ sessionOpen: ans('sessionOpen'), buildStart: ans('buildStarted'), buildSaveLog: true, agentTools: ans('agentTools'), agentModels: ans('agentModels'), ...over });

async function opened(config, options) {
    const page = await open({ state: baseState(), model: model(), ...config, answers: answers(config.answers) }, options);
    await page.evaluate(async (id) => (await import('./core/registry.js')).invoke('resumeSession', id), ID);
    await page.waitForSelector('#chatBox');
    return page;
}
const chat = (page) => page.evaluate(async () => {
    const r = (await import('./core/registry.js')).invoke('chatRecord');
    return { log: r.log, queue: r.queue, running: r.running, held: r.heldByServer };
});
const lines = async (page) => (await chat(page)).log.filter((l) => l.type !== 'cost').map((l) => [l.type, l.text ?? l.code ?? l.who]);
const box = (page) => page.locator('#chatBox').inputValue();
const say = (page) => page.locator('#chatSay > span').innerText();
const build = (page, events, id = ID) => env.host.emit(page, 'build', { id, events });
const agent = (page, payload) => env.host.emit(page, 'agent', { session: ID, ...payload });
async function send(page, text) { await page.locator('#chatBox').fill(text); await page.locator('#chatBox').press('Enter'); }
async function until(page, check, what) {
    for (let i = 0; i < 300; i++) { if (await check()) return; await page.waitForTimeout(20); }
    throw new Error('never: ' + what);
}

test('a message to orvek AI: its line, the steps, words, build and end, once each; empty text and bad events send and add nothing', async () => {
    const page = await opened({});
    for (const empty of ['', '   \n  ']) await send(page, empty);
    await send(page, 'a warm tape-style saturator');
    await settled(page, 'buildStart', 1);
    assert.deepEqual((await calls(page, 'buildStart')).map((c) => c.args), [[ID, 'orvek', 'a warm tape-style saturator', true, '', null, []]], 'one start, never an empty one');
    assert.equal(await box(page), '');
    assert.equal(await page.locator('#chatBox').getAttribute('placeholder'), 'orvek AI is working. Write the next message: it is sent when this turn ends');

    const turn = stream('turn');
    await build(page, turn.slice(0, 3));
    await build(page, turn.slice(3));
    // Repeated and out-of-order sequence numbers, unknown types, malformed events and other sessions.
    await build(page, [turn[2], turn[0], { type: 'explode', seq: 40 }, null, 'text', [], { type: 'tool', seq: 2, text: 'again' }]);
    await build(page, [{ type: 'text', seq: 1, text: 'not mine' }], '../../etc/passwd');
    await build(page, [{ type: 'text', seq: 1, text: 'another session' }], 'zzzzzzzzzzzz');
    const log = (await chat(page)).log;
    assert.deepEqual(await lines(page), [
        ['you', 'a warm tape-style saturator'], ['tool', 'writing the engine'], ['tool', 'build passed'],
        ['text', 'A warm tape-style saturator: the input goes through a soft clipper.'], ['loaded', 'Warm Tape'], ['done', '']]);
    assert.deepEqual(log.filter((l) => l.seq).map((l) => l.seq), [1, 2, 3, 4, 5, 6]);
    assert.equal((await chat(page)).running, false);
    assert.equal(new Set(log.map((l) => l.cid)).size, log.length, 'one id a line');
    assert.ok(log.every((l) => /^c[0-9a-z]+$/.test(l.cid) && l.cid.length >= 12 && Number.isFinite(l.at)));
    assert.equal(await page.locator('#chatBox').getAttribute('placeholder'), 'What do you want to change?');
    await shot(page, 'turn');

    // Saved at once when it started, and again after the turn: the newest log, with the title.
    const mine = (list) => list.filter((c) => c.args[0] === ID);
    await settled(page, 'buildSaveLog', 2, (list) => mine(list).some((c) => JSON.parse(c.args[1]).length === log.length));
    const saved = mine(await calls(page, 'buildSaveLog')).at(-1).args;
    assert.equal(saved[0], ID);
    assert.equal(saved[2], 'Warm Pad');
    assert.deepEqual(JSON.parse(saved[1]).map((l) => l.cid), log.map((l) => l.cid));
    assert.deepEqual(page.errors, []);
    await page.close();
});

test('while a turn runs five messages wait and the sixth stays in the box; stop puts them back into the box and sends nothing', async () => {
    const page = await opened({});
    await build(page, [{ type: 'tool', seq: 1, via: 'orvek', stage: 'engine', text: 'writing the engine' }]);
    await page.waitForSelector('#chatStop');
    for (let i = 1; i <= 6; i++) await send(page, 'message ' + i);
    assert.deepEqual((await chat(page)).queue, ['message 1', 'message 2', 'message 3', 'message 4', 'message 5']);
    assert.equal(await box(page), 'message 6');
    assert.equal(await say(page), 'Five messages are already waiting. Let the AI catch up first.');
    assert.deepEqual(await page.locator('#chatNext li .chatqtext').allInnerTexts(), ['message 1', 'message 2', 'message 3', 'message 4', 'message 5']);
    assert.deepEqual(JSON.parse(await storedItem(page, kept('upnext'))), { q: ['message 1', 'message 2', 'message 3', 'message 4', 'message 5'] });
    assert.equal(await page.locator('#chatSend').innerText(), 'queue');
    await shot(page, 'upnext');

    await page.locator('#chatNext li').nth(4).locator('button').click();
    await page.locator('#chatBox').fill('');
    await page.locator('#chatStop').click();
    assert.equal(await box(page), 'message 1\n\nmessage 2\n\nmessage 3\n\nmessage 4');
    assert.deepEqual((await chat(page)).queue, []);
    await settled(page, 'buildCancel', 1);
    assert.deepEqual((await calls(page, 'buildCancel')).map((c) => c.args), [[ID]]);
    await build(page, [{ type: 'done', seq: 2, via: 'orvek', text: '', outcome: 'cancelled' }]);
    await page.waitForTimeout(300);
    assert.deepEqual(await calls(page, 'buildStart'), [], 'nothing goes by itself after a stop');
    assert.equal(await storedItem(page, kept('upnext')), null);
    await page.close();
});

test('a refusal puts the words back with its action; "running_free" holds the message until the other turn is seen to end', async () => {
    const poor = await opened({ answers: { buildStart: ans('buildRefusedCredits') } });
    await send(poor, 'a warm tape-style saturator');
    await settled(poor, 'buildStart', 1);
    await until(poor, async () => (await box(poor)) === 'a warm tape-style saturator', 'the words back in the box');
    assert.equal(await say(poor), 'Not enough credits for a message. Add credits, or build free with your own AI app.');
    assert.deepEqual(await poor.locator('#chatSay button').allInnerTexts(), ['add credits']);
    assert.deepEqual(await lines(poor), [], 'the refused line goes');
    await shot(poor, 'credits');
    await poor.close();

    const page = await opened({ answers: { buildStart: ans('buildRefusedHold') } });
    await send(page, 'make it warmer');
    await settled(page, 'buildStart', 1);
    await until(page, async () => (await chat(page)).held, 'held');
    assert.equal(await box(page), '');
    assert.deepEqual((await chat(page)).queue, ['make it warmer']);
    assert.equal(await say(page), 'Another message of yours is still running.');
    assert.deepEqual(JSON.parse(await storedItem(page, kept('upnext'))), { q: ['make it warmer'], held: true, words: 'Another message of yours is still running.', code: '' });
    await page.waitForTimeout(2500);
    assert.equal((await calls(page, 'buildStart')).length, 1, 'never posted again on a timer');
    // The other turn runs and ends: the message goes once (and is held again by this recorded answer).
    await build(page, [{ type: 'tool', seq: 1, via: 'orvek', text: 'the other turn' }]);
    await build(page, [{ type: 'done', seq: 2, via: 'orvek', text: '', outcome: 'built' }]);
    await settled(page, 'buildStart', 2);
    await until(page, async () => (await chat(page)).held, 'held again');
    // This time it ends refused: back in the box, not sent.
    await build(page, [{ type: 'tool', seq: 3, via: 'orvek', text: 'the other turn' }]);
    await build(page, [{ type: 'failed', seq: 4, via: 'orvek', text: 'refused', code: 'refused', outcome: 'refused' }]);
    await until(page, async () => (await box(page)) === 'make it warmer', 'back in the box');
    await page.waitForTimeout(300);
    assert.equal((await calls(page, 'buildStart')).length, 2);
    assert.equal((await chat(page)).held, false);
    await page.close();

    // Not released within 10 minutes: back in the box with the running line.
    const late = await opened({ answers: { buildStart: ans('buildRefusedHold') } }, { clock: true });
    await send(late, 'make it warmer');
    await until(late, async () => (await chat(late)).held, 'held');
    await late.clock.fastForward(600000 + 4000);
    await until(late, async () => (await box(late)) === 'make it warmer', 'back in the box after 10 minutes');
    assert.equal(await say(late), RUNNING);
    assert.equal((await calls(late, 'buildStart')).length, 1);
    await late.close();
});

test('a turn of orvek AI in another window gives the hint and queues; stop cancels it at the service with "{}"', async () => {
    const turn = { seq: 1, ver: 1, kind: 'turn', who: 'orvek-ai', text: '', at: 1766160000, turn: { id: 'job4242', you: 'make it warm', running: true } };
    const conversation = { ok: true, status: 200, data: { entries: [turn], conversation: { count: 1, last: 1, epoch: 0 } } };
    const page = await opened({ answers: { sessionOpen: { ...ans('sessionOpen'), plugin: 'p_warm01' }, siteApi: conversation } });
    const elsewhere = 'orvek AI is working on this plugin in another window. What you type is kept.';
    await until(page, async () => (await page.locator('#chatBox').getAttribute('placeholder')) === elsewhere, 'the hint');
    await send(page, 'brighter');
    assert.deepEqual((await chat(page)).queue, ['brighter']);
    await page.locator('#chatStop').click();
    await until(page, async () => (await calls(page, 'siteApi')).some((c) => c.args[0] === 'POST'), 'the cancel');
    assert.deepEqual((await calls(page, 'siteApi')).filter((c) => c.args[0] === 'POST').map((c) => c.args), [['POST', '/api/ai/jobs/job4242/cancel', '{}']]);
    assert.equal(await box(page), 'brighter');
    assert.deepEqual(await calls(page, 'buildStart'), []);
    assert.deepEqual(await calls(page, 'buildCancel'), []);
    await page.close();
});

test('a run of Claude Code: its line, equal steps once, the build, how it ended; unknown tools and long paths; a refusal in its words', async () => {
    // Nothing started yet: the remembered choice builds.
    const st = baseState({ settings: { ...baseState().settings, ai: 'claude' } });
    const fresh = { ...ans('sessionOpen'), hasSession: false };
    const page = await opened({ state: st, answers: { sessionOpen: fresh, agentSend: ans('agentSend') } });
    await until(page, () => page.evaluate(() => document.querySelector('#chatModel')?.textContent === 'Sonnet'), 'the model');
    await send(page, 'a warm tape-style saturator');
    await settled(page, 'agentSend', 1);
    assert.deepEqual((await calls(page, 'agentSend')).map((c) => c.args), [[ID, 'claude', 'sonnet', 'balanced', 'a warm tape-style saturator', '', '', null, []]]);
    assert.deepEqual(await calls(page, 'buildStart'), []);
    await agent(page, { events: stream('agentRun') });
    await agent(page, { events: [{ type: 'tool', tool: 'rm_rf', path: '/' }, { type: 'tool', tool: 'read_file', path: 'p'.repeat(500) }, { type: 'tool' }, null] });
    await env.host.emit(page, 'agent', { session: 'zzzzzzzzzzzz', events: [{ type: 'text', text: 'not this one' }] });
    await agent(page, { events: [{ type: 'failed', code: 'killed', detail: 'The program was ended.' }], finished: true });
    assert.deepEqual(await lines(page), [
        ['who', 'claude'], ['you', 'a warm tape-style saturator'], ['text', 'Starting on a saturator.'], ['tool', 'writing dsp.cpp…'],
        ['loaded', 'Warm Tape'], ['tool', 'reading ' + 'p'.repeat(80) + '…'], ['agentend', 'killed']]);
    const log = (await chat(page)).log;
    assert.deepEqual(log.find((l) => l.type === 'loaded').status, { stage: 'engine', summary: 'A soft clipper with a tone control.', changes: ['drive knob'], look: '' });
    assert.equal(log.at(-1).detail, 'The program was ended.');
    assert.equal((await chat(page)).running, false);
    await page.close();

    const busy = await opened({ state: st, answers: { sessionOpen: fresh, agentSend: ans('agentBusy') } });
    await send(busy, 'a warm tape-style saturator');
    await settled(busy, 'agentSend', 1);
    await until(busy, async () => (await box(busy)) === 'a warm tape-style saturator', 'the words back in the box');
    assert.equal(await say(busy), 'Two AIs are already working on this computer. Wait for one to finish.');
    assert.deepEqual(await lines(busy), [], 'the refused line and its who line go');
    await busy.close();

    // Signed out of the program: its problem above the box, send disabled until it is fixed.
    const tools = ans('agentTools');
    tools.tools[0] = { ...tools.tools[0], signedIn: false, hint: 'Open a terminal, type claude and sign in. Then open this again.' };
    const out = await opened({ state: st, answers: { sessionOpen: fresh, agentTools: tools } });
    await out.waitForSelector('#chatProblem');
    assert.deepEqual(await out.locator('#chatProblem p').allInnerTexts(), ['Claude Code is not signed in.', 'Open a terminal, type claude and sign in. Then open this again.']);
    assert.equal(await out.locator('#chatSend').isDisabled(), true);
    await shot(out, 'problem');
    await out.locator('#chatProblem button', { hasText: 'check again' }).click();
    await settled(out, 'agentTools', 2);
    assert.deepEqual((await calls(out, 'agentTools')).map((c) => c.args), [[true], [true]]);
    await out.locator('#chatBox').fill('kept while it waits');
    await out.locator('#chatBox').press('Enter');
    assert.deepEqual(await calls(out, 'agentSend'), []);
    assert.equal(await box(out), 'kept while it waits');
    await out.close();
    // The closing page keeps its typed words natively on its way out: let that land before the next test sets its own.
    await new Promise((r) => setTimeout(r, 500));
});

test('typed words are kept for the next opening; a turn cut short by a quit shows its divider and its kept message goes once', async () => {
    const page = await opened({ answers: { sessionOpen: { ...ans('sessionOpen'), interrupted: true, log: [{ type: 'you', text: 'make it warm' }] } } },
        { storage: { [kept('unsent')]: JSON.stringify('half a thought'), [kept('upnext')]: JSON.stringify({ q: ['a brighter top'], held: true, words: RUNNING, code: '' }) } });
    assert.equal(await box(page), 'half a thought');
    assert.deepEqual((await lines(page)).slice(0, 2), [['you', 'make it warm'], ['divider', 'interrupted: the plugin was closed while the AI was working']]);
    // A kept hold counts as seen busy: the first quiet moment sends it, once.
    await settled(page, 'buildStart', 1);
    await page.waitForTimeout(2500);
    assert.deepEqual((await calls(page, 'buildStart')).map((c) => c.args[2]), ['a brighter top']);
    assert.deepEqual((await chat(page)).queue, []);
    // Kept 400 ms after typing, and at once when the page goes.
    await page.locator('#chatBox').fill('new words');
    await until(page, async () => (await storedItem(page, kept('unsent'))) === JSON.stringify('new words'), 'kept after typing');
    await page.locator('#chatBox').fill('new words, not sent');
    await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
    assert.equal(await storedItem(page, kept('unsent')), JSON.stringify('new words, not sent'));
    // Words handed over (fine-tune's "fix it") join what is typed, and are not sent.
    await page.evaluate(async () => (await import('./core/registry.js')).invoke('handOver', { kind: 'part', text: 'Make the title a real element.' }));
    await until(page, async () => (await box(page)) === 'new words, not sent\n\nMake the title a real element.', 'the words handed over');
    assert.equal((await calls(page, 'buildStart')).length, 1);
    await page.close();
});
