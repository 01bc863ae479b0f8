// "in progress" in my plugins, the quick menu's drafts and "fix it", in Chromium against the real page
// host with recorded native answers: one row per draft, the pull of the account's drafts with its
// waits (the page clock faked), the sync words from "sync" events, "↳ changes" and the placed note.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { baseState, shaOf } from '../states.mjs';

process.env.ORVEK_PAGE_HOST_DRIVER ||= new URL('../realhost.mjs', import.meta.url).pathname;
const { useBrowser, open, calls, settled, env } = await import('../browser/harness.mjs');
const FIX = JSON.parse(readFileSync(new URL('../fixtures/workspace.json', import.meta.url), 'utf8'));
const ans = (name) => structuredClone(FIX.calls[name].answer);

useBrowser();

const model = (local = {}, over = {}) => ({ v: 1, mode: 'sync', plugins: [], local: { sessions: [], sync: {}, remote: [], running: 0, max: 2, ...local }, ...over });
const session = (id, over = {}) => ({ id, kind: 'new', title: 'Warm Pad', plugin: '', changes: false, running: false, hasPlugin: true, onAccount: true, created: 1700000000, updated: 1700000000, ...over });
const remote = (over = {}) => ({ id: 7, plugin: 'p_night01', publicId: 'p_night01', name: 'Night Choir', title: 'Night Choir', type: 'effect', rev: 5, snapshotBytes: 20480, snapshotAt: 1700000000, device: 'studio', ...over });
const goHome = async (page) => { await page.click('#brandBtn'); await page.waitForSelector('#view-library:not([hidden]) #libSearch'); };
const pullOf = (page, id) => page.evaluate(async (d) => {
    const { pullView } = await import(new URL('features/lists/progress.js', location.href).href);
    const f = pullView().fails.get(d);
    return { now: pullView().now, count: f ? f.count : 0, rev: pullView().revs.get(d) || 0 };
}, id);
const boxText = (page) => page.evaluate(async () => (await import(new URL('features/workspace/view.js', location.href).href)).active()?.draft || '');
const kept = (page, key) => page.evaluate(async (k) => (await import(new URL('kit/dom.js', location.href).href)).store.get(k), key);
const rowsOf = (page) => page.$$eval('#progressRows .lrow.item', (rs) => rs.map((r) => ({ key: r.dataset.draft || r.dataset.review, text: r.innerText.replace(/\s+/g, ' ').trim() })));
const pulls = async (page) => (await calls(page, 'draftPull')).length;
// The pull's record once its answer has been taken.
async function pulled(page, id, count) {
    for (let i = 0; i < 250; i++) {
        const v = await pullOf(page, id);
        if (!v.now && (v.count >= count || v.rev)) return v;
        // On a paused page clock the page's own short waits run a millisecond at a time.
        await page.clock.runFor(1).catch(() => {});
        await page.waitForTimeout(20);
    }
    throw new Error('the pull never came back');
}

test('two sessions of one draft make one row, the running one; empty and unchanged ones have none; an edit offers "discard changes"; "open" resumes it', async () => {
    const sessions = [
        session('sa1', { plugin: 'p_warm01', updated: 1700000900 }),
        session('sb2', { serverDraft: 12, running: true, updated: 1700000100 }),
        session('sc3', { plugin: 'p_warm01', serverDraft: 12, updated: 1700000500 }),
        session('sd4', { kind: 'edit', title: 'Tone Filter', plugin: 'p_tone01', changes: false }),
        session('se5', { title: '', hasPlugin: false, onAccount: false }),
        session('sf6', { title: 'Night Choir', interrupted: true }),
        session('sg7', { kind: 'edit', title: 'Old Verb', plugin: 'p_oldverb', changes: true }),
    ];
    const oldVerb = { publicId: 'p_oldverb', origin: 'mine', stage: 'published', name: 'Old Verb', release: { current: { hash: shaOf('e'), version: '1.0.0' } } };
    const page = await open({ state: baseState(), model: model({ sessions }, { plugins: [oldVerb] }), answers: { sessionOpen: { ...ans('sessionOpen'), id: 'sb2' }, draftPull: { ok: true, id: 'x', rev: 1 } } });
    await goHome(page);
    await page.waitForSelector('#progressRows');
    const rows = await rowsOf(page);
    assert.deepEqual(rows.map((r) => r.key), ['sf6', 'sg7', 'sb2']);
    assert.match(rows[0].text, /Night Choir send a message to carry on .*interrupted/);
    assert.match(rows[2].text, /Warm Pad .*building…/);
    await page.click('#progressRows .lgroup:has(.lrow[data-draft="sg7"]) .chevbtn');
    const quiet = page.locator('#progressRows .lgroup:has(.lrow[data-draft="sg7"]) .ldetails button');
    assert.deepEqual([await quiet.innerText(), await quiet.getAttribute('title')], ['discard changes', 'go back to what people have']);
    await page.click('#progressRows .lrow[data-draft="sb2"]');
    await settled(page, 'sessionOpen', 1);
    assert.equal((await calls(page, 'sessionOpen'))[0].args[0], 'sb2');
    assert.deepEqual(page.errors, []);
    await page.context().close();
});

