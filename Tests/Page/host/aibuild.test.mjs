// A server AI build started from the page: the real page in headless Chromium, the real page host with
// two windows on two effect containers of one program that edit the same draft, signed in to the local
// service and its AI. The page hears the AI's lines as "build" events, then one "loaded" event after
// the state; both windows play the new version and the meter moves with it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { openWindowPage, nativeCall, until, startProgramAtHome } from '../account/session.mjs';

let program, home, one, two, draft;

before(async () => {
    ({ program, home } = startProgramAtHome('orvek-aibuild-'));
    await program.ask({ op: 'service' });
    const windows = [await program.ask({ op: 'bridgeWindow', effect: true }), await program.ask({ op: 'bridgeWindow', effect: true })];
    [one, two] = await Promise.all(windows.map(async (win) => ({ win, ...(await openWindowPage(win, { width: 1100, height: 720 })) })));
    await one.page.click('#signinGate button:has-text("sign in")');
    await one.page.waitForSelector('#signinGate .gatecode', { timeout: 20000 });
    assert.equal((await program.ask({ op: 'approve' })).done, true);
    for (const w of [one, two]) await w.page.waitForSelector('#signinGate', { state: 'detached', timeout: 20000 });
    ({ session: draft } = await program.ask({ op: 'editDraft', roots: windows.map((w) => w.root) }));
    assert.ok(draft);
    for (const { page } of [one, two]) await page.evaluate(() => {
        window.__heard = [];
        for (const name of ['state', 'build']) window.__JUCE__.backend.addEventListener(name, (payload) => window.__heard.push({ name, payload }));
    });
});
after(async () => {
    for (const w of [one, two]) await w?.browser?.close();
    await program?.close();
    if (home) rmSync(home, { recursive: true, force: true });
});

const heard = (w) => w.page.evaluate(() => window.__heard);
const buildEvents = (list) => list.filter((e) => e.name === 'build').flatMap((e) => e.payload.events.map((b) => ({ ...b, session: e.payload.id })));
const slotOf = async (w) => (await nativeCall(w.page, w.win, 'getState'))?.rack?.slots?.[0] || {};

test('buildStart: the AI\'s lines reach the page, then the new version plays in both windows of the draft', async () => {
    const before = await slotOf(one);
    const answer = await nativeCall(one.page, one.win, 'buildStart', draft, 'orvek', 'a warm drive for vocals', false, '', null, []);
    assert.deepEqual(answer, { ok: true, error: '' });
    await until('the loaded event in both windows', async () => {
        const [a, b] = await Promise.all([heard(one), heard(two)]);
        const over = (list) => buildEvents(list).some((e) => e.type === 'loaded') && buildEvents(list).some((e) => e.type === 'done');
        return over(a) && over(b);
    }, 40000);

    for (const w of [one, two]) {
        const list = await heard(w);
        const events = buildEvents(list);
        assert.ok(events.every((e) => e.session === draft));
        const types = events.map((e) => e.type);
        const at = types.indexOf('loaded');
        // The job's "done" may come in the tick after its version.
        for (const type of ['tool', 'text']) assert.ok(types.indexOf(type) >= 0 && types.indexOf(type) < at, types.join(' '));
        assert.equal(types.filter((t) => t === 'loaded').length, 1, 'one load');
        const text = events.filter((e) => e.type === 'text').map((e) => e.text).join('');
        assert.match(text, /a warm drive: the input goes through a soft clipper/);
        const loaded = events[at];
        assert.deepEqual(Object.keys(loaded).filter((k) => k !== 'session'), ['type', 'via', 'text', 'sha', 'kind', 'error', 'hasUi', 'params', 'active']);
        assert.deepEqual({ ...loaded, sha: undefined, session: undefined },
            { type: 'loaded', via: 'orvek', text: 'A Warm Drive For', sha: undefined, kind: 'effect', error: '', hasUi: false, params: ['Drive', 'Tone', 'Output'], active: true, session: undefined });
        assert.match(loaded.sha, /^[0-9a-f]{64}$/);
        // The state went out before the event that says so.
        const loadedIndex = list.findIndex((e) => e.name === 'build' && e.payload.events.some((b) => b.type === 'loaded'));
        assert.equal(list[loadedIndex - 1]?.name, 'state');
        assert.equal((await slotOf(w)).sha, loaded.sha);
    }
    assert.notEqual(before.sha, (await slotOf(one)).sha);

    // The slot plays it: the meter moves with the sine through the new drive.
    const level = await one.page.evaluate(() => new Promise((resolve) => {
        let loudest = -200;
        window.__JUCE__.backend.addEventListener('meters', (m) => { loudest = Math.max(loudest, m.loudOut?.momentary ?? -200); });
        setTimeout(() => resolve(loudest), 1500);
    }));
    assert.ok(level > -40, `the output's momentary loudness ${level}`);
});
