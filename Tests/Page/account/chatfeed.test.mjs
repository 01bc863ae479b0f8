// The chat's credits through the real Bridge and its service relay, signed in to the local service in
// headless Chromium: the balance the service answers becomes the credits line and the estimate, a paused
// account says why, texts for numbers leave the line out, a failed read leaves no line; and a turn of
// the service's AI ends with its cost line while the balance counts the credit it used.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { signedInWindow, nativeCall, until } from './session.mjs';

let browser, program, win, page, home, base;
const errors = [];

let hostRun;
before(async () => {
    hostRun = await signedInWindow('orvek-chatfeed-', { errors });
    ({ home, program, win, browser, page, base } = hostRun);
});
after(() => hostRun?.close());

const setBalance = async (query, body = '') => {
    const r = await fetch(base + '/test/ai-balance' + query, { method: 'POST', body });
    assert.equal(r.status, 204);
};
const requests = async () => (await program.ask({ op: 'serviceRequests', from: 0 })).requests;
// The credits bar of a session, drawn after a forced read of the balance.
const credits = (ctx) => page.evaluate(async (c) => {
    const F = await import(new URL('features/chatfeed/feed.js', location.href).href);
    let el = document.querySelector('#creditsProbe');
    if (!el) { el = document.createElement('div'); el.id = 'creditsProbe'; document.body.append(el); }
    await F.loadAiBalance(true);
    F.paintCredits(el, { id: 'probe', log: [] }, c);
    return [...el.querySelectorAll('p, button')].map((n) => n.textContent);
}, ctx);

test('the balance at the local service becomes the credits line, the estimate and add credits', async () => {
    const cases = [
        ['', '', {}, ['99 credits left.', 'A change is about 1 to 2.', 'add credits']],
        ['?credits=1241', '', { fresh: true, effort: 'thorough', pictures: 1 }, ['1,241 credits left.', 'A new plugin is about 5 to 9.', 'add credits']],
        ['?credits=1241', '', { running: true }, ['1,241 credits left.', 'add credits']],
        ['?on=0&code=ceiling', '', {}, ['orvek AI is paused until tomorrow. Your own AI app still works.', 'add credits']],
        ['', JSON.stringify({ on: true, available: '12', credits: 'lots', estimateBy: { balanced: { change: { low: '1', high: 2 } } } }), {}, ['add credits']],
        ['', '<html>not json</html>', {}, []],
    ];
    for (const [query, body, ctx, want] of cases) {
        await setBalance(query, body);
        assert.deepEqual(await credits(ctx), want, query + body);
    }
    const reads = (await requests()).filter((r) => r.method === 'GET' && r.path === '/api/ai/balance');
    assert.equal(reads.length, cases.length, 'one read per forced load');
    assert.deepEqual(errors, []);
});

test("a turn of the service's AI ends with its cost line, and the balance then counts the credit it used", async () => {
    await setBalance('');
    assert.deepEqual((await credits({}))[0], '99 credits left.');
    const { session } = await program.ask({ op: 'editDraft', roots: [win.root] });
    await page.evaluate(() => {
        window.__built = [];
        window.__JUCE__.backend.addEventListener('build', (p) => window.__built.push(...p.events));
    });
    assert.deepEqual(await nativeCall(page, win, 'buildStart', session, 'orvek', 'a warm tape-style saturator', false, '', null, []), { ok: true, error: '' });
    await until('the turn ends', () => page.evaluate(() => window.__built.some((e) => e.type === 'done')), 40000);
    const ending = await page.evaluate(async () => {
        const F = await import(new URL('features/chatfeed/feed.js', location.href).href);
        const log = window.__built;
        const el = F.chatLine(log.find((e) => e.type === 'done'), log.findIndex((e) => e.type === 'done'), log);
        return [...el.querySelectorAll('p')].map((n) => n.textContent);
    });
    assert.deepEqual(ending, ['Used 1. 98 left.']);
    // The chat reads the balance anew when the turn ends; a read asked meanwhile may get the one before.
    await until('the balance after the turn', async () => (await credits({}))[0] === '98 credits left.', 5000);
    assert.deepEqual(await credits({}), ['98 credits left.', 'A change is about 1 to 2.', 'add credits']);
    assert.deepEqual(errors, []);
});