test('sync words come from "sync" events: a conflict is "changed elsewhere", an error its message', async () => {
    const page = await open({ state: baseState(), model: model({ sessions: [session('sa1', { title: 'Warm Pad', hasPlugin: false, said: true })] }) });
    await goHome(page);
    await page.waitForSelector('#progressRows .lrow[data-draft="sa1"]');
    const cases = [
        [{ state: 'conflict', device: 'studio' }, /changed on studio: open it to choose .*changed elsewhere/],
        [{ state: 'conflict', device: 'Claude (connector)' }, /changed by Claude: open it to choose/],
        [{ state: 'error', message: 'The disk is full' }, /The disk is full/],
        [{ state: 'error' }, /could not sync/],
        [{ state: 'offline' }, /You're offline\. This is saved when you are back\./],
        [{ state: 'gone' }, null],
    ];
    for (const [st, want] of cases) {
        await env.host.emit(page, 'sync', { sessions: { sa1: st } });
        const rows = await rowsOf(page);
        if (want) assert.match(rows[0]?.text || '', want, JSON.stringify(st));
        else assert.deepEqual(rows, [], 'a draft removed from the account has no row unless it is open');
    }
    await page.context().close();
});

test('pulling the account\'s drafts: failures wait 30 s then 60 s, a conflict and a refusal wait for "try again", revision 5 is pulled once', async () => {
    // wait: how long the page clock runs on to show that no try comes by itself (0: the back-off is timed).
    const cases = [
        { what: 'the service is down', answer: { ok: false, code: 'offline', error: '' }, chip: 'not on this computer yet', line: 'It could not be brought here. It tries again by itself.', wait: 0 },
        { what: 'a failure with words', answer: { ok: false, error: 'The service is busy...' }, chip: 'not on this computer yet', line: 'The service is busy. It tries again by itself.', wait: -1 },
        { what: 'a conflict', answer: { conflict: true }, chip: 'changed here too', line: 'It has changes on this computer: open it to choose', wait: 46000 },
        { what: 'a refusal without words', answer: { ok: false, code: 'kind' }, chip: 'not on this computer yet', line: 'It could not be brought here.', wait: 46000 },
        { what: 'a refusal with words', answer: { ok: false, code: 'gone', error: 'That draft was deleted' }, chip: 'not on this computer yet', line: 'That draft was deleted.', wait: 16000 },
    ];
    for (const c of cases) {
        const page = await open({ state: baseState(), model: model({ remote: [remote()] }), answers: { draftPull: c.answer } }, { clock: true });
        await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
        await goHome(page);
        await page.clock.runFor(400);
        await settled(page, 'draftPull', 1);
        await pulled(page, 7, 1);
        const row = (await rowsOf(page)).find((r) => r.key === '7');
        assert.ok(row, c.what + ': the draft has a row');
        assert.ok(row.text.includes(c.line) && row.text.includes(c.chip), c.what + ': ' + row.text);
        assert.match(row.text, /try again/, c.what);
        assert.deepEqual((await calls(page, 'draftPull'))[0].args, [7]);
        if (c.wait === 0) {
            // The second try comes 30 s after the first failure, the third 60 s after the second.
            const at = [0];
            for (let t = 5; t <= 120 && at.length < 3; t += 5) {
                await page.clock.fastForward(5000);
                const n = await pulls(page);
                if (n > at.length) { at.push(t); await pulled(page, 7, n); }
            }
            assert.equal(at.length, 3, c.what + ': three tries in 120 s');
            assert.ok(at[1] >= 30 && at[1] <= 50, c.what + ': second try at ' + at[1] + ' s');
            assert.ok(at[2] - at[1] >= 60 && at[2] - at[1] <= 80, c.what + ': third try ' + (at[2] - at[1]) + ' s after the second');
        } else if (c.wait > 0) {
            await page.clock.fastForward(c.wait);
            assert.equal(await pulls(page), 1, c.what + ': it waits for the person');
            await page.click('#progressRows .lgroup:has(.lrow[data-draft="7"]) button:has-text("try again")');
            await settled(page, 'draftPull', 2);
        }
        assert.deepEqual(page.errors, []);
        await page.context().close();
    }

    // Brought here at revision 5: neither the timer nor a "sync" listing revision 5 pulls it again; 6 does.
    const page = await open({ state: baseState(), model: model({ remote: [remote()] }), answers: { draftPull: { ok: true, id: 'k3v9q2m7x1ab', rev: 5 } } }, { clock: true });
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.clock.runFor(400);
    await settled(page, 'draftPull', 1);
    assert.equal((await pulled(page, 7, 0)).rev, 5);
    await env.host.emit(page, 'sync', { sessions: {}, remote: [remote()] });
    await page.clock.fastForward(16000);
    await page.clock.fastForward(16000);
    assert.equal(await pulls(page), 1, 'revision 5 is not pulled twice');
    await env.host.emit(page, 'sync', { sessions: {}, remote: [remote({ rev: 6 })] });
    await page.clock.runFor(400);
    await settled(page, 'draftPull', 2);
    await page.context().close();
});

test('the quick menu: "↳ changes" under a plug-in resumes the session of those changes; new drafts with a build follow', async () => {
    const st = baseState();
    st.library = st.library.map((e) => (e.id === 'tone.filter' ? { ...e, plugin: 'p_tone01', origin: 'mine' } : e));
    const sessions = [
        session('se1', { kind: 'edit', title: 'Tone Filter', plugin: 'p_tone01', changes: true }),
        session('sn2', { title: 'Night Choir', type: 'effect' }),
        session('sn3', { title: 'Nothing Yet', hasPlugin: false }),
    ];
    const page = await open({ state: st, model: model({ sessions }), answers: { sessionOpen: { ...ans('sessionOpen'), id: 'se1', kind: 'edit', title: 'Tone Filter' } } });
    await page.click('#swapBtn');
    await page.waitForSelector('#quickMenu');
    const names = await page.$$eval('#quickMenu .qrow', (rs) => rs.map((r) => r.textContent.replace('✓', '').trim()));
    const at = names.indexOf('Tone Filter');
    assert.equal(names[at + 1], '↳ changes', names.join(' | '));
    assert.ok(names.includes('Night Choir'), 'a new draft with a build is offered');
    assert.ok(!names.includes('Nothing Yet'), 'a draft without a build is not');
    await page.click('#quickMenu .qrow:has-text("↳ changes")');
    await settled(page, 'sessionOpen', 1);
    assert.equal((await calls(page, 'sessionOpen'))[0].args[0], 'se1');
    await page.waitForSelector('#quick', { state: 'hidden' });
    assert.deepEqual(await calls(page, 'loadLibrary'), [], 'the changes open as their session, not as the published plug-in');
    await page.context().close();
});

test('"fix it" from a review opens the workspace with the reviewer\'s note quoted in the box, not sent', async () => {
    const st = baseState();
    st.library = [...st.library, { sha: shaOf('d'), name: 'My Verb', author: 'mira', version: '1.2.0', type: 'effect', id: 'my.verb', plugin: 'pubmine1', origin: 'mine', canEdit: true, tags: [], params: [] }];
    const mine = { publicId: 'pubmine1', origin: 'mine', stage: 'published', name: 'My Verb', type: 'effect', visibility: 'public', release: { current: { hash: shaOf('d'), version: '1.2.0' } }, listing: { state: 'changes_requested', note: 'Too loud.\nCut the hiss.' } };
    const opened = { ...ans('sessionOpenFor'), id: 'fx1', kind: 'edit', title: 'My Verb', plugin: 'pubmine1', hasPlugin: true };
    const page = await open({ state: st, model: model({}, { plugins: [mine] }), answers: { sessionOpenFor: opened, sessionOpen: opened } });
    await goHome(page);
    await page.click('.lgroup:has-text("My Verb") .chevbtn');
    await page.click('.lgroup:has-text("My Verb") .ldetails button:has-text("fix it")');
    await page.waitForFunction(() => !document.querySelector('#view-build').hidden && document.querySelector('#wsHead'));
    const want = 'the marketplace reviewer asked for changes before this plugin can be listed. their note, quoted:\n\n> Too loud.\n> Cut the hiss.\n\nplease make these changes.';
    for (let i = 0; i < 100 && (await boxText(page)) !== want; i++) await page.waitForTimeout(30);
    assert.equal(await boxText(page), want, 'the box holds the note');
    assert.equal(await kept(page, 'unsent:fx1'), want);
    assert.deepEqual((await calls(page, 'loadLibrary')).map((c) => c.args[0]), [shaOf('d')]);
    assert.deepEqual((await calls(page)).map((c) => c.name).filter((n) => /^(buildStart|agentSend|aiBuild)/.test(n)), [], 'nothing is sent');
    assert.deepEqual(page.errors, []);
    await page.context().close();
});
