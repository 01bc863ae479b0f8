// My plugins, the marketplace, the rack strip, saved racks, the account sheet, sign-in and the bell, in
// headless Chromium against the host. Service answers reach the page only through the host's commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { useBrowser, env, open, calls, settled, SHOTS } from './harness.mjs';
import { baseState, signedOut, shaOf } from '../states.mjs';

useBrowser();
const emit = (page, name, payload) => env.host.emit(page, name, payload);
const toastText = (page) => page.textContent('#toast');
async function toastSays(page, re) {
    await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('toast').textContent), re.source, { timeout: 5000 });
}
const goHome = async (page) => { await page.click('#brandBtn'); await page.waitForSelector('#view-library:not([hidden]) #libSearch'); };

const lib = (c, over = {}) => ({ sha: shaOf(c), name: 'Plugin ' + c, author: 'orvek', version: '1.0.0', type: 'effect', id: 'p.' + c, tags: [], params: [], ...over });
const entry = (c, over = {}) => ({
    hash: shaOf(c), publicId: 'pub' + c + c + c, key: 'lin/plug-' + c, name: 'Market ' + c, author: 'Lin', handle: 'lin', type: 'effect', version: '1.0.0',
    tags: ['warm'], params: [{ name: 'Mix' }], summary: 'A plug-in.', priceCents: 0, stars: 10, starred: false, canStar: true, people: 5, people7: 1, ...over,
});

test('sign-in: the gate shows the code, approval gives "signed in", five failed polls end it and four do not', async () => {
    const start = { ok: true, user_code: 'WXYZ-1234', url: 'http://127.0.0.1:9/device' };
    let page = await open({ state: signedOut(), answers: { authStart: start, authPoll: { status: 'approved' } } });
    await page.click('#signinGate button:has-text("sign in")');
    await page.waitForSelector('.gatecode');
    assert.equal(await page.textContent('.gatecode'), 'WXYZ-1234');
    await toastSays(page, /^signed in/);
    assert.equal((await calls(page, 'authPoll')).length, 1);
    await page.context().close();

    const err = { status: 'error' };
    page = await open({ state: signedOut(), answers: { authStart: start, authPoll: { $seq: [err, err, err, err, err] } } }, { clock: true });
    await page.click('#signinGate button:has-text("sign in")');
    await page.waitForSelector('.gatecode');
    for (let i = 1; i <= 4; i++) { await page.clock.runFor(3300); await settled(page, 'authPoll', i); }
    assert.equal(await page.locator('.gatecode').count(), 1, 'four failed polls keep waiting');
    await page.clock.runFor(3300);
    await settled(page, 'authPoll', 5);
    await page.waitForSelector('.gatecode', { state: 'detached' });
    assert.match(await toastText(page), /Lost contact with the server\. Start again\./);
    await page.context().close();
});

