// The build workspace in Chromium against the real page host, its native answers the recorded ones
// (fixtures/workspace.json): a new plug-in opened and left, "edit" on another maker's plug-in, the
// endings of an interrupted turn, the five delete questions, the conflict question, renaming, and a
// draft finished elsewhere in two windows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { baseState, plugin } from '../states.mjs';

process.env.ORVEK_PAGE_HOST_DRIVER ||= new URL('../realhost.mjs', import.meta.url).pathname;
const { useBrowser, open, calls, settled } = await import('../browser/harness.mjs');
const FIX = JSON.parse(readFileSync(new URL('../fixtures/workspace.json', import.meta.url), 'utf8'));
const ans = (name) => structuredClone(FIX.calls[name].answer);
const SHOT = process.env.ORVEK_WORKSPACE_SHOTS || '';

useBrowser();

const ID = ans('sessionNew').id;
const sha = (c) => c.repeat(64);
const theirs = { sha: sha('c'), name: 'Space Echo', author: 'lin', version: '2.1.0', type: 'effect', id: 'space.echo', plugin: 'p_echo01', origin: 'marketplace', tags: [], params: [] };
const model = (over = {}) => ({ v: 1, mode: 'sync', plugins: [], local: { sessions: [], sync: {}, remote: [], running: 0, max: 2 }, ...over });
const row = (over = {}) => ({ id: ID, title: 'Warm Pad', kind: 'new', plugin: '', changes: false, onAccount: false, everPublished: false, convLast: '', ...over });
const call = (page, name, ...args) => page.evaluate(async ([n, a]) => (await import('./core/registry.js')).invoke(n, ...a), [name, args]);
const dialog = (page) => page.evaluate(() => {
    const box = document.querySelector('#modal:not([hidden]) .modalbox');
    return box ? { title: box.querySelector('h2')?.textContent || '', body: [...box.querySelectorAll('.modaltext')].map((p) => p.textContent).join(' | '), buttons: [...box.querySelectorAll('button')].map((b) => b.textContent) } : null;
});
const noDialog = (page) => page.waitForFunction(() => !document.querySelector('#modal:not([hidden]) .modalbox'));
const toasts = (page) => page.evaluate(() => window.__wsToasts || []);
const watchToasts = (page) => page.evaluate(() => {
    window.__wsToasts = [];
    new MutationObserver(() => {
        const t = document.querySelector('#toast:not([hidden]) .toastmsg')?.textContent;
        if (t && window.__wsToasts[window.__wsToasts.length - 1] !== t) window.__wsToasts.push(t);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
});
const shot = async (page, name) => { if (SHOT) { await page.waitForTimeout(600); await page.screenshot({ path: `${SHOT}/${name}.png` }); } };
// Waits until a check that imports page modules holds.
async function pageUntil(page, check) {
    for (let i = 0; i < 250; i++) { if (await page.evaluate(check)) return; await page.waitForTimeout(20); }
    throw new Error('the page never got there');
}
const inBuild = (page) => page.waitForFunction(() => !document.querySelector('#view-build').hidden && document.querySelector('#wsHead'));

test('"new plugin" opens a fresh session; left untouched it is deleted here only, one that built is kept; two quick presses make one', async () => {
    for (const look of ['light', 'dark']) {
        const page = await open({ state: baseState({ plugin: null, fresh: true, settings: { ...baseState().settings, look } }), model: model(), answers: { sessionNew: ans('sessionNew') } });
        await page.locator('button', { hasText: /^new plugin$/ }).first().dblclick();
        await inBuild(page);
        assert.match(await page.locator('#view-wsempty').innerText(), /your plugin appears here\s+Describe it on the right\. When it is built you can play it straight away\./);
        assert.equal(await page.locator('.wstab[data-mode=tune]').isDisabled(), true);
        await shot(page, 'workspace-new-' + look);
        assert.equal((await calls(page, 'sessionNew')).length, 1, 'two quick presses open one session');
        if (look === 'dark') { await page.close(); continue; }
        await page.locator('#brandBtn').click();
        await settled(page, 'sessionLeave', 1);
        assert.deepEqual((await calls(page, 'sessionDelete')).map((c) => c.args), [[ID, 'local']]);
        assert.equal(await page.locator('#view-library').isVisible(), true);
        assert.deepEqual(page.errors, []);
        await page.close();
    }
    // A session that has a build of its own stays on leaving.
    const page = await open({ state: baseState(), model: model({ local: { sessions: [row({ title: 'Warm Pad' })], running: 0, max: 2 } }), answers: { sessionOpen: ans('sessionOpen') } });
    await Promise.all([call(page, 'resumeSession', ID), call(page, 'resumeSession', ID)]);
    await inBuild(page);
    assert.equal((await calls(page, 'sessionOpen')).length, 1, 'two quick opens of a row open it once');
    assert.equal(await page.locator('.wsname').innerText(), 'Warm Pad');
    await page.locator('#brandBtn').click();
    await settled(page, 'sessionLeave', 1);
    assert.deepEqual(await calls(page, 'sessionDelete'), []);
    await page.close();
});

test('"edit" on another maker\'s plug-in asks first; on an own plug-in it opens at once', async () => {
    const st = baseState({ plugin: plugin({ name: 'Space Echo', sha: sha('c'), canEdit: true }), library: [...baseState().library.slice(0, 2), theirs] });
    const page = await open({ state: st, model: model(), answers: { sessionOpenFor: { ...ans('sessionOpenFor'), kind: 'new', title: 'Space Echo', copyOf: { plugin: 'p_echo01', name: 'Space Echo', handle: 'lin' } } } });
    await watchToasts(page);
    const edit = async () => { await page.locator('#nowBtn').click(); await page.locator('#infoPop button', { hasText: /^edit$/ }).click(); };
    await edit();
    assert.deepEqual(await dialog(page), { title: 'edit Space Echo?', body: 'This makes your own copy. The original stays as it is.', buttons: ['cancel', 'make my copy'] });
    await page.locator('#modal button', { hasText: 'cancel' }).click();
    await noDialog(page);
    assert.deepEqual(await calls(page, 'sessionOpenFor'), []);
    await edit();
    await page.locator('#modal button', { hasText: 'make my copy' }).click();
    await inBuild(page);
    assert.deepEqual((await calls(page, 'sessionOpenFor')).map((c) => c.args), [[sha('c')]]);
    assert.equal(await page.locator('.wscopy').innerText(), 'copy of Space Echo by @lin');
    const marks = (await calls(page, 'editTiming')).map((c) => String(c.args[0]).replace(/ \+\d+ ms$/, ''));
    assert.deepEqual(marks.filter((m) => /sessionOpenFor|build tab/.test(m)), ['asking the native: sessionOpenFor', 'native answered sessionOpenFor', 'page redrawn (build tab)']);
    await page.close();

    const own = await open({ state: baseState({ plugin: plugin({ canEdit: true }) }), model: model(), answers: { sessionOpenFor: null } });
    await watchToasts(own);
    await own.locator('#nowBtn').click();
    await own.locator('#infoPop button', { hasText: /^edit$/ }).click();
    await settled(own, 'sessionOpenFor', 1);
    assert.equal(await dialog(own), null);
    await own.waitForFunction(() => (window.__wsToasts || []).length > 0);
    assert.deepEqual(await toasts(own), ['could not open that plugin for editing'], 'a missing answer says so and stays');
    await own.close();
});

test('an interrupted turn shows its divider and "Stopped: the window closed." once however often it opens; titles are text', async () => {
    const title = '<img src=x onerror="window.__hit=1">' + 'w'.repeat(1000);
    const answer = { ...ans('sessionOpen'), title, interrupted: true, log: [{ type: 'who', who: 'claude' }, { type: 'you', text: 'make it warmer' }] };
    const page = await open({ state: baseState(), model: model({ local: { sessions: [row()], running: 0, max: 2 } }), answers: { sessionOpen: answer } });
    for (let i = 0; i < 3; i++) {
        await call(page, 'resumeSession', ID);
        await inBuild(page);
        await page.locator('#brandBtn').click();
        await settled(page, 'sessionLeave', i + 1);
    }
    await call(page, 'resumeSession', ID);
    await inBuild(page);
    const lines = await page.locator('#chatFeed .chatline').allInnerTexts();
    assert.deepEqual(lines, ['make it warmer', 'interrupted: the plugin was closed while the AI was working', 'Stopped: the window closed.']);
    const name = await page.locator('.wsname').innerText();
    assert.ok(name.startsWith('<img src=x') && name.length <= 80, 'the title is text, cut');
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    await page.close();
});

// The five delete questions: which one a session gets, what it asks, and the scope it deletes with.
const DELETES = [
    { name: 'here only', signedIn: false, row: { onAccount: true }, title: 'remove Warm Pad from this computer?', body: 'You are signed out. Only the copy here is removed. Your account keeps it.', ok: 'remove here', scope: 'local' },
    { name: 'an edit', row: { kind: 'edit', plugin: 'p_tone01', onAccount: true, everPublished: true }, title: 'discard the changes to Warm Pad?', body: 'What people have stays as it is. The changes here are deleted on every computer. Songs you saved with them keep playing them.', ok: 'discard changes', scope: 'everywhere' },
    { name: 'for good', row: { onAccount: true }, title: 'delete Warm Pad for good?', body: 'It was never finished. It is deleted from your account and every computer, with its chat. This cannot be undone.', ok: 'delete for good', scope: 'everywhere', answer: { ok: true, kept: true }, toast: 'It is finished, so it stays on your account: only the copy on this computer was removed. A finished plugin is deleted on its page on the website.' },
    { name: 'on the account', row: { onAccount: true, everPublished: true }, title: 'delete Warm Pad everywhere?', body: 'It is deleted here and from your account on every computer, with its chat. This cannot be undone.', ok: 'delete everywhere', scope: 'everywhere', answer: { ok: true, accountError: '<b>The account</b> did not answer: ' + 'x'.repeat(400) }, toast: '<b>The account</b> did not answer: ' + 'x'.repeat(165) },
    { name: 'otherwise', row: {}, title: 'delete Warm Pad?', body: 'Its chat and files are deleted. This cannot be undone.', ok: 'delete', scope: 'everywhere', answer: { ok: false, error: 'The disk is full.' }, toast: 'The disk is full.' },
];

test('the five delete questions', async () => {
    for (const c of DELETES) {
        const st = baseState(c.signedIn === false ? { account: { ...baseState().account, signedIn: false } } : {});
        const page = await open({ state: st, model: model({ local: { sessions: [row(c.row)], running: 0, max: 2 } }), answers: { sessionDelete: c.answer || ans('sessionDelete') } });
        await watchToasts(page);
        await pageUntil(page, async () => (await import('./core/nav.js')).V.sessionsInfo?.sessions?.length === 1);
        const asked = call(page, 'deleteSession', ID, 'Warm Pad');
        // Signed out, the gate covers the page: the question is there all the same.
        await page.waitForSelector('#modal:not([hidden]) .modalbox', { state: 'attached' });
        assert.deepEqual(await dialog(page), { title: c.title, body: c.body, buttons: ['cancel', c.ok] }, c.name);
        assert.equal(await page.locator('#modal .btn.ink').evaluate((b) => b.classList.contains('danger')), true, c.name);
        if (c.name === 'for good') for (const look of ['light', 'dark']) {
            await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
            await shot(page, 'workspace-delete-' + look);
        }
        await page.locator('#modal .btn.ink').evaluate((b) => b.click());
        await asked;
        await settled(page, 'sessionDelete', 1);
        assert.deepEqual((await calls(page, 'sessionDelete')).map((c2) => c2.args), [[ID, c.scope]], c.name);
        if (c.toast) { await page.waitForFunction(() => (window.__wsToasts || []).length > 0); assert.deepEqual(await toasts(page), [c.toast], c.name); }
        await page.close();
    }
});

test('discarding an edit while its changes play loads the published release', async () => {
    const published = { ...baseState().library[0], sha: sha('d'), plugin: 'p_tone01', origin: 'mine' };
    const st = baseState({ plugin: plugin({ sha: sha('e'), canEdit: true }), library: [...baseState().library, published] });
    const m = model({ plugins: [{ publicId: 'p_tone01', origin: 'mine', stage: 'published', name: 'Tone Filter', release: { current: { hash: sha('d'), version: '1.0.0' } } }], local: { sessions: [row({ kind: 'edit', plugin: 'p_tone01', everPublished: true, changes: true })], running: 0, max: 2 } });
    const page = await open({ state: st, model: m, answers: { sessionOpen: { ...ans('sessionOpen'), kind: 'edit', plugin: 'p_tone01', log: [{ type: 'you', text: 'brighter' }] }, sessionDelete: { ok: true } } });
    await pageUntil(page, async () => (await import('./core/nav.js')).V.sessionsInfo?.sessions?.length === 1);
    await call(page, 'resumeSession', ID);
    await inBuild(page);
    await page.locator('.wshead button', { hasText: 'discard changes' }).click();
    await page.locator('#modal .btn.ink', { hasText: 'discard changes' }).click();
    await settled(page, 'loadLibrary', 1);
    assert.deepEqual((await calls(page, 'loadLibrary')).map((c) => c.args), [[sha('d')]]);
    assert.equal(await page.locator('#view-build').isHidden(), true);
    await page.close();
});

test('the conflict question asks once per device and time; "use that one" reads the session again; a refused choice asks again', async () => {
    const at = 1766160000;
    const conflicted = { ...ans('sessionOpen'), sync: { state: 'conflict', device: 'Studio PC', message: '', at } };
    const base = { state: baseState(), model: model({ local: { sessions: [row()], running: 0, max: 2 } }) };
    const page = await open({ ...base, answers: { sessionOpen: conflicted, draftResolve: { ok: true } } });
    await call(page, 'resumeSession', ID);
    await page.waitForSelector('#modal:not([hidden]) .conflict');
    const d = await dialog(page);
    assert.equal(d.title, 'Warm Pad');
    assert.match(d.body, /^changed on Studio PC, \d+ \w+ \d{4} \| It was also changed here\. Which one do you want to carry on with\?$/);
    assert.deepEqual(d.buttons, ['use that oneWhat is here is kept as “Warm Pad (this computer)”', 'keep minereplaces the other one on your account', 'keep bothTheirs opens as a separate plugin here', 'decide later']);
    for (const look of ['light', 'dark']) {
        await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
        await shot(page, 'workspace-conflict-' + look);
    }
    await page.locator('[data-choice=theirs]').dblclick();
    await settled(page, 'sessionOpen', 2);
    assert.deepEqual((await calls(page, 'draftResolve')).map((c) => c.args), [[ID, 'theirs']], 'one choice, once');
    assert.deepEqual((await calls(page, 'sessionOpen')).map((c) => c.args), [[ID], [ID, false]]);
    // The same conflict again (another open, a sync event of the same device and time) asks nothing.
    await page.locator('#brandBtn').click();
    await settled(page, 'sessionLeave', 1);
    await call(page, 'resumeSession', ID);
    await settled(page, 'sessionOpen', 3);
    await page.waitForTimeout(200);
    assert.equal(await dialog(page), null);
    await page.close();

    const refused = await open({ ...base, answers: { sessionOpen: conflicted, draftResolve: ans('draftResolve') } });
    await watchToasts(refused);
    await call(refused, 'resumeSession', ID);
    await refused.locator('[data-choice=mine]').click();
    await refused.waitForFunction(() => (window.__wsToasts || []).length > 0);
    assert.deepEqual(await toasts(refused), ['There is no conflict to resolve.']);
    await refused.locator('#brandBtn').click();
    await settled(refused, 'sessionLeave', 1);
    await call(refused, 'resumeSession', ID);
    await refused.waitForSelector('#modal:not([hidden]) .conflict');
    await refused.keyboard.press('Escape');
    await noDialog(refused);
    assert.equal((await calls(refused, 'draftResolve')).length, 1);
    await refused.close();
});

test('renaming: markup, direction characters and length are cleaned, the account takes it first, emoji alone is refused', async () => {
    const st = baseState({ plugin: plugin({ canEdit: true, manifest: { id: 'tone.filter', name: 'Tone Filter', version: '1.0.0', type: 'effect' } }) });
    const page = await open({ state: st, model: model(), answers: { sessionOpenFor: { ...ans('sessionOpenFor'), plugin: 'p_tone01' }, siteApi: ans('siteApiRename'), savePluginEdit: '' } });
    await watchToasts(page);
    await page.locator('#nowBtn').click();
    await page.locator('#infoPop button', { hasText: /^edit$/ }).click();
    await inBuild(page);
    const rename = async (text) => {
        await page.locator('.wsname').click();
        await page.locator('.wsrename').evaluate((el, t) => { el.removeAttribute('maxlength'); el.value = t; }, text);
        await page.locator('.wsrename').press('Enter');
    };
    await rename('🎛️🎚️ !!');
    await page.waitForFunction(() => (window.__wsToasts || []).length > 0);
    assert.deepEqual(await toasts(page), ['A plugin name needs a letter or a number']);
    // The chat reads the plug-in's conversation; the name goes with a PATCH alone.
    const renames = async () => (await calls(page, 'siteApi')).filter((c) => c.args[0] !== 'GET');
    assert.deepEqual(await renames(), []);
    await rename('Tone Filter');
    await rename('\u202e<b>Warm</b>\u0007 Filter ' + 'z'.repeat(1000));
    await settled(page, 'savePluginEdit', 1);
    const want = 'b Warm /b Filter ' + 'z'.repeat(23);
    assert.deepEqual((await renames()).map((c) => c.args), [['PATCH', '/api/plugins/p_tone01', JSON.stringify({ title: want })]]);
    const saved = (await calls(page, 'savePluginEdit'))[0].args;
    assert.equal(JSON.parse(saved[0]).name, want);
    assert.deepEqual(saved.slice(1), [false, true]);
    const all = (await calls(page)).filter((c) => (c.name === 'siteApi' && c.args[0] !== 'GET') || c.name === 'savePluginEdit' || c.name === 'syncNow').map((c) => c.name);
    assert.equal(all.indexOf('siteApi') < all.indexOf('savePluginEdit'), true, 'the account takes the name first');
    await page.waitForFunction((w) => document.querySelector('.wsname')?.textContent === w, want);
    assert.equal((await toasts(page)).at(-1), 'renamed to ' + want);
    await page.close();
});

test('"draftPublished" in two windows leaves the build tab in both', async () => {
    const pages = [];
    for (let i = 0; i < 2; i++) {
        const page = await open({ state: baseState(), model: model({ local: { sessions: [row()], running: 0, max: 2 } }), answers: { sessionOpen: ans('sessionOpen') } });
        await watchToasts(page);
        await call(page, 'resumeSession', ID);
        await inBuild(page);
        pages.push(page);
    }
    const { env } = await import('../browser/harness.mjs');
    for (const page of pages) await env.host.emit(page, 'draftPublished', FIX.events.draftPublished);
    for (const page of pages) {
        await page.waitForFunction(() => document.querySelector('#view-build').hidden && !document.querySelector('#view-plugin').hidden);
        assert.deepEqual(await toasts(page), ['Warm Pad was finished']);
        await page.close();
    }
});

test('another account empties the workspace and the search of my plugins; a sign-out and the same account back keep the draft', async () => {
    const st = baseState();
    const page = await open({ state: st, model: model({ local: { sessions: [row()], running: 0, max: 2 } }), answers: { sessionOpen: ans('sessionOpen') } });
    await call(page, 'resumeSession', ID);
    await inBuild(page);
    const { env } = await import('../browser/harness.mjs');
    const held = () => page.evaluate(async () => (await import('./features/workspace/view.js')).activeSession());
    await env.host.emit(page, 'state', { ...st, account: { ...st.account, signedIn: false, tag: '' } });
    await env.host.emit(page, 'state', st);
    assert.equal(await held(), ID, 'the same account back finds its draft');
    await call(page, 'setLibrarySearch', 'warm');
    await env.host.emit(page, 'state', { ...st, account: { ...st.account, tag: 'ffeeddccbbaa' } });
    await page.waitForFunction(() => document.querySelector('#view-build').hidden);
    assert.equal(await held(), null);
    await page.locator('#brandBtn').click();
    assert.equal(await page.locator('#view-library input[type=search]').inputValue(), '');
    await page.close();
});

test('nothing typed is lost: the kept text comes back, and survives leaving and the session being replaced from the account', async () => {
    const key = 'kyt.@' + baseState().account.tag + '.unsent:' + ID;
    const page = await open({ state: baseState(), model: model({ local: { sessions: [row()], running: 0, max: 2 } }), answers: { sessionOpen: ans('sessionOpen') } },
        { storage: { [key]: JSON.stringify('a warmer low end, and') } });
    const record = () => page.evaluate(async () => { const r = (await import('./features/workspace/view.js')).active(); return r && { id: r.id, draft: r.draft, queue: r.queue }; });
    await call(page, 'resumeSession', ID);
    await inBuild(page);
    assert.deepEqual(await record(), { id: ID, draft: 'a warmer low end, and', queue: [] });
    await page.evaluate(async () => { const r = (await import('./features/workspace/view.js')).active(); r.draft += ' less hiss'; r.queue.push('then a brighter top'); });
    await page.locator('#brandBtn').click();
    await settled(page, 'sessionLeave', 1);
    await call(page, 'resumeSession', ID);
    await inBuild(page);
    assert.deepEqual(await record(), { id: ID, draft: 'a warmer low end, and less hiss', queue: ['then a brighter top'] });
    const { env } = await import('../browser/harness.mjs');
    await env.host.emit(page, 'sessionChanged', { id: ID });
    await settled(page, 'sessionOpen', 3, (list) => list.some((c) => c.args[1] === false));
    await pageUntil(page, async () => !!(await import('./features/workspace/view.js')).active());
    assert.deepEqual(await record(), { id: ID, draft: 'a warmer low end, and less hiss', queue: ['then a brighter top'] });
    await page.close();
});
