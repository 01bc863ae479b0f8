// The AI flow and the conversation through the real Bridge and its service relay, signed in to the
// local service in headless Chromium: an AI app's event in the service's feed reaches the page as a
// notice through the account core; the conversation's pages, its epoch moved by a delete elsewhere,
// refusals asked again after 10 minutes, failures after 30 s with what is shown kept, and the
// connector's status in the own-AI sheet.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { openWindowPage, nativeCall, until, startProgramAtHome, signInFromGate } from './session.mjs';
import { answers, deleted } from '../host/aiflow.fixture.mjs';

let browser, program, win, page, home, base;
const errors = [];
const PLUGIN = 'p_conv';

before(async () => {
    ({ home, program } = startProgramAtHome('orvek-aiflow-'));
    ({ base } = await program.ask({ op: 'service' }));
    await program.ask({ op: 'servicePlugins', items: [{ publicId: PLUGIN, handle: 'dev', name: 'Conv Gain', stage: 'draft', type: 'effect' }] });
    win = await program.ask({ op: 'bridgeWindow' });
    ({ browser, page } = await openWindowPage(win, { width: 1100, height: 720 }));
    page.on('pageerror', (e) => errors.push(e.message));
    await signInFromGate(program, page);
    await page.evaluate(() => { const real = Date.now; window.__skew = 0; Date.now = () => real() + window.__skew; });
});
after(async () => {
    await browser?.close();
    await program?.close();
    if (home) rmSync(home, { recursive: true, force: true });
});

const post = async (path, body = '') => {
    const r = await fetch(base + path, { method: 'POST', body });
    assert.ok(r.ok, path + ' ' + r.status);
    return r.status === 204 ? null : r.json();
};
const requests = async () => (await program.ask({ op: 'serviceRequests', from: 0 })).requests;
const skew = (ms) => page.evaluate((d) => { window.__skew += d; }, ms);
const entries = (from, count) => ({ entries: Array.from({ length: count }, (_, i) => ({ client_id: 'c' + (from + i), who: 'person', kind: 'message', text: 'line ' + (from + i) })) });
// The conversation module of the page: what it holds for the plug-in after a read or a follow.
const conv = (what, ...args) => page.evaluate(async ([w, id, a]) => {
    const m = await import(new URL('features/conversation/conversation.js', location.href).href);
    if (w !== 'state') await m[w](id, ...a);
    const c = m.convState(id);
    return { on: c.on, seqs: m.convEntries(id).map((e) => e.seq), texts: m.convEntries(id).map((e) => e.text), more: c.more, epoch: c.epoch, ver: c.ver, error: c.error };
}, [what, PLUGIN, args]);
const convGets = async () => (await requests()).filter((r) => r.method === 'GET' && r.path === `/api/plugins/${PLUGIN}/conversation`);