test('my plugins: two files of one manifest id are one row; the taken-down row asks and removes', async () => {
    const library = [
        lib('a', { id: 'tone.filter', name: 'Tone Filter', version: '1.0.0', mtime: 1 }),
        lib('d', { id: 'tone.filter', name: 'Tone Filter', version: '1.1.0', mtime: 2 }),
        lib('e', { id: 'gone.one', name: 'Gone One', takenDown: true }),
        lib('c', { id: 'space.echo', name: 'Space Echo', tags: ['space', 'delay'] }),
    ];
    const page = await open({ state: baseState({ library, fresh: true, plugin: null }) });
    const rows = page.locator('#libRows .lrow.item');
    assert.equal(await rows.count(), 3);
    assert.equal(await rows.first().textContent().then((t) => /Gone One/.test(t) && /removed/.test(t)), true, 'a row that needs the person comes first');
    assert.equal(await page.getAttribute('#libRows .lrow.item:has-text("Tone Filter")', 'data-plug'), shaOf('d'), 'the newer file leads the row');
    await page.click('#libRows .lgroup:has-text("Gone One") button:has-text("remove")');
    await page.waitForSelector('.modalbox');
    await page.click('.modalbox button:has-text("remove")');
    await settled(page, 'libraryRemove', 1);
    assert.deepEqual((await calls(page, 'libraryRemove')).map((c) => c.args), [[shaOf('e')]]);
    await page.click('#libBody .tagrow button:has-text("space")');
    assert.equal(await rows.count(), 1, 'a picked tag leaves the rows that carry it');
    await page.click('#libRows .lrow.item:has-text("Space Echo")');
    await settled(page, 'loadLibrary', 1);
    assert.deepEqual((await calls(page, 'loadLibrary'))[0].args, [shaOf('c')]);
    assert.deepEqual(JSON.parse((await calls(page, 'setSetting')).find((c) => c.args[0] === 'recent').args[1]), [shaOf('c')]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
});

test('an update offer from the account: the row says so, "update" shows the sheet, then downloads the release', async () => {
    const library = [lib('c', { id: 'space.echo', name: 'Space Echo', plugin: 'echo01', origin: 'link', version: '1.0.0' })];
    const model = { v: 5, mode: 'sync', notifications: { supported: true, unread: 0, items: [] }, plugins: [
        { publicId: 'echo01', origin: 'shared', name: 'Space Echo', handle: 'lin', type: 'effect', release: { current: { hash: shaOf('9'), version: '1.1.0', kind: 'sound', notes: 'Warmer <tails>.', fixes: true } } },
    ] };
    const page = await open({ state: baseState({ library, fresh: true, plugin: null }), model, answers: { marketDownload: true } });
    const row = page.locator('#libRows .lgroup:has-text("Space Echo")');
    await row.locator('button:has-text("update")').waitFor();
    assert.match(await row.textContent(), /fixes a problem/);
    await row.locator('button:has-text("update")').click();
    await page.waitForSelector('.modalbox');
    assert.equal(await page.textContent('.modalbox h2'), 'update Space Echo to v1.1.0?');
    assert.match(await page.textContent('.modalbox'), /Fixes a problem\. The sound changed\..*from lin: Warmer <tails>\..*Songs you already saved keep v1\.0\.0\. New songs use v1\.1\.0\./);
    await page.click('.modalbox button:has-text("update")');
    await settled(page, 'marketDownload', 1);
    assert.deepEqual((await calls(page, 'marketDownload'))[0].args, [shaOf('9')]);
    await page.context().close();
});

test('the account sheet: the look, privacy and removing this computer', async () => {
    const page = await open({ state: baseState(), model: { v: 6, mode: 'sync', plugins: [], quota: { storage: { used: 45 * 1048576, allowed: 50 * 1048576 } } } });
    await page.click('#acctBtn');
    await page.waitForSelector('#accountBox .acctpanel');
    assert.match(await page.textContent('#accountBox'), /@mira.*storage45 MB of 50 MB.*Need more\? More storage is coming/);
    await page.click('#accountBox [data-seg="look"] button:has-text("dark")');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    await page.click('#usageSwitch button:has-text("off")');
    await page.click('#accountBox button:has-text("remove this computer")');
    await page.waitForSelector('.modalbox');
    assert.equal(await page.textContent('.modalbox h2'), 'Remove this computer?');
    await page.click('.modalbox button:has-text("remove")');
    await settled(page, 'signOut', 1);
    const sent = (await calls(page)).filter((c) => c.name === 'setSetting' || c.name === 'signOut').map((c) => [c.name, ...c.args]);
    assert.deepEqual(sent, [['setSetting', 'look', 'dark'], ['setSetting', 'usage', 'off'], ['signOut', 'remove']]);
    await toastSays(page, /This computer was removed/);
    await page.context().close();
});

test('an incoming link is looked up as incoming; one that needs a download asks first', async () => {
    const link = 'http://127.0.0.1:9/plugins/kim/warm-verb';
    const found = { ok: true, sha: shaOf('7'), name: 'Warm Verb', author: 'kim', version: '1.0.0', type: 'effect', id: 'warm.verb' };
    const page = await open({ state: baseState(), answers: { takeIncomingLink: { link }, resolveLink: { $seq: [{ confirm: true }, found] }, openLink: { ok: true, name: 'Warm Verb' } } });
    await page.waitForSelector('#libBody .linkpanel:has-text("look up this link?")');
    assert.deepEqual((await calls(page, 'resolveLink'))[0].args, ['http://127.0.0.1:9/l/kim/warm-verb', 'incoming'], 'a plug-in page reads as its stable link');
    await page.click('#libBody .linkpanel button:has-text("look it up")');
    await page.waitForSelector('#libBody .linkpanel button:has-text("add to my plugins")');
    await page.press('#libSearch', 'Enter');
    await settled(page, 'openLink', 1);
    assert.deepEqual((await calls(page, 'openLink'))[0].args, ['http://127.0.0.1:9/l/kim/warm-verb']);
    await page.waitForSelector('#view-library', { state: 'hidden' });
    await page.context().close();
});

test('a long list draws its first 150 rows and more as it scrolls; a search still looks at all of them', async () => {
    const library = Array.from({ length: 400 }, (_, i) => lib('0', { sha: i.toString(16).padStart(64, '0'), id: 'many.' + i, name: 'Item ' + String(i).padStart(3, '0') }));
    const page = await open({ state: baseState({ library, fresh: true, plugin: null }) });
    const rows = page.locator('#libRows .lrow.item');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 150);
    await page.locator('#libRows .morerows').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelectorAll('#libRows .lrow.item').length === 400);
    await page.fill('#libSearch', 'item 399');
    await page.waitForFunction(() => document.querySelectorAll('#libRows .lrow.item').length === 1);
    await page.context().close();
});

