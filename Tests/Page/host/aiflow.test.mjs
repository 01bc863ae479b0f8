// An AI app's work on the page: notices raised by the core's "aiActivity" events (throttled, never for
// the first answer, words of other kinds and markup as text), the waiting view that gives way to the
// session once "aiOpen" answers, a build that plays there, and the info card's conversation delete.
// The real page host in headless Chromium, with the recorded answers of aiflow.fixture.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { answers, deleted, event, flowModel, flowState, DRAFT, OWN, SESSION } from './aiflow.fixture.mjs';

process.env.ORVEK_PAGE_HOST_DRIVER ||= new URL('../realhost.mjs', import.meta.url).pathname;
const { useBrowser, open, calls, env, SHOTS } = await import('../browser/harness.mjs');
useBrowser();

const shots = SHOTS ? join(SHOTS, 'aiflow') : '';
if (shots) mkdirSync(shots, { recursive: true });

async function flowPage(over = {}) {
    const page = await open({ state: flowState(), model: flowModel(), answers: { ...answers, ...over } });
    await page.evaluate(() => {
        window.__toasts = [];
        new MutationObserver(() => {
            const t = document.querySelector('#toast:not([hidden])');
            const text = t?.querySelector('.toastmsg')?.textContent;
            if (text && window.__toasts[window.__toasts.length - 1]?.text !== text) window.__toasts.push({ text, action: t.querySelector('.toastact')?.textContent || '', markup: !!t.querySelector('.toastmsg *') });
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        // The page's clock, moved on by the tests.
        const real = Date.now;
        window.__skew = 0;
        Date.now = () => real() + window.__skew;
    });
    await until(page, async () => (await import(new URL('features/aiflow/flow.js', location.href).href)).FLOW.byDraft.size > 0);
    return page;
}
// Waits until a check in the page (it may be async) holds.
async function until(page, check, ms = 10000) {
    for (const end = Date.now() + ms; Date.now() < end; await page.waitForTimeout(30)) if (await page.evaluate(check)) return;
    throw new Error('timed out waiting for ' + check);
}
const flow = (page) => page.evaluate(async () => {
    const { FLOW } = await import(new URL('features/aiflow/flow.js', location.href).href);
    return { events: FLOW.events.length, drafts: [...FLOW.byDraft.keys()], states: Object.fromEntries([...FLOW.byDraft].map(([k, d]) => [k, d.state])) };
});
const view = (page) => page.evaluate(async () => { const { V } = await import(new URL('core/nav.js', location.href).href); return { tab: V.tab, session: V.session || null, wait: V.waitDraft || null, plays: V.draftPlays || false }; });
const toasts = (page) => page.evaluate(() => window.__toasts);
const send = (page, events, initial = false) => env.host.emit(page, 'aiActivity', initial ? { events, holds: [], initial: true } : { events, holds: [] });
const skew = (page, ms) => page.evaluate((d) => { window.__skew += d; }, ms);

test('notices: none for the first answer, one for 50 "started" of a draft, a "built" always; other kinds, bad events and markup', async () => {
    const page = await flowPage();
    assert.deepEqual((await flow(page)).drafts, [DRAFT], 'the first answer is taken');
    await send(page, [event('started', { draft: 'initialone1', name: 'Quiet One' })], true);
    assert.deepEqual(await toasts(page), [], 'neither the answer nor an initial event raises a notice');

    for (let i = 0; i < 50; i++) await send(page, [event('started', { again: i > 0 })]);
    await send(page, [event('built')]);
    assert.deepEqual(await toasts(page), [
        { text: 'Claude started Flow Gain', action: 'open', markup: false },
        { text: 'Flow Gain is ready', action: 'open', markup: false },
    ]);
    const before = (await flow(page)).events;

    // Events that are not taken: a bad draft id, no id, an id already held.
    const held = event('note');
    await send(page, [held, { ...held }, event('note', { draft: 'UPPER_case' }), event('note', { draft: 'abc' }), { ...event('note'), id: undefined }, 'text', null, [1]]);
    assert.equal((await flow(page)).events, before + 1);

    // Another draft within 3 s of the last notice: none; 25 s later an instrument draft says where it
    // opens and has no "open"; markup in a name stays text.
    await send(page, [event('started', { draft: 'padsdraft01', name: 'Pads', plugin: '' })]);
    await skew(page, 25000);
    await send(page, [event('started', { draft: 'keysdraft01', name: 'Soft Keys', type: 'instrument', plugin: '' })]);
    await skew(page, 25000);
    await send(page, [event('reworked', { draft: 'padsdraft01', from: 'Pads', to: '<img src=x onerror=alert(1)>', who: 'x'.repeat(41) })]);
    assert.deepEqual((await toasts(page)).slice(2), [
        { text: 'Claude started Soft Keys. This is an instrument. Open it in orvek instrument.', action: '', markup: false },
        { text: 'your AI is turning Pads into <img src=x onerror=alert(1)>', action: 'open', markup: false },
    ]);

    // 300 events at once: the newest 300 kept, the page still answers.
    const burst = Array.from({ length: 300 }, (_, i) => event(i % 3 ? 'building' : 'note', { draft: 'bulkdraft01', text: 'step ' + i }));
    await send(page, burst);
    const after = await flow(page);
    assert.equal(after.events, 300);
    assert.equal(after.states.bulkdraft01, 'building');
    assert.equal((await toasts(page)).length, 4);
    assert.deepEqual(page.errors, []);
});

test('"open" on a notice: the waiting view, then the session once "aiOpen" answers; the window follows the draft', async () => {
    const page = await flowPage({ siteApi: { ok: true, status: 200, data: { events: [event('note', { id: 7, draft: 'newdraft001', plugin: '', name: 'Soft Pad', text: 'planning a <b>soft</b> pad' })] } } });
    await send(page, [event('started', { draft: 'newdraft001', plugin: '', name: 'Soft Pad' }), event('building', { draft: 'newdraft001', plugin: '', name: 'Soft Pad' })]);
    await page.click('#toast .toastact');
    await page.waitForSelector('#aiWaitSide');
    assert.deepEqual(await view(page), { tab: 'aiwait', session: null, wait: 'newdraft001', plays: false });
    assert.equal(await page.textContent('#aiWaitSide h2'), 'Soft Pad appears here');
    assert.equal(await page.textContent('#aiWaitSide p'), 'The moment its first build passes. It plays straight away.');
    await page.waitForFunction(() => document.querySelectorAll('#waitFeed .actline').length === 4);
    const lines = await page.$$eval('#waitFeed .actline', (ls) => ls.map((l) => l.textContent));
    assert.deepEqual(lines, ['Claude: planning a <b>soft</b> pad', 'Claude started Soft Pad', 'building and checking…', ' Claude is working on it now.']);
    assert.equal(await page.getAttribute('#aiWaitPanel .closex', 'title'), 'Close (esc). Your AI carries on');
    assert.equal(await page.textContent('#aiWaitPanel .wshead .quiet'), 'made with Claude');
    if (shots) for (const look of ['light', 'dark']) {
        await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
        await page.screenshot({ path: join(shots, `waiting-${look}.png`) });
    }
    assert.deepEqual((await calls(page, 'aiOpen')).length, 0, 'nothing built: nothing to open');

    // Its first build: the window opens it through aiOpen and the session takes over, once.
    await send(page, [event('built', { draft: 'newdraft001', plugin: 'p_new', name: 'Soft Pad' })]);
    await until(page, async () => (await import(new URL('core/nav.js', location.href).href)).V.tab === 'build');
    assert.deepEqual(await view(page), { tab: 'build', session: SESSION, wait: null, plays: false });
    await send(page, [event('built', { draft: 'newdraft001', plugin: 'p_new', name: 'Soft Pad' })]);
    assert.deepEqual((await calls(page, 'aiOpen')).map((c) => c.args), [['newdraft001', 'p_new']]);
    assert.ok((await calls(page, 'model')).some((c) => c.args[0] === true), 'the rows are read again first');
    const follows = (await calls(page, 'aiFollow')).map((c) => c.args);
    assert.deepEqual(follows[0], ['', '', false]);
    assert.deepEqual(follows.at(-1), ['', 'p_new', false], 'the session follows its plug-in');
    assert.ok(follows.every((f, i) => i === 0 || JSON.stringify(f) !== JSON.stringify(follows[i - 1])), 'reported only when it changed: ' + JSON.stringify(follows));
    assert.deepEqual(page.errors, []);
});

test('a draft that cannot open says why on the waiting view; a preloaded build of it plays there', async () => {
    const page = await flowPage({ aiOpen: { ok: false, code: 'pull', error: '<b>no</b> stored copy yet' } });
    await send(page, [event('built', { name: 'Flow Gain' })]);
    await page.click('#toast .toastact');
    await page.waitForSelector('#aiWaitPanel .acterr:not(:empty)');
    assert.equal(await page.textContent('#aiWaitPanel .acterr'), '<b>no</b> stored copy yet');
    assert.equal(await page.textContent('#aiWaitSide h2'), 'opening Flow Gain');
    assert.equal((await view(page)).tab, 'aiwait');
    assert.ok(await page.isVisible('#aiWaitPanel button:has-text("open")'), 'open again');

    // The core played the newest build of that draft: the plug-in shows in place of the words.
    await env.host.emit(page, 'aiPreloaded', { draft: DRAFT, sha: flowState().plugin.sha, error: '' });
    await page.waitForFunction(() => !document.querySelector('#view-plugin').hidden);
    assert.ok(await page.isHidden('#view-wsempty'));
    assert.equal((await view(page)).plays, flowState().plugin.sha);
    // Escape closes it: the build that played stays, the follow is dropped.
    await page.keyboard.press('Escape');
    await until(page, async () => (await import(new URL('core/nav.js', location.href).href)).V.tab === 'plugin');
    assert.deepEqual((await calls(page, 'sessionLeave')).map((c) => c.args), [[false]]);
    assert.deepEqual((await calls(page, 'aiFollow')).map((c) => c.args).pop(), ['', '', false]);
    assert.deepEqual(page.errors, []);
});

test('the info card deletes the conversation at the service after asking, and says so', async () => {
    const page = await flowPage({ siteApi: deleted });
    await page.click('#nowBtn');
    await page.waitForSelector('#infoCard');
    assert.ok(await page.isVisible('#infoCard .kv:has-text("conversation")'));
    await page.click('#convDelete');
    await page.waitForSelector('.modalbox');
    assert.equal(await page.textContent('.modalbox h2'), 'delete this conversation?');
    assert.equal(await page.textContent('.modalbox .modaltext'), "This deletes this plugin's conversation everywhere. The plugin stays.");
    await page.click('.modalbox button:has-text("delete conversation")');
    await page.waitForFunction(() => window.__toasts.some((t) => t.text === 'conversation deleted'));
    assert.deepEqual((await calls(page, 'siteApi')).map((c) => c.args).filter((a) => a[0] === 'DELETE'), [['DELETE', '/api/plugins/' + OWN + '/conversation', '']]);
    assert.ok((await calls(page, 'syncNow')).length >= 2, 'a sync after the delete');
    assert.deepEqual(page.errors, []);
});