// The page host's window is the instrument's: an instrument draft opens here.
test('an AI app\'s event in the service\'s feed reaches the page as a notice through the account core', async () => {
    await post('/test/activity-every?seconds=1');
    await until('the first poll', async () => (await requests()).some((r) => r.path === '/api/ai/activity'), 20000);
    await page.evaluate(() => {
        window.__toasts = [];
        new MutationObserver(() => {
            const text = document.querySelector('#toast:not([hidden]) .toastmsg')?.textContent;
            if (text && window.__toasts[window.__toasts.length - 1] !== text) window.__toasts.push(text);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await post('/test/activity', JSON.stringify({ kind: 'started', draft: 'roaddraft01', name: 'Road Gain', who: 'Codex', type: 'instrument', at: Date.now() / 1000 }));
    // A follow brings the feed's next poll forward.
    await until('the notice', async () => {
        await nativeCall(page, win, 'aiFollow', '', 'p_elsewhere', false);
        return (await page.evaluate(() => window.__toasts)).includes('Codex started Road Gain');
    }, 20000);
    await nativeCall(page, win, 'aiFollow', '', '', false);
    // The activity list of that draft, through the relay's draft filter.
    const list = await page.evaluate(async () => {
        const m = await import(new URL('features/aiflow/flow.js', location.href).href);
        return (await m.loadList('roaddraft01')).map((e) => e.name);
    });
    assert.deepEqual(list, ['Road Gain']);
    assert.ok((await requests()).some((r) => r.path === '/api/ai/activity' && r.params.draft === 'roaddraft01'));
});

test('the conversation: the newest page, older pages, since the last version, a delete elsewhere and one here', async () => {
    for (const at of [1, 51]) await post('/test/conversation?plugin=' + PLUGIN, JSON.stringify(entries(at, 50)));
    let c = await conv('convRead', 'newest', '');
    assert.equal(c.on, true);
    assert.deepEqual([c.seqs.length, c.seqs[0], c.seqs.at(-1), c.more, c.epoch], [50, 51, 100, true, 0]);
    c = await conv('convRead', 'older', '');
    assert.deepEqual([c.seqs.length, c.seqs[0], c.more], [100, 1, false]);
    await post('/test/conversation?plugin=' + PLUGIN, JSON.stringify(entries(101, 2)));
    c = await conv('convRead', 'since', '');
    assert.deepEqual([c.seqs.length, c.seqs.at(-1)], [102, 102]);
    assert.equal((await convGets()).at(-1).params.since, String(c.ver - 2));

    // Deleted on the website: the next read sees another epoch, drops everything and reads the newest.
    await post('/test/conversation-delete?plugin=' + PLUGIN);
    await post('/test/conversation?plugin=' + PLUGIN, JSON.stringify(entries(500, 1)));
    await skew(1500);
    c = await conv('convRead', 'since', '');
    assert.deepEqual([c.seqs, c.epoch], [[103], 1]);
    const cleared = await page.evaluate(async (id) => (await import(new URL('features/conversation/conversation.js', location.href).href)).convClearedAt(id), PLUGIN);
    assert.ok(cleared > 0, 'the clear time is kept');

    // Deleted here: everything goes at once and the epoch held moves with the service's.
    c = await conv('convDelete');
    assert.deepEqual([c.seqs, c.epoch], [[], 2]);
    await skew(1500);
    c = await conv('convRead', 'newest', '');
    assert.deepEqual([c.seqs, c.epoch, c.on], [[], 2, true]);
    assert.deepEqual(errors, []);
});

test('refused reads are asked again after 10 minutes, failed ones after 30 s, and what is shown stays', async () => {
    await post('/test/conversation?plugin=' + PLUGIN, JSON.stringify(entries(600, 3)));
    await skew(1500);
    let c = await conv('convRead', 'newest', '');
    assert.deepEqual(c.texts, ['line 600', 'line 601', 'line 602']);

    // The service fails mid-way (500): the lines stay; asked again once 30 s passed, not before.
    await post('/test/conversation-refuse?status=500');
    await skew(1500);
    c = await conv('convRead', 'since', '');
    assert.deepEqual([c.on, c.texts.length], [true, 3]);
    let gets = (await convGets()).length;
    await skew(20000);
    await conv('convFollow', '');
    assert.equal((await convGets()).length, gets, 'not within 30 s');
    await post('/test/conversation-refuse?status=0');
    await skew(11000);
    c = await conv('convFollow', '');
    await until('the read again', async () => (await convGets()).length === gets + 1);
    c = await conv('state');
    assert.deepEqual([c.on, c.texts.length, c.error], [true, 3, '']);

    // A service without the route (404) or a refusal (400): off, asked again after 10 minutes only.
    for (const status of [404, 400]) {
        await post('/test/conversation-refuse?status=' + status);
        await skew(1500);
        c = await conv('convRead', 'newest', '');
        assert.deepEqual([c.on, c.texts.length], [false, 3], status + ': off, the lines kept');
        gets = (await convGets()).length;
        await skew(9 * 60000);
        await conv('convFollow', '');
        assert.equal((await convGets()).length, gets, status + ': not within 10 minutes');
        await post('/test/conversation-refuse?status=0');
        await skew(61000);
        await conv('convFollow', '');
        await until('asked again', async () => (await conv('state')).on === true);
    }
    assert.deepEqual(errors, []);
});

test('the own-AI sheet shows the connector\'s status', async () => {
    await post('/test/connector?apps=Claude,Codex');
    await page.evaluate(async () => (await import(new URL('features/aiflow/flow.js', location.href).href)).ownAiSheet());
    await page.waitForFunction(() => document.querySelector('#ownAiStatus')?.textContent === 'connected to Claude and Codex');
    assert.equal(await page.getAttribute('#ownAiConnect', 'class'), 'btn text');
    const steps = await page.$$eval('.ownai ol li', (ls) => ls.map((l) => l.textContent));
    assert.deepEqual(steps.slice(1), ['Ask it for a plugin, in its app, like any chat.', 'It shows up in my plugins here.']);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.ownai', { state: 'detached' });
    assert.ok((await requests()).some((r) => r.path === '/api/connector/status'));
});

// Each recorded answer of aiflow.fixture.mjs against the real Bridge: the same keys with the same types.
const shape = (v) => (v && typeof v === 'object' && !Array.isArray(v)
    ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k] && typeof v[k] === 'object' && !Array.isArray(v[k]) ? shape(v[k]) : Array.isArray(v[k]) ? 'array' : typeof v[k]]))
    : typeof v);
test('the recorded answers have the real Bridge\'s keys and types', async () => {
    const call = (name, ...args) => nativeCall(page, win, name, ...args);
    assert.deepEqual(shape(await call('aiActivity')), shape(answers.aiActivity));
    assert.deepEqual(shape(await call('aiFollow', '', '', false)), shape(answers.aiFollow));
    const list = await call('siteApi', 'GET', '/api/ai/activity?draft=roaddraft01', '');
    assert.deepEqual(shape(list), shape(answers.siteApi));
    await post('/test/conversation?plugin=' + PLUGIN, JSON.stringify(entries(900, 1)));
    assert.deepEqual(shape(await call('siteApi', 'DELETE', `/api/plugins/${PLUGIN}/conversation`, '')), shape(deleted));
});

test('a page with a doubled seq keeps one line for it, the newer version; markup stays text', async () => {
    const body = { entries: [
        { seq: 5, ver: 1, kind: 'message', who: 'person', text: 'first' },
        { seq: 5, ver: 2, kind: 'message', who: 'person', text: '<b>second</b>' },
        { seq: 6, ver: 3, kind: 'reply', who: 'own-ai:Codex', text: 'third' },
        { seq: 'x', ver: 4, text: 'no seq' },
    ], more: false, conversation: { count: 2, last: 3, epoch: 3 } };
    await program.ask({ op: 'serviceAnswer', method: 'GET', path: `/api/plugins/${PLUGIN}/conversation`, status: 200, body: JSON.stringify(body) });
    await skew(1500);
    const c = await conv('convRead', 'newest', '');
    assert.deepEqual([c.seqs, c.texts, c.epoch], [[5, 6], ['<b>second</b>', 'third'], 3]);
    assert.deepEqual(errors, []);
});