test('the bell shows 9+ for 12 unread; opening reads the list and marks them read', async () => {
    const items = Array.from({ length: 12 }, (_, i) => ({ id: i + 1, at: 1700000000 + i, kind: 'update_available', subject: 'Update ' + (i + 1), body: 'A new version.', read: false }));
    const model = { v: 2, mode: 'sync', plugins: [], notifications: { supported: true, unread: 12, items } };
    const page = await open({ state: baseState(), model, answers: { notifications: { items }, siteApi: { $by: { 'GET /api/invites': { ok: true, status: 200, data: { invites: [{ plugin: 'warm01', name: 'Warm <Verb>', from: 'kim', created: 1700000000 }] } } }, $else: { ok: true, status: 200, data: {} } } } });
    await page.waitForSelector('#bellDot:not([hidden])');
    assert.equal(await page.textContent('#bellDot'), '9+');
    assert.equal(await page.getAttribute('#bellBtn', 'title'), '12 new notifications');
    await page.click('#bellBtn');
    await settled(page, 'notificationsRead', 1);
    assert.deepEqual((await calls(page, 'notifications'))[0].args, [0, 30]);
    const read = JSON.parse((await calls(page, 'notificationsRead'))[0].args[0]);
    assert.deepEqual(read.ids.sort((a, b) => a - b), items.map((x) => x.id));
    await page.waitForSelector('#bellDot[hidden]', { state: 'attached' });
    await page.waitForSelector('#notifPop .noterow:has-text("@kim invited you to Warm <Verb>")');
    assert.equal(await page.locator('#notifPop .noterow').count(), 13);
    assert.match(await page.locator('#notifPop .noterow').first().textContent(), /invited you/, 'invites waiting for an answer come first');
    await page.click('#notifPop .noterow:has-text("Update 12") .closex');
    assert.equal(await page.locator('#notifPop .noterow').count(), 12, 'a cleared row goes at once');
    await page.click('#notifPop .noterow:has-text("invited you") button:has-text("accept")');
    await page.waitForSelector('#notifPop .noterow:has-text("Will appear in your plugins shortly")');
    const accept = (await calls(page, 'siteApi')).find((c) => c.args[1] === '/api/invites/warm01');
    assert.deepEqual([accept.args[0], JSON.parse(accept.args[2])], ['POST', { action: 'accept' }]);
    await settled(page, 'siteApi', 2, (l) => l.some((c) => c.args[1] === '/api/notifications/clear'));
    const clear = (await calls(page, 'siteApi')).find((c) => c.args[1] === '/api/notifications/clear');
    assert.deepEqual([clear.args[0], JSON.parse(clear.args[2])], ['POST', { ids: [12] }]);
    await page.context().close();
});

const rackOf = (n, over = {}) => ({ count: n, max: 4, sel: 0, name: 'Night rack', saved: '', slots: Array.from({ length: n }, (_, i) => ({ n: i, name: 'Slot ' + i, sha: shaOf('abcd'[i]), bypass: i === 1, state: 'ok' })), ...over });

test('the rack strip: a drag sends rackMove, the dot bypasses, × removes; a small move selects', async () => {
    const page = await open({ state: baseState({ rack: rackOf(3, { slots: [...rackOf(3).slots.slice(0, 2), { n: 2, name: 'Slot 2', sha: shaOf('c'), state: 'stopped' }] }) }) });
    await page.waitForSelector('#rackStrip:not([hidden]) .rackchip');
    assert.equal(await page.locator('#rackStrip .rackchip').count(), 3);
    assert.equal(await page.locator('#rackStrip .rackchip[data-slot="2"] .dot.fail').count(), 1, 'a stopped slot shows a red dot and its word');
    assert.equal(await page.locator('#rackStrip .rackchip[data-slot="2"] .slotdot').count(), 0);
    const box = async (k) => page.locator(`#rackStrip .rackchip[data-slot="${k}"]`).boundingBox();
    const a = await box(0), c = await box(2);
    await page.mouse.move(a.x + 6, a.y + a.height / 2);
    await page.mouse.down();
    await page.mouse.move(a.x + 11, a.y + a.height / 2);
    await page.mouse.up();
    await settled(page, 'rackSelect', 0);
    assert.equal((await calls(page, 'rackMove')).length, 0, 'a 5 px move is a click, not a drag');
    await page.mouse.move(a.x + 6, a.y + a.height / 2);
    await page.mouse.down();
    await page.mouse.move(a.x + 20, a.y + a.height / 2, { steps: 3 });
    await page.mouse.move(c.x + c.width - 2, a.y + a.height / 2, { steps: 5 });
    await page.mouse.up();
    await settled(page, 'rackMove', 1);
    assert.deepEqual((await calls(page, 'rackMove'))[0].args, [0, 2]);
    await page.click('#rackStrip .rackchip[data-slot="1"] .slotdot');
    await settled(page, 'rackBypass', 1);
    assert.deepEqual((await calls(page, 'rackBypass'))[0].args, [1, false], 'an off slot turns on');
    await page.click('#rackStrip .rackchip[data-slot="2"] .slotx');
    await settled(page, 'rackRemove', 1);
    assert.deepEqual((await calls(page, 'rackRemove'))[0].args, [2]);
    await page.context().close();
});

test('the instrument build: its first chip stays, and an effect dropped before it lands in slot 2', async () => {
    const page = await open({ state: baseState({ instrument: true, appMode: false, rack: rackOf(3) }) });
    await page.waitForSelector('#rackStrip:not([hidden]) .rackchip');
    assert.equal(await page.locator('#rackStrip .rackchip[data-slot="0"] .slotx').count(), 0);
    const a = await page.locator('#rackStrip .rackchip[data-slot="0"]').boundingBox();
    const c = await page.locator('#rackStrip .rackchip[data-slot="2"]').boundingBox();
    await page.mouse.move(c.x + 8, c.y + c.height / 2);
    await page.mouse.down();
    await page.mouse.move(c.x - 10, c.y + c.height / 2, { steps: 3 });
    await page.mouse.move(a.x + 2, c.y + c.height / 2, { steps: 5 });
    await page.mouse.up();
    await settled(page, 'rackMove', 1);
    assert.deepEqual((await calls(page, 'rackMove'))[0].args, [2, 1]);
    await page.mouse.move(a.x + 8, a.y + a.height / 2);
    await page.mouse.down();
    await page.mouse.move(c.x + c.width, a.y + a.height / 2, { steps: 5 });
    await page.mouse.up();
    await page.waitForTimeout(100);
    assert.equal((await calls(page, 'rackMove')).length, 1, 'the instrument never moves');
    await page.context().close();
});

test('opening from the list while a rack of three plays removes slots 3 and 2 first; add mode removes nothing', async () => {
    const page = await open({ state: baseState({ rack: rackOf(3) }) });
    await goHome(page);
    await page.click('#libRows .lrow.item:has-text("Space Echo")');
    await settled(page, 'loadLibrary', 1);
    const order = (await calls(page)).filter((c) => c.name === 'rackRemove' || c.name === 'loadLibrary').map((c) => [c.name, ...c.args]);
    assert.deepEqual(order, [['rackRemove', 2], ['rackRemove', 1], ['loadLibrary', shaOf('c')]]);
    await page.evaluate(async () => (await import('./features/rack/strip.js')).openAddMode());
    await page.waitForSelector('#view-library .addline');
    assert.match(await page.textContent('#view-library .addline'), /^Add to Night rack: pick the plugin for slot 4\. It plays after Slot 2\./);
    await page.click('#libRows .lrow.item:has-text("Tone Filter")');
    await settled(page, 'rackAdd', 1);
    assert.deepEqual((await calls(page, 'rackAdd'))[0].args, [shaOf('a')]);
    assert.equal((await calls(page, 'rackRemove')).length, 2, 'adding removes nothing');
    await page.context().close();
});

test('saved racks: "save rack" names and saves it; the racks group reopens it; a refusal stays under the field', async () => {
    const listed = { racks: [{ id: 'r1', name: 'Night rack', slots: [{ name: 'Slot 0', here: true }, { name: 'Slot 1', here: true }, { name: 'Gone', here: false }], synced: true }], max: 50 };
    const page = await open({ state: baseState({ rack: rackOf(3) }), answers: { racksList: listed, rackSave: { $seq: ['that name is taken', ''] } } });
    await page.click('#nowBtn');
    await page.waitForSelector('#infoPop .rackdetails');
    assert.equal(await page.locator('#infoPop .rackrow').count(), 3);
    await page.click('#infoPop button:has-text("save rack")');
    const field = page.locator('#infoPop input.rackname');
    await field.waitFor();
    await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('rackname'));
    await field.fill('Late set');
    await field.press('Enter');
    await settled(page, 'rackSave', 1);
    await page.waitForFunction(() => /that name is taken/.test(document.getElementById('infoPop').textContent));
    await field.press('Enter');
    await settled(page, 'rackSave', 2);
    assert.deepEqual((await calls(page, 'rackSave')).map((c) => c.args), [['Late set', false], ['Late set', false]]);
    await settled(page, 'racksList', 1);
    await page.keyboard.press('Escape');
    await goHome(page);
    await page.click('#libBody .scopes button:has-text("racks")');
    const row = page.locator('#libBody .rackrow:has-text("Night rack")');
    await row.waitFor();
    assert.match(await row.textContent(), /Slot 0, Slot 1, Gone.*1 not on this computer/);
    await row.click();
    await settled(page, 'rackOpen', 1);
    assert.deepEqual((await calls(page, 'rackOpen'))[0].args, ['r1']);
    await page.context().close();
});

test('the marketplace: sorted by hot, the star follows the answer, a pasted link resolves, add then open', async () => {
    const plugins = [
        entry('1', { name: 'Alpha', people: 50, people7: 2 }),
        entry('2', { name: 'Beta', people: 10, people7: 9 }),
        entry('3', { name: 'Gamma', people: 80, people7: 2 }),
        entry('4', { name: 'Mine Link', access: 'mine', visibility: 'link' }),
        entry('5', { name: 'Synth', type: 'instrument' }),
    ];
    const star = (stars, starred) => ({ ok: true, status: 200, data: { stars, starred } });
    const answers = {
        marketList: { ok: true, plugins, base: 'http://127.0.0.1:9' },
        marketDownload: true,
        resolveLink: { ok: true, sha: shaOf('f'), name: 'Linked <b>One</b>', author: 'kim', version: '2.0.0', type: 'effect', id: 'linked.one' },
        siteApi: { $by: { 'PUT /api/plugins/pub111/star': star(11, true), 'DELETE /api/plugins/pub111/star': star(10, false), 'PUT /api/plugins/pub333/star': { ok: false, status: 500, error: 'server says no' } }, $else: { ok: true, data: {} } },
    };
    const page = await open({ state: baseState({ instrument: false, appMode: false }), answers });
    await page.evaluate(async () => (await import('./core/nav.js')).openSheet('market'));
    await page.waitForSelector('#marketRows .lgroup');
    const names = () => page.locator('#marketRows .lname').allTextContents();
    assert.deepEqual(await names(), ['Gamma', 'Alpha', 'Beta'], 'most used first; an own link-only entry and the other kind are not listed');
    await page.click('#marketOrder');
    await page.click('.pickmenu .qrow:has-text("hot")');
    assert.deepEqual(await names(), ['Beta', 'Gamma', 'Alpha'], 'hot: this week first, then the more used');
    const starOf = (id) => page.locator(`#marketRows [data-star="${id}"]`);
    await starOf('pub111').click();
    await settled(page, 'siteApi', 1, (l) => l.some((c) => c.args[0] === 'PUT'));
    await page.waitForFunction(() => /11/.test(document.querySelector('[data-star="pub111"]').textContent));
    assert.equal(await starOf('pub111').getAttribute('aria-pressed'), 'true');
    await starOf('pub111').click();
    await settled(page, 'siteApi', 2, (l) => l.some((c) => c.args[0] === 'DELETE'));
    await page.waitForFunction(() => /10/.test(document.querySelector('[data-star="pub111"]').textContent));
    await starOf('pub333').click();
    await toastSays(page, /server says no/);
    assert.equal(await starOf('pub333').textContent(), '☆10', 'a refusal puts the count back');

    await page.fill('#marketSearch', 'http://127.0.0.1:9/l/abc123');
    await page.waitForSelector('#marketBody .linkpanel b.infoname');
    assert.equal(await page.textContent('#marketBody .linkpanel b.infoname'), 'Linked <b>One</b>');
    assert.deepEqual((await calls(page, 'resolveLink'))[0].args, ['http://127.0.0.1:9/l/abc123', '']);
    assert.match(await page.textContent('#marketBody .linkpanel'), /not in your plugins yet/);
    await page.fill('#marketSearch', '');

    await page.click('#marketRows .lgroup:has-text("Alpha") button:has-text("add to my plugins")');
    await settled(page, 'marketDownload', 1);
    assert.deepEqual((await calls(page, 'marketDownload'))[0].args, [shaOf('1')]);
    const st = baseState({ instrument: false, appMode: false });
    await emit(page, 'state', { ...st, library: [...st.library, { sha: shaOf('1'), name: 'Alpha', version: '1.0.0', type: 'effect', id: 'alpha' }] });
    const openBtn = page.locator('#marketRows .lgroup:has-text("Alpha") button:has-text("open")');
    await openBtn.waitFor();
    await openBtn.click();
    await settled(page, 'loadLibrary', 1);
    assert.deepEqual((await calls(page, 'loadLibrary'))[0].args, [shaOf('1')]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
});

// What the service sends is shown as text with its fallbacks; nothing of it runs or loads from outside.
test('hostile service items: markup, huge counts, unknown kinds and bad addresses render as text', async () => {
    const evil = '<img src=x onerror="window.__hit=1">';
    const cases = [
        { name: evil, shot: 'javascript:window.__hit=2', tags: [evil] },
        { name: '', shot: 'http://evil.example/x.png' },
        { name: 'Huge', shot: '//evil.example/x.png', stars: 1e300, people: -5, people7: 'lots', priceCents: Infinity },
        { name: 'Kind', type: '<script>', kind: 'nonsense', key: '../../evil', publicId: '<x>' },
    ];
    const plugins = cases.map((c, i) => entry('abcd'[i], c));
    const library = [lib('a', { name: evil, shot: 'https://evil.example/a.png', tags: [evil] }), lib('b', { name: '', shot: 'data:text/html;base64,PHNjcmlwdD4=' })];
    const notes = [
        { id: 1, at: 1, kind: 'alert', subject: evil, body: evil, url: 'javascript:alert(1)' },
        { id: 2, at: 2, kind: 'made_up_kind', subject: 'Unknown', url: 'https://evil.example/' },
        { id: 3, at: 3, kind: 'update_available', subject: 'Bad plugin', plugin: { publicId: '<x>', handle: '../..', slug: '//evil' } },
        { id: -4, kind: 'alert', subject: 'no id' }, 'text', null,
    ];
    const model = { v: 3, mode: 'sync', plugins: [], notifications: { supported: true, unread: 1e9, items: notes } };
    const page = await open({ state: baseState({ library, fresh: true, plugin: null }), model, answers: { marketList: { ok: true, plugins, base: 'http://127.0.0.1:9' }, notifications: { items: notes } } });
    assert.equal(await page.textContent('#bellDot'), '9+');
    await page.waitForSelector('#libRows .lrow.item');
    const names = await page.locator('#libRows .lname').allTextContents();
    assert.ok(names.includes(evil) && names.includes('untitled plugin'), JSON.stringify(names));
    assert.deepEqual(await page.locator('#libRows .tile > span').allTextContents().then((l) => l.sort()), ['<', 'U']);
    await page.evaluate(async () => (await import('./core/nav.js')).openSheet('market'));
    await page.waitForSelector('#marketRows .lgroup');
    const text = await page.textContent('#marketRows');
    assert.match(text, /<img src=x/);
    assert.match(text, /untitled plugin/);
    assert.match(await page.textContent('#marketRows .lgroup:has-text("Huge")'), /\$0/);
    await page.click('#bellBtn');
    await page.waitForSelector('#notifPop .noterow');
    assert.equal(await page.locator('#notifPop .noterow').count(), 3, 'items without a good id are left out');
    await page.click('#notifPop .noterow:has-text("Unknown") .notemain').catch(() => {});
    await page.click('#notifPop .noterow:has-text("Bad plugin") .notemain').catch(() => {});
    await page.waitForTimeout(100);
    const opened = (await calls(page, 'openUrl')).map((c) => c.args[0]);
    assert.ok(opened.every((u) => u.startsWith('http://127.0.0.1:9/')), JSON.stringify(opened));
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    const outside = await page.evaluate(() => [...document.querySelectorAll('img')].map((i) => i.getAttribute('src')).filter((s) => !/^(thumb\/[0-9a-f]{64}\.png\?v=\d+|data:image\/)/.test(s)));
    assert.deepEqual(outside, [], 'pictures come only from the page');
    assert.equal(await page.locator('a[href], script:not([src]), [onerror]').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
});

test('screenshots of my plugins, the account sheet and the marketplace in both looks', async (t) => {
    if (!SHOTS) { t.skip('ORVEK_PAGE_SHOTS names no folder'); return; }
    mkdirSync(SHOTS, { recursive: true });
    const library = [
        lib('a', { name: 'Tone Filter', tags: ['filter', 'warm'], summary: 'A resonant filter.' }),
        lib('b', { name: 'Analog Poly', type: 'instrument', tags: ['synth'] }),
        lib('c', { name: 'Space Echo', author: 'lin', origin: 'link', tags: ['delay', 'space'] }),
        lib('d', { name: 'Old Crusher', takenDown: true }),
    ];
    const plugins = [entry('6', { name: 'Glass Verb', people: 1200, stars: 1150, starred: true }), entry('7', { name: 'Tape Wobble', people: 300, people7: 40, priceCents: 499 }), entry('8', { name: 'Deep Sub', type: 'instrument', tags: ['bass'] }), entry('a', { name: 'Tone Filter', people: 20 })];
    const model = { v: 4, mode: 'sync', plugins: [], quota: { storage: { used: 42e6, allowed: 50e6 } }, notifications: { supported: true, unread: 3, items: [] } };
    for (const look of ['light', 'dark']) {
        const page = await open({ state: baseState({ library, fresh: true, plugin: null, settings: { ...baseState().settings, look } }), model, answers: { marketList: { ok: true, plugins, base: 'http://127.0.0.1:9' }, exportedSounds: { ok: true, bytes: 3e6, files: 4 } } }, { width: 1100, height: 720 });
        await page.waitForSelector('#libRows .lrow.item');
        await page.waitForTimeout(400);
        await page.screenshot({ path: `${SHOTS}/lists-${look}-library.png` });
        await page.evaluate(async () => (await import('./core/nav.js')).openSheet('market'));
        await page.waitForSelector('#marketRows .lgroup');
        await page.waitForTimeout(400);
        await page.screenshot({ path: `${SHOTS}/lists-${look}-market.png` });
        await page.click('#acctBtn');
        await page.waitForSelector('#accountBox .acctpanel');
        await page.waitForTimeout(400);
        await page.screenshot({ path: `${SHOTS}/lists-${look}-account.png` });
        await page.context().close();
        const racked = await open({ state: baseState({ rack: rackOf(3, { slots: [...rackOf(3).slots.slice(0, 2), { n: 2, name: 'Tape Wobble', sha: shaOf('c'), state: 'missing' }] }), settings: { ...baseState().settings, look } }), model, answers: { notifications: { items: [
            { id: 3, at: Math.floor(Date.now() / 1000) - 120, kind: 'update_available', subject: 'Glass Verb 1.2.0 is out', body: 'The sound changed.', plugin: { publicId: 'pub666', name: 'Glass Verb' } },
            { id: 2, at: Math.floor(Date.now() / 1000) - 7200, kind: 'approved', subject: 'Tone Filter is on the marketplace' },
        ] } } });
        await racked.click('#nowBtn');
        await racked.waitForSelector('#infoPop .rackdetails');
        await racked.waitForTimeout(400);
        await racked.screenshot({ path: `${SHOTS}/lists-${look}-rack.png` });
        await racked.keyboard.press('Escape');
        await racked.click('#bellBtn');
        await racked.waitForSelector('#notifPop .noterow');
        await racked.waitForTimeout(400);
        await racked.screenshot({ path: `${SHOTS}/lists-${look}-notifications.png` });
        assert.deepEqual(racked.errors, []);
        await racked.context().close();
    }
});
